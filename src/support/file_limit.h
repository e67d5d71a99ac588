#pragma once
// A process out of file descriptors is told so, with the limit it reached,
// so that the host looks at its own descriptors and not at the network.

#include <string>

namespace mervok::support {

// "this process may have at most N open files", N being the process's
// current limit.
std::string open_file_limit_text();

}  // namespace mervok::support
