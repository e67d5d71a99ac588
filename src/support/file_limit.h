#pragma once
// A process out of file descriptors, or one that may not write a file as
// large as asked, is told so, with the limit it reached, so that the host
// looks at its own limits and not at the network or the disk.

#include <cstdint>
#include <optional>
#include <string>

namespace mervok::support {

// "this process may have at most N open files", N being the process's
// current limit.
std::string open_file_limit_text();

// The most bytes this process may write into one file (its soft
// RLIMIT_FSIZE), where it is limited. A write past it raises SIGXFSZ, which
// ends a process that neither ignores nor handles that signal.
std::optional<std::uint64_t> file_size_limit();

// "this process may write files of at most N bytes".
std::string file_size_limit_text(std::uint64_t limit);

}  // namespace mervok::support
