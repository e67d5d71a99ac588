#include "local/keys/command_request_input.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/file_limit.h"
#include "support/quoted_text.h"

namespace mervok::local {

expected<RequestFd, int> RequestFd::adopt(UniqueFd fd, const support::LaunchWindow& window) {
  if (auto lifted = lift_above_stdio(fd); !lifted) return unexpected(lifted.error());
  support::keep_from_forked_children(fd.get(), window);
  RequestFd adopted;
  adopted.fd_ = std::move(fd);
  return adopted;
}

void RequestFd::reset() noexcept {
  if (!fd_) return;
  const support::LaunchWindow window;
  support::let_forked_children_keep(fd_.get(), window);
  fd_.reset();
}

namespace {

// The kernel's default ceiling for a pipe an unprivileged process enlarges.
// Larger requests go to a memory file even where privilege would allow a
// larger pipe, which would pin that much kernel memory.
constexpr std::size_t kLargestPipe = 1024 * 1024;

// Only ever into a pipe whose read end we hold, or into a file: no write here
// can meet a closed pipe and raise SIGPIPE. Fails with the error number, or
// 0 where a write took nothing.
expected<void, int> write_all(const UniqueFd& to, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(to.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(errno);
    if (n == 0) return unexpected(0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string write_detail(int code) { return code == 0 ? "failed to write whole buffer" : os_detail(code); }

// A pipe with the whole request in it, enlarged where the request needs it
// and the kernel lets us; nothing when the pipe cannot take it whole. Its
// write end is closed inside the window, before any fork can copy it.
expected<std::optional<RequestInput>, CommandFailure> pipe_input(std::string_view request) {
  using Stage = CommandFailure::Stage;
  const support::LaunchWindow window;
  auto pipe = open_pipe();
  if (!pipe) return failure(Stage::Launching, os_detail(pipe.error()));
  const int made = ::fcntl(pipe->write.get(), F_GETPIPE_SZ);
  if (made < 0) return failure(Stage::Launching, os_detail(errno));
  const bool oversized = request.size() > static_cast<std::size_t>(made);
  if (oversized) {
    // Refused beyond the user's limits; what the pipe then holds is checked below.
    (void)::fcntl(pipe->write.get(), F_SETPIPE_SZ, static_cast<int>(request.size()));
  }
  const int capacity = oversized ? ::fcntl(pipe->write.get(), F_GETPIPE_SZ) : made;
  if (capacity < 0) return failure(Stage::Launching, os_detail(errno));
  if (request.size() > static_cast<std::size_t>(capacity)) return std::nullopt;
  // Should the pipe take less than it says, the write fails instead of waiting for a reader.
  if (auto set = make_nonblocking(pipe->write); !set) return failure(Stage::Launching, os_detail(set.error()));
  if (auto written = write_all(pipe->write, request); !written) {
    return failure(Stage::Sending, write_detail(written.error()));
  }
  pipe->write.reset();
  auto read_end = RequestFd::adopt(std::move(pipe->read), window);
  if (!read_end) return failure(Stage::Launching, os_detail(read_end.error()));
  return RequestInput{.fd = std::move(*read_end), .oversized = oversized, .file = false};
}

// The outcome of one way of making a request file: the descriptor, or the error number.
template <class Make>
expected<RequestFd, int> made_in_window(Make make) {
  const support::LaunchWindow window;
  UniqueFd file(make());
  if (!file) return unexpected(errno);
  return RequestFd::adopt(std::move(file), window);
}

bool out_of_descriptors(int code) { return code == EMFILE || code == ENFILE; }

// Where a file could not be filled, whether another place may take the
// request: this one is full, out of memory or failing, or the request is
// larger than the process may write into any file. Any other error is ours.
bool place_cannot_hold(int code) {
  return code == ENOSPC || code == EDQUOT || code == EFBIG || code == ENOMEM || code == EIO;
}

// A write past the file-size limit raises SIGXFSZ at the writing thread, and
// another thread may lower the limit after it was checked. The signal stays
// blocked in this thread while the file is filled, and one our write raised
// is taken before the mask is restored. One the host already had pending
// stays for it: ours merged into it.
expected<void, int> write_file(const UniqueFd& to, std::string_view bytes) {
  sigset_t file_size;
  sigemptyset(&file_size);
  sigaddset(&file_size, SIGXFSZ);
  sigset_t kept;
  ::pthread_sigmask(SIG_BLOCK, &file_size, &kept);
  sigset_t pending;
  const bool host_pending = ::sigpending(&pending) != 0 || sigismember(&pending, SIGXFSZ) == 1;
  auto written = write_all(to, bytes);
  if (!written && written.error() == EFBIG && !host_pending) {
    const timespec now{};
    while (::sigtimedwait(&file_size, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  return written;
}

// What a try gave. A file too large names the file-size limit only where the
// request is past it: an EFBIG the limit does not explain is the file system's.
std::string try_detail(int code, std::size_t request_size) {
  std::string detail = os_detail(code);
  if (code != EFBIG) return detail;
  if (const auto limit = support::file_size_limit(); limit && request_size > *limit) {
    detail.append(": ").append(support::file_size_limit_text(*limit));
  }
  return detail;
}

// One place for the request's file: the file made there and filled, or
// nothing, with what the try gave added to `tried`. A request larger than
// the process may write is refused before any byte is written.
expected<std::optional<RequestFd>, CommandFailure> filled(expected<RequestFd, int> made, std::string_view request,
                                                          std::string_view place, std::string& tried) {
  const auto failed_try = [&](int code) {
    tried.append(tried.empty() ? "" : "; ").append(place).append(": ").append(try_detail(code, request.size()));
    return std::nullopt;
  };
  if (!made) return failed_try(made.error());
  if (const auto limit = support::file_size_limit(); limit && request.size() > *limit) return failed_try(EFBIG);
  if (auto written = write_file(made->fd(), request); !written) {
    if (!place_cannot_hold(written.error()))
      return failure(CommandFailure::Stage::Sending, write_detail(written.error()));
    return failed_try(written.error());
  }
  return std::move(*made);
}

// A sealed memory file, or where none can be made or filled (memfd_create
// refused by a sandbox, too old a kernel), an unnamed temporary file that no
// other process can open: in the directory the host names for temporary
// files, else in /tmp. Each is filled outside the launch window: a fork need
// not wait for that, and a child it makes meanwhile closes its copy at once.
// A file that was not filled vanishes as it is closed.
expected<RequestInput, CommandFailure> file_input(std::string_view request) {
  using Stage = CommandFailure::Stage;
  std::string tried;
  auto made = made_in_window([] { return ::memfd_create("key request", MFD_CLOEXEC | MFD_ALLOW_SEALING); });
  if (!made && out_of_descriptors(made.error())) return failure(Stage::Launching, os_detail(made.error()));
  auto memory = filled(std::move(made), request, "memory file", tried);
  if (!memory) return unexpected(std::move(memory.error()));
  if (*memory) {
    if (::fcntl((*memory)->get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
        ::lseek((*memory)->get(), 0, SEEK_SET) != 0) {
      return failure(Stage::Sending, os_detail(errno));
    }
    return RequestInput{.fd = std::move(**memory), .oversized = true, .file = true};
  }
  std::vector<std::string> directories;
  if (const char* named = ::secure_getenv("TMPDIR"); named != nullptr && *named != '\0')
    directories.emplace_back(named);
  if (directories.empty() || directories.front() != "/tmp") directories.emplace_back("/tmp");
  for (const std::string& directory : directories) {
    // Read-only for its owner, and never to be linked into the directory.
    auto file = filled(
        made_in_window([&] { return ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, S_IRUSR); }),
        request, "temporary file in " + support::quoted(directory), tried);
    if (!file) return unexpected(std::move(file.error()));
    if (!*file) continue;
    // The command gets a descriptor that reads from the start and cannot write;
    // without /proc, the one we wrote through, rewound.
    const std::string path = "/proc/self/fd/" + std::to_string((*file)->get());
    if (auto reading = made_in_window([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); })) {
      return RequestInput{.fd = std::move(*reading), .oversized = true, .file = true};
    }
    if (::lseek((*file)->get(), 0, SEEK_SET) != 0) return failure(Stage::Sending, os_detail(errno));
    return RequestInput{.fd = std::move(**file), .oversized = true, .file = true};
  }
  return failure(Stage::Launching, "could not make a memory file or a temporary file for a request of " +
                                       std::to_string(request.size()) + " bytes: " + tried);
}

}  // namespace

expected<RequestInput, CommandFailure> request_input(std::string_view request) {
  if (request.size() <= kLargestPipe) {
    auto piped = pipe_input(request);
    if (!piped) return unexpected(std::move(piped.error()));
    if (*piped) return std::move(**piped);
  }
  return file_input(request);
}

}  // namespace mervok::local
