/*
 * Turns the process's soft open-file and file-size limits, read with getrlimit, into texts for the
 * host's error messages.
 */
#include "support/file_limit.h"

#include <sys/resource.h>

namespace mervok::support {

std::string open_file_limit_text() {
  rlimit limit{};
  // A failed call or an unlimited soft limit gives no number to report, so the text names the
  // limit without one.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return "this process has reached its limit of open files";
  }
  return "this process may have at most " + std::to_string(limit.rlim_cur) + " open files";
}

std::optional<std::uint64_t> file_size_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return limit.rlim_cur;
}

std::string file_size_limit_text(std::uint64_t limit) {
  return "this process may write files of at most " + std::to_string(limit) + " bytes";
}

}  // namespace mervok::support
