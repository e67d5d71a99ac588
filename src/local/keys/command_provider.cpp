#include "local/keys/command_provider.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "local/keys/command_io.h"
#include "local/keys/command_request_input.h"
#include "support/fork_locks.h"
#include "support/out_of_memory.h"
#include "support/quoted_text.h"
#include "support/secret_text.h"
#include "support/utf8.h"
#include "support/white_space.h"

extern "C" char** environ;

namespace mervok::local {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// The pipes of the child's outputs.
struct OutputPipes {
  Pipe out;
  Pipe err;
};

expected<OutputPipes, int> open_output_pipes() {
  auto out = open_pipe();
  if (!out) return unexpected(out.error());
  auto err = open_pipe();
  if (!err) return unexpected(err.error());
  OutputPipes pipes{.out = std::move(*out), .err = std::move(*err)};
  for (UniqueFd* child_end : {&pipes.out.write, &pipes.err.write}) {
    if (auto lifted = lift_above_stdio(*child_end); !lifted) return unexpected(lifted.error());
  }
  // Only our ends: the flag lives in the open pipe, which the child shares.
  for (const UniqueFd* our_end : {&pipes.out.read, &pipes.err.read}) {
    if (auto set = make_nonblocking(*our_end); !set) return unexpected(set.error());
  }
  return pipes;
}

// The redirections and signal state the child starts with: its three streams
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
  int prepare(const RequestInput& in, const OutputPipes& outputs) noexcept {
    if (!actions_ready_ || !attributes_ready_) return ENOMEM;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, in.fd.get(), STDIN_FILENO)) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, outputs.out.write.get(), STDOUT_FILENO)) return rc;
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, outputs.err.write.get(), STDERR_FILENO)) return rc;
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
  RunningChild(pid_t pid, UniqueFd out, UniqueFd err, RequestFd input, bool input_is_file) noexcept
      : out(std::move(out)), err(std::move(err)), input(std::move(input)), input_is_file(input_is_file), pid_(pid) {}
  RunningChild(RunningChild&& other) noexcept
      : out(std::move(other.out)),
        err(std::move(other.err)),
        input(std::move(other.input)),
        input_is_file(other.input_is_file),
        pid_(std::exchange(other.pid_, -1)) {}
  RunningChild& operator=(RunningChild&&) = delete;
  // Reaped even when the exchange is cut short (out of memory), so no zombie stays behind.
  ~RunningChild() {
    if (pid_ >= 0) (void)wait();
  }

  // Our ends close before the wait, so a child blocked on a pipe sees it gone.
  expected<int, std::string> wait() {
    out.reset();
    err.reset();
    return wait_for_exit(std::exchange(pid_, -1));
  }

  // After the exit: whether the command left part of an oversized request
  // unread, which the pipe still holds or the file's offset shows.
  bool left_request_unread() const noexcept {
    int unread = 0;
    return input && ::ioctl(input.get(), FIONREAD, &unread) == 0 && unread > 0;
  }
  // Whether nothing at all was read through the command's input descriptor:
  // a command that opened its input anew by name (/dev/stdin) reads a file
  // through an open file of its own, whose offset ours does not show.
  bool request_file_untouched() const noexcept {
    return input && input_is_file && ::lseek(input.get(), 0, SEEK_CUR) == 0;
  }

  UniqueFd out;
  UniqueFd err;
  // Our copy of the command's input, kept only for an oversized request.
  RequestFd input;
  bool input_is_file = false;

 private:
  pid_t pid_;
};

// Started from its argument list, with no shell, its whole request already in
// its input. A fork while a key command is being started would leave copies
// of its pipe ends in the forked child: the command's output would not end
// for us while that child lives. Forks wait (support::LaunchWindow) until the
// command has started and holds the only write ends of its outputs; never
// while the request is written to a file, nor while waiting for the command.
expected<RunningChild, CommandFailure> launch_child(const CommandManagedSymmetricKeyProvider& provider,
                                                    std::string_view request) {
  using Stage = CommandFailure::Stage;
  if (holds_nul(provider)) return failure(Stage::Launching, "nul byte found in provided data");
  std::vector<std::string> argv_texts{provider.command()};
  argv_texts.insert(argv_texts.end(), provider.args().begin(), provider.args().end());
  std::vector<std::string> env_texts = child_environment(provider.env());
  const std::vector<char*> argv = null_terminated(argv_texts);
  const std::vector<char*> envp = null_terminated(env_texts);

  auto input = request_input(request);
  if (!input) return unexpected(std::move(input.error()));
  const support::LaunchWindow window;
  auto outputs = open_output_pipes();
  if (!outputs) return failure(Stage::Launching, os_detail(outputs.error()));
  SpawnSetup setup;
  if (const int rc = setup.prepare(*input, *outputs); rc != 0) return failure(Stage::Launching, os_detail(rc));
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], setup.actions(), setup.attributes(), argv.data(), envp.data());
  if (rc != 0) return failure(Stage::Launching, os_detail(rc));
  // The child's ends close here, inside the window, so each stream ends when the child closes its copy.
  outputs->out.write.reset();
  outputs->err.write.reset();
  if (!input->oversized) input->fd.reset();
  return RunningChild(pid, std::move(outputs->out.read), std::move(outputs->err.read), std::move(input->fd),
                      input->file);
}

bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK || code == EINTR; }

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

// Collects both outputs in one loop, so that no pipe that fills up can stall
// the command. A closed stream counts as -1, which poll passes over.
expected<void, std::string> read_outputs(RunningChild& child, ChildOutput& output) {
  while (child.out || child.err) {
    std::array<pollfd, 2> fds{{{child.out.get(), POLLIN, 0}, {child.err.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_detail(errno));
    }
    if (fds[0].revents != 0) {
      if (auto drained = drain_output(child.out, output.out); !drained) return drained;
    }
    if (fds[1].revents != 0) {
      if (auto drained = drain_output(child.err, output.err); !drained) return drained;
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
  if (!support::ensure_fork_handlers()) support::throw_out_of_memory();
  auto child = launch_child(*this, request.view());
  if (!child) {
    const bool sending = child.error().stage == CommandFailure::Stage::Sending;
    return fail(ErrorKind::Connection,
                (sending ? "failed to send key reference to managed symmetric key provider command "
                         : "failed to launch managed symmetric key provider command ") +
                    command + ": " + child.error().detail);
  }
  ChildOutput output;
  auto read = read_outputs(*child, output);
  auto status = child->wait();
  if (!read) {
    return fail(ErrorKind::Connection,
                "failed waiting for managed symmetric key provider command " + command + ": " + read.error());
  }
  // A command that ended without taking all of an oversized request fails as a
  // write to its closed input would; what a pipe takes whole is never a write
  // failure. A file that the command left untouched through its descriptor
  // may have been read by name: a command that answered with a key did so.
  if (child->left_request_unread()) {
    const auto broken_pipe = [&] {
      return fail(ErrorKind::Connection, "failed to send key reference to managed symmetric key provider command " +
                                             command + ": " + os_detail(EPIPE));
    };
    if (!child->request_file_untouched() || !status || !exited_successfully(*status)) return broken_pipe();
    auto key = decode_command_provider_reply(output.out);
    return key ? std::move(key) : broken_pipe();
  }
  if (!status) {
    return fail(ErrorKind::Connection,
                "failed waiting for managed symmetric key provider command " + command + ": " + status.error());
  }
  if (!exited_successfully(*status)) {
    return fail(ErrorKind::Connection,
                "managed symmetric key provider command " + command + " failed" + error_output_detail(output.err));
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
