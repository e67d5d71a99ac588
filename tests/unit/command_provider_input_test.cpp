// A key command's request beyond what a pipe takes: it reaches the command
// whole however the command opens its input, also where no memory file can
// be made (memfd_create refused, as a sandbox's seccomp filter does) or
// where a place has no room for it, and a command that leaves it unread
// still fails as before.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "interface/forked_child.h"
#include "internal/key_text.h"
#include "internal/open_descriptors.h"
#include "local/keys/command_provider.h"

namespace {

std::atomic<bool> refuse_memory_files{false};

// What the stand-in for write does to writes into a request file (a regular
// or memory file; a pipe is never touched): lower the file-size limit before
// the first one, as another thread could just after the library checked it,
// or fail them with an error number, only those into a memory file or all.
struct FileWriteFault {
  rlim_t lower_limit_to = 0;
  int fail_with = 0;
  bool memory_file_only = false;
};
std::atomic<bool> file_write_fault_armed{false};
FileWriteFault file_write_fault;

bool is_memory_file(int fd) {
  char target[64];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  return n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("/memfd:");
}

}  // namespace

// Stands in for the C library's for the whole test program; refuses only when told.
extern "C" __attribute__((visibility("default"))) int memfd_create(const char* name, unsigned flags) noexcept {
  if (refuse_memory_files.load()) {
    errno = ENOSYS;
    return -1;
  }
  using Make = int (*)(const char*, unsigned);
  static const Make real = reinterpret_cast<Make>(::dlsym(RTLD_NEXT, "memfd_create"));
  return real(name, flags);
}

// Stands in for the C library's for the whole test program; acts only when armed.
extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* bytes, std::size_t size) {
  using Write = ssize_t (*)(int, const void*, std::size_t);
  static const Write real = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
  struct stat file {};
  if (file_write_fault_armed.load() && ::fstat(fd, &file) == 0 && S_ISREG(file.st_mode)) {
    if (file_write_fault.lower_limit_to != 0) {
      file_write_fault_armed = false;
      rlimit limit{};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = file_write_fault.lower_limit_to;
      ::setrlimit(RLIMIT_FSIZE, &limit);
    } else if (!file_write_fault.memory_file_only || is_memory_file(fd)) {
      errno = file_write_fault.fail_with;
      return -1;
    }
  }
  return real(fd, bytes, size);
}

namespace mervok::local {
namespace {

const std::string kFixture = MERVOK_KEY_PROVIDER_FIXTURE;
const std::string kKey = [] {
  std::string bytes(32, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
  return bytes;
}();

// memfd_create refused while it lives.
class MemoryFilesRefused {
 public:
  explicit MemoryFilesRefused(bool refused) { refuse_memory_files = refused; }
  ~MemoryFilesRefused() { refuse_memory_files = false; }
  MemoryFilesRefused(const MemoryFilesRefused&) = delete;
  MemoryFilesRefused& operator=(const MemoryFilesRefused&) = delete;
};

std::string resolve_with(std::vector<std::string> args, const std::string& reference,
                         const std::string& command = kFixture) {
  const auto provider = command_provider_with_args(
      CommandManagedSymmetricKeyProvider("fixture", default_key_transport_modes(), command, {}), std::move(args));
  const auto key = provider.resolve({reference, std::nullopt});
  return key ? std::string(test::text_of_key(*key)) : key.error().text();
}

std::string request_for(const std::string& reference) {
  return R"({"provider_name":"fixture","key_reference":")" + reference + R"(","requested_provider_name":null})";
}

std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Request sizes around the ones that change the way in: a pipe enlarged to
// the request, the largest pipe, and files beyond it.
const std::size_t kSizes[] = {(64 << 10) + 1, 1 << 20, (1 << 20) + 1, 16 << 20};

TEST(CommandProviderInput, WholeRequestReachesTheCommandHoweverItOpensItsInput) {
  const std::string copy = testing::TempDir() + "mervok_request_copy_" + std::to_string(::getpid());
  const std::size_t descriptors = test::open_descriptors();
  for (const bool refused : {false, true}) {
    for (const std::size_t size : kSizes) {
      for (const char* mode : {"copy-input", "copy-input-by-name"}) {
        SCOPED_TRACE(std::string(mode) + ", " + std::to_string(size) + " bytes" +
                     (refused ? ", memfd_create refused" : ""));
        const std::string reference(size - request_for("").size(), 'r');
        ::unlink(copy.c_str());
        const MemoryFilesRefused refusing(refused);
        EXPECT_EQ(resolve_with({mode, copy}, reference), kKey);
        EXPECT_TRUE(file_text(copy) == request_for(reference)) << "the command read another request";
      }
    }
  }
  ::unlink(copy.c_str());
  EXPECT_EQ(test::open_descriptors(), descriptors);
}

// However the request reaches it, the command has exactly its three streams.
TEST(CommandProviderInput, WithoutMemoryFilesTheCommandGetsOnlyItsStandardStreams) {
  const MemoryFilesRefused refusing(true);
  EXPECT_EQ(resolve_with({"only-standard-streams"}, std::string(2 << 20, 'r')), kKey);
}

// A command that exits without answering and without reading its request
// fails as a write to its closed input would, whichever file holds it.
TEST(CommandProviderInput, CommandThatLeavesItsRequestUnreadStillFails) {
  const std::string broken_pipe =
      "Connection error: failed to send key reference to managed symmetric key provider command \"" + kFixture +
      "\": Broken pipe (os error 32)";
  for (const bool refused : {false, true}) {
    for (const std::size_t size : {std::size_t{(1 << 20) + 1}, std::size_t{16 << 20}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes" + (refused ? ", memfd_create refused" : ""));
      const MemoryFilesRefused refusing(refused);
      EXPECT_EQ(resolve_with({"no-read"}, std::string(size, 'r')), broken_pipe);
    }
  }
}

// The host's directory for temporary files comes first; where it has none
// that works, /tmp serves.
TEST(CommandProviderInput, TemporaryFileFallsBackToTmp) {
  const char* kept = std::getenv("TMPDIR");
  const std::string saved = kept != nullptr ? kept : "";
  ASSERT_EQ(setenv("TMPDIR", "/nonexistent/mervok-temporary", 1), 0);
  {
    const MemoryFilesRefused refusing(true);
    EXPECT_EQ(resolve_with({"only-standard-streams"}, std::string(2 << 20, 'r')), kKey);
  }
  if (kept != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

// The calling thread's blocked signals, SIGXFSZ's action, and whether that
// signal is pending, as a text to compare.
std::string signal_state() {
  sigset_t blocked;
  sigset_t pending;
  struct sigaction action {};
  ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  ::sigpending(&pending);
  ::sigaction(SIGXFSZ, nullptr, &action);
  std::string text = "blocked:";
  for (int number = 1; number < NSIG; ++number) {
    if (sigismember(&blocked, number) == 1) text += " " + std::to_string(number);
  }
  text += action.sa_handler == SIG_DFL ? "; SIGXFSZ default" : action.sa_handler == SIG_IGN ? "; ignored" : "; handled";
  if (sigismember(&pending, SIGXFSZ) == 1) text += "; SIGXFSZ pending";
  return text;
}

// Under a file-size limit below a request's size no file can take it: the
// call says so and names the limit, raises no SIGXFSZ (which would end a host
// that keeps its default action) and leaves the signal state as it was. A
// request in a pipe is not limited. Each case runs in a child of its own.
TEST(CommandProviderInput, FileSizeLimitBelowTheRequestFailsTheCallAndNamesIt) {
  constexpr rlim_t kLimit = 512 << 10;
  const std::string too_large = "File too large (os error 27): this process may write files of at most 524288 bytes";
  const std::string reference(16 << 20, 'r');
  const struct {
    const char* host;
    void (*arrange)();
  } hosts[] = {
      {"SIGXFSZ default", [] {}},
      {"SIGXFSZ ignored", [] { ::signal(SIGXFSZ, SIG_IGN); }},
      {"SIGXFSZ blocked",
       [] {
         sigset_t file_size;
         sigemptyset(&file_size);
         sigaddset(&file_size, SIGXFSZ);
         ::pthread_sigmask(SIG_BLOCK, &file_size, nullptr);
       }},
  };
  for (const auto& host : hosts) {
    for (const bool refused : {false, true}) {
      SCOPED_TRACE(std::string(host.host) + (refused ? ", memfd_create refused" : ""));
      const std::string report = test::in_forked_child([&] {
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = kLimit;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
        ::unsetenv("TMPDIR");
        host.arrange();
        refuse_memory_files = refused;
        const std::string before = signal_state();
        std::string outcome = resolve_with({"valid"}, reference) + "\n";
        outcome += resolve_with({"valid"}, std::string((1 << 20) - request_for("").size(), 'r')) == kKey
                       ? "then a request in a pipe: key"
                       : "then a request in a pipe failed";
        const std::string after = signal_state();
        return after == before ? outcome : outcome + "\nsignal state was " + before + ", is " + after;
      });
      EXPECT_EQ(report, "Connection error: failed to launch managed symmetric key provider command \"" + kFixture +
                            "\": could not make a memory file or a temporary file for a request of " +
                            std::to_string(request_for(reference).size()) +
                            " bytes: memory file: " + (refused ? "Function not implemented (os error 38)" : too_large) +
                            "; temporary file in \"/tmp\": " + too_large + "\nthen a request in a pipe: key");
    }
  }
}

// Sets the soft file-size limit; false where it could not.
bool limit_file_size(rlim_t bytes) {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = bytes;
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// How calls after a failed one go: one of 1 MiB (the largest pipe) and one of 200 bytes.
std::string later_calls() {
  std::string text;
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{200}}) {
    const std::string reference(size - request_for("").size(), 'r');
    text +=
        "\nthen " + std::to_string(size) + " bytes: " + (resolve_with({"valid"}, reference) == kKey ? "key" : "failed");
  }
  return text;
}

const std::string kLaterCallsWork = "\nthen 1048576 bytes: key\nthen 200 bytes: key";

std::string could_not_make(const std::string& reference, const std::string& tries) {
  return "Connection error: failed to launch managed symmetric key provider command \"" + kFixture +
         "\": could not make a memory file or a temporary file for a request of " +
         std::to_string(request_for(reference).size()) + " bytes: " + tries;
}

volatile sig_atomic_t handler_runs = 0;

// Another thread may lower the file-size limit just after the library checked
// it: the first write is cut short there and the next one, past it, raises
// SIGXFSZ. That ends no host and reaches no handler: the try fails as one past
// the limit, a SIGXFSZ the host had pending stays so, and its signal state is
// as it was. Each case runs in a child of its own.
TEST(CommandProviderInput, FileSizeLimitLoweredWhileTheFileIsFilledRaisesNothingInTheHost) {
  const std::string too_large = "File too large (os error 27): this process may write files of at most 524288 bytes";
  const std::string reference(16 << 20, 'r');
  const auto block = [] {
    sigset_t file_size;
    sigemptyset(&file_size);
    sigaddset(&file_size, SIGXFSZ);
    ::pthread_sigmask(SIG_BLOCK, &file_size, nullptr);
  };
  const auto handle = [] {
    struct sigaction action {};
    action.sa_handler = [](int) { handler_runs = handler_runs + 1; };
    ::sigaction(SIGXFSZ, &action, nullptr);
  };
  const struct {
    const char* host;
    std::function<void()> arrange;
  } hosts[] = {
      {"SIGXFSZ default", [] {}},
      {"SIGXFSZ ignored", [] { ::signal(SIGXFSZ, SIG_IGN); }},
      {"SIGXFSZ blocked", block},
      {"SIGXFSZ blocked and pending",
       [&] {
         block();
         ::raise(SIGXFSZ);
       }},
      {"SIGXFSZ handled", handle},
      // The signal is the writing thread's: no other thread takes it in its place.
      {"SIGXFSZ handled, another thread waiting",
       [&] {
         handle();
         std::thread([] {
           for (;;) ::pause();
         }).detach();
       }},
  };
  for (const auto& host : hosts) {
    for (const bool refused : {false, true}) {
      SCOPED_TRACE(std::string(host.host) + (refused ? ", memfd_create refused" : ""));
      const std::string report = test::in_forked_child([&] {
        if (!limit_file_size(100 << 20)) return std::string("setrlimit failed");
        ::unsetenv("TMPDIR");
        host.arrange();
        refuse_memory_files = refused;
        const std::string before = signal_state();
        file_write_fault = {.lower_limit_to = 512 << 10};
        file_write_fault_armed = true;
        std::string outcome = resolve_with({"valid"}, reference);
        file_write_fault_armed = false;
        outcome += later_calls();
        if (handler_runs != 0) outcome += "\nthe host's handler ran";
        const std::string after = signal_state();
        return after == before ? outcome : outcome + "\nsignal state was " + before + ", is " + after;
      });
      EXPECT_EQ(report, could_not_make(reference, "memory file: " +
                                                      (refused ? "Function not implemented (os error 38)" : too_large) +
                                                      "; temporary file in \"/tmp\": " + too_large) +
                            kLaterCallsWork);
    }
  }
}

// A file that cannot be filled (its file system out of room or memory, or
// failing) is a try that failed, and the next place takes the request whole.
// A file too large names the file-size limit only where the request is past
// it. Any other failure of the write fails the call. Each case runs in a
// child of its own, under a limit of 100 MiB.
TEST(CommandProviderInput, FileThatCannotBeFilledIsATryThatFailed) {
  const std::string reference(16 << 20, 'r');
  const std::string copy = testing::TempDir() + "mervok_request_copy_" + std::to_string(::getpid());
  const std::string out_of_memory = "Cannot allocate memory (os error 12)";
  const std::string too_large = "File too large (os error 27)";
  const struct {
    FileWriteFault fault;
    std::string outcome;
  } cases[] = {
      {{.fail_with = ENOMEM, .memory_file_only = true}, kKey},
      {{.fail_with = EIO, .memory_file_only = true}, kKey},
      {{.fail_with = ENOMEM},
       could_not_make(reference, "memory file: " + out_of_memory + "; temporary file in \"/tmp\": " + out_of_memory)},
      {{.fail_with = EFBIG},
       could_not_make(reference, "memory file: " + too_large + "; temporary file in \"/tmp\": " + too_large)},
      {{.fail_with = EINVAL, .memory_file_only = true},
       "Connection error: failed to send key reference to managed symmetric key provider command \"" + kFixture +
           "\": Invalid argument (os error 22)"},
  };
  for (const auto& one : cases) {
    const FileWriteFault& fault = one.fault;
    SCOPED_TRACE(std::string(std::strerror(fault.fail_with)) + (fault.memory_file_only ? " in a memory file" : ""));
    const std::string report = test::in_forked_child([&] {
      if (!limit_file_size(100 << 20)) return std::string("setrlimit failed");
      ::unsetenv("TMPDIR");
      ::unlink(copy.c_str());
      file_write_fault = fault;
      file_write_fault_armed = true;
      std::string outcome = resolve_with({"copy-input", copy}, reference);
      file_write_fault_armed = false;
      if (outcome == kKey && file_text(copy) != request_for(reference))
        outcome += ", but the command read another request";
      ::unlink(copy.c_str());
      return outcome + later_calls();
    });
    EXPECT_EQ(report, one.outcome + kLaterCallsWork);
  }
}

std::string os_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  return written;
}

// A mount namespace of this process's own, whose mounts no other process
// sees; nothing, or why it could not be made.
std::optional<std::string> own_mount_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(uid == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0) return os_text("unshare");
  // Root in a new user namespace is this user outside it.
  if (uid != 0 && (!write_text("/proc/self/setgroups", "deny") ||
                   !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                   !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))) {
    return os_text("user namespace");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return os_text("private mounts");
  return std::nullopt;
}

std::optional<std::string> mount_tmpfs(const char* at, const std::string& size) {
  if (::mount("tmpfs", at, "tmpfs", 0, ("size=" + size).c_str()) != 0) return os_text("mount tmpfs");
  return std::nullopt;
}

// The fixture as a body below starts it: from its directory, the child's
// working directory, which stays reachable where the fresh /tmp hides the
// fixture's full path (a checkout under /tmp).
const std::string kFixtureInItsDirectory = "./" + kFixture.substr(kFixture.rfind('/') + 1);

// Runs `body` in a child with a mount namespace of its own, where /tmp is a
// fresh tmpfs of `tmp_size` holding only what the test puts there: the
// body's text, or "skip: " and why the child could not mount.
std::string with_own_tmp(const std::string& tmp_size, const std::function<std::string()>& body) {
  return test::in_forked_child([&] {
    if (::chdir(kFixture.substr(0, kFixture.rfind('/')).c_str()) != 0) return os_text("chdir");
    std::optional<std::string> unable = own_mount_namespace();
    if (!unable) unable = mount_tmpfs("/tmp", tmp_size);
    return unable ? "skip: " + *unable : body();
  });
}

// A directory's names and the bytes its file system holds.
std::string held_in(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  std::ranges::sort(names);
  std::string text = directory + " holds [";
  for (const std::string& name : names) text += (&name == &names.front() ? "" : " ") + name;
  struct statvfs file_system {};
  ::statvfs(directory.c_str(), &file_system);
  return text + "], " + std::to_string((file_system.f_blocks - file_system.f_bfree) * file_system.f_frsize) + " bytes";
}

// A directory for temporary files that has no room for the request is a
// try that failed: without memory files the request goes to /tmp, reaches
// the command whole, and nothing of it stays behind in either place.
TEST(CommandProviderInput, RequestWithoutRoomInTmpdirGoesToTmp) {
  const std::string report = with_own_tmp("512m", [] {
    if (::mkdir("/tmp/small", 0700) != 0) return os_text("mkdir");
    if (auto unable = mount_tmpfs("/tmp/small", "4m")) return *unable;
    ::setenv("TMPDIR", "/tmp/small", 1);
    refuse_memory_files = true;
    const std::size_t descriptors = test::open_descriptors();
    std::string outcome;
    for (const std::size_t size : {std::size_t{16} << 20, std::size_t{100} << 20}) {
      const std::string reference(size, 'r');
      const std::string key = resolve_with({"copy-input", "/tmp/copy"}, reference, kFixtureInItsDirectory);
      outcome += std::to_string(size) + " bytes: " + (key == kKey ? "key" : key);
      if (key == kKey && file_text("/tmp/copy") != request_for(reference)) outcome += ", another request";
      outcome += "\n";
      ::unlink("/tmp/copy");
    }
    if (test::open_descriptors() != descriptors) outcome += "descriptors left open\n";
    return outcome + held_in("/tmp") + "\n" + held_in("/tmp/small");
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report,
            "16777216 bytes: key\n104857600 bytes: key\n/tmp holds [small], 0 bytes\n/tmp/small holds [], 0 bytes");
}

// Where neither the host's directory for temporary files nor /tmp has room,
// the call names every try and what it gave. The files it began to fill are
// gone with it: a request that fits is taken next.
TEST(CommandProviderInput, RequestWithoutRoomAnywhereNamesEveryTry) {
  const std::string reference(16 << 20, 'r');
  const std::string report = with_own_tmp("4m", [&] {
    if (::mkdir("/tmp/requests", 0700) != 0) return os_text("mkdir");
    ::setenv("TMPDIR", "/tmp/requests", 1);
    refuse_memory_files = true;
    std::string outcome = resolve_with({"valid"}, reference, kFixtureInItsDirectory) + "\n" + held_in("/tmp") + "\n";
    return outcome + (resolve_with({"valid"}, std::string(2 << 20, 'r'), kFixtureInItsDirectory) == kKey
                          ? "then 2 MiB: key"
                          : "then 2 MiB failed");
  });
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  const std::string no_room = "No space left on device (os error 28)";
  EXPECT_EQ(report, "Connection error: failed to launch managed symmetric key provider command \"" +
                        kFixtureInItsDirectory +
                        "\": could not make a memory file or a temporary file for a request of " +
                        std::to_string(request_for(reference).size()) +
                        " bytes: memory file: Function not implemented (os error 38); temporary file in "
                        "\"/tmp/requests\": " +
                        no_room + "; temporary file in \"/tmp\": " + no_room +
                        "\n/tmp holds [requests], 0 bytes\nthen 2 MiB: key");
}

}  // namespace
}  // namespace mervok::local
