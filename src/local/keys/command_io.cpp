/*
 * Helpers for starting a key command: close-on-exec pipes, moving a descriptor above 0–2, setting
 * O_NONBLOCK while keeping other flags, and wrapping a stage and detail as a CommandFailure. Each
 * OS call reports errno as an int.
 */
#include "local/keys/command_io.h"

#include <fcntl.h>

#include <cerrno>

namespace mervok::local {

std::string os_detail(int code) { return SdkError::os(code).message(); }

expected<Pipe, int> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(errno);
  return Pipe{.read = UniqueFd(fds[0]), .write = UniqueFd(fds[1])};
}

expected<void, int> lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) return unexpected(errno);
  // Assigning closes the low descriptor. The copy is the lowest free number of 3 or more: fd 1
  // with 3 free becomes 3.
  fd = UniqueFd(lifted);
  return {};
}

expected<void, int> make_nonblocking(const UniqueFd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return unexpected(errno);
  return {};
}

unexpected<CommandFailure> failure(CommandFailure::Stage stage, std::string detail) {
  return unexpected(CommandFailure{stage, std::move(detail)});
}

}  // namespace mervok::local
