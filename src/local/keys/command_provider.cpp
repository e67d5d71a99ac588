#include "local/keys/command_provider.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/quoted_text.h"
#include "support/secret_text.h"
#include "support/utf8.h"
#include "support/white_space.h"

extern "C" char** environ;

namespace mervok::local {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

std::string os_detail(int code) { return SdkError::os(code).message(); }

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // close is not retried: on Linux the descriptor is gone even after EINTR.
  void reset() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Close-on-exec from the start, so that no child started meanwhile by another thread keeps an end open.
expected<Pipe, int> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(errno);
  return Pipe{.read = UniqueFd(fds[0]), .write = UniqueFd(fds[1])};
}

// A child-side end numbered 0, 1 or 2 could be overwritten by an earlier
// redirection in the child; above them the order of redirections is free.
expected<void, int> lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return {};
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) return unexpected(errno);
  fd = UniqueFd(lifted);
  return {};
}

expected<void, int> make_nonblocking(const UniqueFd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return unexpected(errno);
  return {};
}

struct ChildPipes {
  Pipe in;
  Pipe out;
  Pipe err;
};

expected<ChildPipes, int> open_child_pipes() {
  auto in = open_pipe();
  if (!in) return unexpected(in.error());
  auto out = open_pipe();
  if (!out) return unexpected(out.error());
  auto err = open_pipe();
  if (!err) return unexpected(err.error());
  ChildPipes pipes{.in = std::move(*in), .out = std::move(*out), .err = std::move(*err)};
  for (UniqueFd* child_end : {&pipes.in.read, &pipes.out.write, &pipes.err.write}) {
    if (auto lifted = lift_above_stdio(*child_end); !lifted) return unexpected(lifted.error());
  }
  // Only our ends: the flag lives in the open pipe, which the child shares.
  for (const UniqueFd* our_end : {&pipes.in.write, &pipes.out.read, &pipes.err.read}) {
    if (auto set = make_nonblocking(*our_end); !set) return unexpected(set.error());
  }
  return pipes;
}

// The redirections and signal state the child starts with: its three pipes
// and no other descriptor.
class SpawnSetup {
 public:
  SpawnSetup() noexcept {
    actions_ready_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attributes_ready_ = ::posix_spawnattr_init(&attributes_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ready_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributes_ready_) ::posix_spawnattr_destroy(&attributes_);
  }

  // 0 on success, else an error number.
  int prepare(const ChildPipes& pipes) noexcept {
    if (!actions_ready_ || !attributes_ready_) return ENOMEM;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, pipes.in.read.get(), STDIN_FILENO)) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, pipes.out.write.get(), STDOUT_FILENO)) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, pipes.err.write.get(), STDERR_FILENO)) return rc;
    // Whatever the host or another library left inheritable stays with the host.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1)) return rc;
    return reset_signals();
  }
  const posix_spawn_file_actions_t* actions() const noexcept { return &actions_; }
  const posix_spawnattr_t* attributes() const noexcept { return &attributes_; }

 private:
  // The child starts with no blocked signals and the default SIGPIPE action,
  // whatever the calling thread or the host has set.
  int reset_signals() noexcept {
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    if (int rc = ::posix_spawnattr_setsigmask(&attributes_, &none)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attributes_, &pipe_signal)) return rc;
    return ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }

  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
};

// The inherited environment with the configured entries replacing same-name
// variables; the host's own environment is left as it is.
std::vector<std::string> child_environment(const platform::TextMap& env) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!env.contains(std::string(text.substr(0, text.find('='))))) entries.emplace_back(text);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> null_terminated(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A text with a NUL byte would reach the child cut short.
bool holds_nul(const CommandManagedSymmetricKeyProvider& provider) {
  const auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (has_nul(provider.command())) return true;
  if (std::ranges::any_of(provider.args(), has_nul)) return true;
  return std::ranges::any_of(provider.env(),
                             [&](const auto& entry) { return has_nul(entry.first) || has_nul(entry.second); });
}

expected<int, std::string> wait_for_exit(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, 0);
    if (done == pid) return status;
    if (done < 0 && errno == EINTR) continue;
    return unexpected(os_detail(errno));
  }
}

class RunningChild {
 public:
  RunningChild(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err) noexcept
      : in(std::move(in)), out(std::move(out)), err(std::move(err)), pid_(pid) {}
  RunningChild(RunningChild&& other) noexcept
      : in(std::move(other.in)), out(std::move(other.out)), err(std::move(other.err)),
        pid_(std::exchange(other.pid_, -1)) {}
  RunningChild& operator=(RunningChild&&) = delete;
  // Reaped even when the exchange is cut short (out of memory), so no zombie stays behind.
  ~RunningChild() {
    if (pid_ >= 0) (void)wait();
  }

  // Our ends close before the wait, so a child blocked on a pipe sees it gone.
  expected<int, std::string> wait() {
    in.reset();
    out.reset();
    err.reset();
    return wait_for_exit(std::exchange(pid_, -1));
  }

  UniqueFd in;
  UniqueFd out;
  UniqueFd err;

 private:
  pid_t pid_;
};

// A fork while a key command is being started would leave copies of its pipe
// ends in the forked child: the command's output would not end for us, nor
// its input for the command, while that child lives. Forks wait until the
// command holds its own ends and has its request; a waiting fork goes first,
// so that launches cannot hold it off. The child makes the lock anew, as its
// one thread is not the one that took it.
constinit pthread_rwlock_t launching = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
void hold_launches() noexcept { ::pthread_rwlock_wrlock(&launching); }
void let_launches_in_parent() noexcept { ::pthread_rwlock_unlock(&launching); }
void let_launches_in_child() noexcept { launching = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP; }
// Registered with the library, and gone with it when it is unloaded.
[[maybe_unused]] const bool launches_hold_off_forks =
    ::pthread_atfork(&hold_launches, &let_launches_in_parent, &let_launches_in_child) == 0;

// Held from the first pipe until the command has its request, or as much of
// it as the pipe takes at once.
class LaunchWindow {
 public:
  LaunchWindow() noexcept : open_(::pthread_rwlock_rdlock(&launching) == 0) {}
  ~LaunchWindow() { close(); }
  LaunchWindow(const LaunchWindow&) = delete;
  LaunchWindow& operator=(const LaunchWindow&) = delete;
  void close() noexcept {
    if (std::exchange(open_, false)) ::pthread_rwlock_unlock(&launching);
  }

 private:
  bool open_;
};

// Started from its argument list, with no shell; the detail on failure.
expected<RunningChild, std::string> launch_child(const CommandManagedSymmetricKeyProvider& provider) {
  if (holds_nul(provider)) return unexpected(std::string("nul byte found in provided data"));
  std::vector<std::string> argv_texts{provider.command()};
  argv_texts.insert(argv_texts.end(), provider.args().begin(), provider.args().end());
  std::vector<std::string> env_texts = child_environment(provider.env());
  const std::vector<char*> argv = null_terminated(argv_texts);
  const std::vector<char*> envp = null_terminated(env_texts);

  auto pipes = open_child_pipes();
  if (!pipes) return unexpected(os_detail(pipes.error()));
  SpawnSetup setup;
  if (const int rc = setup.prepare(*pipes); rc != 0) return unexpected(os_detail(rc));
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], setup.actions(), setup.attributes(), argv.data(), envp.data());
  if (rc != 0) return unexpected(os_detail(rc));
  // The child's ends close here, so each stream ends when the child closes its copy.
  return RunningChild(pid, std::move(pipes->in.write), std::move(pipes->out.read), std::move(pipes->err.read));
}

// Writing to a pipe whose reader is gone raises SIGPIPE, which by default ends
// the host. It is held back in this thread only, and taken if our write raised
// it, so the process-wide disposition is never touched.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;

  const ssize_t written = ::write(fd, data, size);
  const int write_errno = errno;
  if (written < 0 && write_errno == EPIPE && !already_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = write_errno;
  return written;
}

bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

// Writes what the pipe takes now; closes it once the whole request is in, so
// that the child sees the end of its input.
expected<void, std::string> feed_request(UniqueFd& in, std::string_view request, std::size_t& written) {
  const ssize_t n = write_without_sigpipe(in.get(), request.data() + written, request.size() - written);
  if (n < 0) {
    if (would_block(errno)) return {};
    return unexpected(os_detail(errno));
  }
  if (n == 0) return unexpected(std::string("failed to write whole buffer"));
  written += static_cast<std::size_t>(n);
  if (written == request.size()) in.reset();
  return {};
}

expected<void, std::string> drain_output(UniqueFd& from, support::SecretString& into) {
  const std::size_t kept = into.size();
  into.resize(kept + kReadChunk);
  const ssize_t n = ::read(from.get(), into.data() + kept, kReadChunk);
  into.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n < 0) {
    if (would_block(errno)) return {};
    return unexpected(os_detail(errno));
  }
  if (n == 0) {
    from.reset();
    return {};
  }
  return {};
}

struct ChildOutput {
  support::SecretString out;
  support::SecretString err;
};

struct ExchangeFailure {
  enum class Stage : std::uint8_t { Sending, Reading } stage;
  std::string detail;
};

// Feeds the request and collects both outputs in one loop, so that no pipe
// that fills up on either side can stall the exchange.
expected<void, ExchangeFailure> exchange_with_child(RunningChild& child, std::string_view request,
                                                    ChildOutput& output, LaunchWindow& window) {
  using Stage = ExchangeFailure::Stage;
  std::size_t written = 0;
  if (request.empty()) child.in.reset();
  // What the pipe takes now goes in before forks may go on; they go on
  // before any wait, the command's exit after a failure included.
  auto fed = child.in ? feed_request(child.in, request, written) : expected<void, std::string>{};
  window.close();
  if (!fed) return unexpected(ExchangeFailure{Stage::Sending, std::move(fed.error())});
  while (child.in || child.out || child.err) {
    std::array<pollfd, 3> fds{};
    std::array<UniqueFd*, 3> owners{};
    nfds_t count = 0;
    const std::array<std::pair<UniqueFd*, short>, 3> watched{
        {{&child.in, POLLOUT}, {&child.out, POLLIN}, {&child.err, POLLIN}}};
    for (const auto& [fd, events] : watched) {
      if (!*fd) continue;
      fds[count] = pollfd{fd->get(), events, 0};
      owners[count++] = fd;
    }
    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      return unexpected(ExchangeFailure{Stage::Reading, os_detail(errno)});
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i] == &child.in) {
        if (auto fed = feed_request(child.in, request, written); !fed) {
          return unexpected(ExchangeFailure{Stage::Sending, std::move(fed.error())});
        }
        continue;
      }
      support::SecretString& into = owners[i] == &child.out ? output.out : output.err;
      if (auto drained = drain_output(*owners[i], into); !drained) {
        return unexpected(ExchangeFailure{Stage::Reading, std::move(drained.error())});
      }
    }
  }
  return {};
}

// ": " and the error output, lossily decoded and trimmed of Unicode white
// space; nothing when that leaves no text.
std::string error_output_detail(std::string_view err) {
  const std::string text = support::utf8_lossy(err);
  const std::string_view trimmed = support::trim_unicode_white_space(text);
  if (trimmed.empty()) return {};
  return ": " + std::string(trimmed);
}

bool exited_successfully(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// The reply reader with value texts kept out of its messages.
template <class T>
expected<void, platform::JsonError> read_reply(std::string_view bytes, T& out) {
  platform::JsonReader reader(bytes, true);
  reader.redact_values();
  if (!platform::Codec<T>::read(reader, out) || !reader.finish()) return unexpected(reader.take_error());
  return {};
}

Result<support::SecretKey> key_from_base64(std::string_view text) {
  auto key = support::secret_key_from_base64(text);
  if (key) return std::move(*key);
  if (key.error().kind == support::SecretKeyTextError::Kind::InvalidBase64) {
    return fail(ErrorKind::InvalidInput,
                "managed symmetric key provider command returned invalid base64 key material: " + key.error().detail);
  }
  return fail(ErrorKind::InvalidInput,
              "managed symmetric key provider command must return exactly 32 bytes of key material");
}

}  // namespace

Result<support::SecretKey> decode_command_provider_reply(std::string_view output) {
  CommandManagedSymmetricKeyProviderResponse reply;
  if (auto read = read_reply(output, reply); !read) {
    return fail(ErrorKind::Serialization,
                "failed to decode managed symmetric key provider command output: " + read.error().text());
  }
  return key_from_base64(reply.key_b64);
}

Result<support::SecretKey> CommandManagedSymmetricKeyProvider::resolve(
    const ManagedSymmetricKeyReference& reference) const {
  const std::string command = support::quoted(command_);
  const support::ByteBuffer request = platform::write_json(
      CommandManagedSymmetricKeyProviderRequest{.provider_name = name_,
                                                .key_reference = reference.key_reference,
                                                .requested_provider_name = reference.provider_name});
  LaunchWindow window;
  auto child = launch_child(*this);
  if (!child) {
    return fail(ErrorKind::Connection,
                "failed to launch managed symmetric key provider command " + command + ": " + child.error());
  }
  ChildOutput output;
  auto exchanged = exchange_with_child(*child, request.view(), output, window);
  auto status = child->wait();
  if (!exchanged) {
    const bool sending = exchanged.error().stage == ExchangeFailure::Stage::Sending;
    return fail(ErrorKind::Connection,
                (sending ? "failed to send key reference to managed symmetric key provider command "
                         : "failed waiting for managed symmetric key provider command ") +
                    command + ": " + exchanged.error().detail);
  }
  if (!status) {
    return fail(ErrorKind::Connection,
                "failed waiting for managed symmetric key provider command " + command + ": " + status.error());
  }
  if (!exited_successfully(*status)) {
    return fail(ErrorKind::Connection, "managed symmetric key provider command " + command + " failed" +
                                           error_output_detail(output.err));
  }
  return decode_command_provider_reply(output.out);
}

CommandManagedSymmetricKeyProvider command_provider_with_transport_modes(CommandManagedSymmetricKeyProvider provider,
                                                                         std::span<const KeyTransportMode> modes) {
  provider.modes_ = without_consecutive_repeats(modes);
  return provider;
}

CommandManagedSymmetricKeyProvider command_provider_with_args(CommandManagedSymmetricKeyProvider provider,
                                                              std::vector<std::string> args) {
  provider.args_ = std::move(args);
  return provider;
}

}  // namespace mervok::local
