// A host forks while another of its threads starts a key command with a
// large request. The fork waits for the command's start, holding nothing
// that a third thread's OpenSSL work needs; it does not wait while the
// request is written to its file, and the child it makes keeps no copy of
// that file. Where neither a memory file nor a temporary file can be made,
// the call says so. This program takes the place of posix_spawnp, write,
// memfd_create, open and the rwlock entry points for the whole process, so
// that the test itself makes a launch or a request's writing slow, and sees
// which lock a fork waits for.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fakes/document_text.h"
#include "fakes/fake_platform.h"
#include "fakes/json_document.h"
#include "fakes/platform_defaults.h"
#include "forked_child.h"
#include "host_text.h"
#include "mervok_sdk.h"

namespace {

// Only turns a call or fork that waits for what it must not into a failure.
constexpr auto kGuard = std::chrono::seconds(20);

template <class Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// What the interposed functions and the test tell each other.
struct Stage {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;   // an armed launch or write is held
  bool released = false;  // the test lets it go on
  bool fork_waits = false;
  pthread_rwlock_t* launch_lock = nullptr;  // the last lock the held thread took shared
  int request_fd = -1;
  std::string request_link;

  void reset() {
    const std::lock_guard lock(mutex);
    holding = released = fork_waits = false;
    launch_lock = nullptr;
    request_fd = -1;
    request_link.clear();
  }
  template <class Predicate>
  bool wait_for(Predicate done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kGuard, done);
  }
  void release() {
    const std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  // In the held thread: tells the test, then waits until it is let go.
  void hold() {
    std::unique_lock lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
};
Stage stage;

thread_local bool hold_launch = false;
thread_local bool hold_request_write = false;
thread_local pthread_rwlock_t* last_shared_lock = nullptr;
std::atomic<bool> refuse_memory_files{false};
std::atomic<bool> refuse_temporary_files{false};

std::string link_of(int fd) {
  char target[256];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

#define MERVOK_TEST_INTERPOSED extern "C" __attribute__((visibility("default")))

MERVOK_TEST_INTERPOSED int pthread_rwlock_rdlock(pthread_rwlock_t* lock) noexcept {
  using Rdlock = int (*)(pthread_rwlock_t*);
  static const Rdlock real_rdlock = real<Rdlock>("pthread_rwlock_rdlock");
  last_shared_lock = lock;
  return real_rdlock(lock);
}

// Notes a fork that is about to wait for the held launch's lock.
MERVOK_TEST_INTERPOSED int pthread_rwlock_wrlock(pthread_rwlock_t* lock) noexcept {
  using Wrlock = int (*)(pthread_rwlock_t*);
  static const Wrlock real_wrlock = real<Wrlock>("pthread_rwlock_wrlock");
  {
    const std::lock_guard guard(stage.mutex);
    if (stage.launch_lock != nullptr && lock == stage.launch_lock) {
      stage.fork_waits = true;
      stage.changed.notify_all();
    }
  }
  return real_wrlock(lock);
}

// Holds the armed thread's launch, inside whatever the library holds around it.
MERVOK_TEST_INTERPOSED int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                                        const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  using Spawn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                        char* const[]);
  static const Spawn real_spawn = real<Spawn>("posix_spawnp");
  if (hold_launch) {
    hold_launch = false;
    {
      const std::lock_guard guard(stage.mutex);
      stage.launch_lock = last_shared_lock;
    }
    stage.hold();
  }
  return real_spawn(pid, file, actions, attributes, argv, envp);
}

// Holds the armed thread's first write of a large request, before any byte of it.
MERVOK_TEST_INTERPOSED ssize_t write(int fd, const void* bytes, std::size_t size) {
  using Write = ssize_t (*)(int, const void*, std::size_t);
  static const Write real_write = real<Write>("write");
  if (hold_request_write && size >= (std::size_t{1} << 20)) {
    hold_request_write = false;
    {
      const std::lock_guard guard(stage.mutex);
      stage.request_fd = fd;
      stage.request_link = link_of(fd);
    }
    stage.hold();
  }
  return real_write(fd, bytes, size);
}

MERVOK_TEST_INTERPOSED int memfd_create(const char* name, unsigned flags) noexcept {
  using Make = int (*)(const char*, unsigned);
  static const Make real_make = real<Make>("memfd_create");
  if (refuse_memory_files.load()) {
    errno = ENOSYS;
    return -1;
  }
  return real_make(name, flags);
}

// Refuses unnamed temporary files only.
MERVOK_TEST_INTERPOSED int open(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  static const Open real_open = real<Open>("open");
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list more;
    va_start(more, flags);
    mode = static_cast<mode_t>(va_arg(more, int));
    va_end(more);
  }
  if ((flags & O_TMPFILE) == O_TMPFILE && refuse_temporary_files.load()) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return real_open(path, flags, mode);
}

namespace {

using namespace mervok::test;

constexpr const char* kKeyB64 = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";

// A client whose key command "quick" answers at once; the platform asks for
// every managed key by reference and lets inline keys be provided locally.
mervok_sdk_client* client_with_key_command(FakePlatform& platform) {
  platform.set_responder(routes::key_access_plan, [](const RecordedRequest& request) {
    const std::string plan = platform_defaults::answer_for(request.path(), request.body);
    const std::optional<JsonDocument> body = JsonDocument::parse(request.body);
    if (!body || body->string("key_reference").value_or("").size() < 64) return Response::json(plan);
    return Response::json(json_changed(plan, {{"execution.key_transport.mode", R"("wrapped_key_reference")"}}));
  });
  const std::string options = R"({"base_url":")" + platform.base_url() +
                              R"(","managed_symmetric_key_providers":[)"
                              R"({"kind":"command","name":"quick","command":")" MERVOK_KEY_PROVIDER_FIXTURE
                              R"(","args":["valid"]}]})";
  return mervok_sdk_client_new(options.c_str());
}

const std::string kRequestMember =
    R"("request":{"workload":{"application":"app"},"resource":{"kind":"doc"},)"
    R"("preferred_artifact_profile":"envelope","purpose":"p","labels":[],"attributes":{}})";

// A managed key whose request to the command is about `size` bytes.
std::string large_key(std::size_t size) {
  return R"({"kind":"managed_reference","key_reference":"k-)" + std::string(size, 'r') +
         R"(","provider_name":"quick"})";
}

struct LargeKeyRequest : ::testing::Test {
  void SetUp() override {
    stage.reset();
    client = client_with_key_command(platform);
    ASSERT_NE(client, nullptr) << last_error();
  }
  void TearDown() override {
    stage.release();
    refuse_memory_files = false;
    refuse_temporary_files = false;
    mervok_sdk_client_free(client);
  }
  FakePlatform platform;
  mervok_sdk_client* client = nullptr;
};

// A fork that waits for a key command being started holds nothing yet: a
// third thread protects and opens with an inline key meanwhile, and the fork
// completes once the command has started.
TEST_F(LargeKeyRequest, OpenSslWorkGoesOnWhileAForkWaitsForALaunch) {
  for (const std::size_t size : {std::size_t{200} << 10, std::size_t{2} << 20}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    stage.reset();
    std::future<std::string> launch = std::async(std::launch::async, [&] {
      hold_launch = true;
      return protect_and_open(client, large_key(size), kRequestMember);
    });
    ASSERT_TRUE(stage.wait_for([] { return stage.holding; })) << "the key command was never started";
    std::atomic<bool> forked{false};
    std::future<std::string> fork = std::async(std::launch::async, [&] {
      ForkedChild child([] { return std::string("child"); });
      forked = true;
      return child.report(kGuard);
    });
    ASSERT_TRUE(stage.wait_for([] { return stage.fork_waits; })) << "the fork did not wait for the launch";
    std::future<std::string> work =
        std::async(std::launch::async, [&] { return protect_and_open(client, inline_key(kKeyB64), kRequestMember); });
    const bool worked = work.wait_for(kGuard) == std::future_status::ready;
    EXPECT_TRUE(worked) << "OpenSSL work waited for a fork that waits for a launch";
    EXPECT_FALSE(forked.load()) << "the fork did not wait for the launch";
    stage.release();
    EXPECT_EQ(work.get(), "ok");
    EXPECT_EQ(launch.get(), "ok");
    EXPECT_EQ(fork.get(), "child");
  }
}

// A fork while a large request is written to its file does not wait for the
// writing, and its child closes its copy of the file at once; without memory
// files, the same holds for the temporary file.
TEST_F(LargeKeyRequest, AForkDoesNotWaitWhileARequestIsWritten) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "memfd_create refused" : "memory file");
    stage.reset();
    refuse_memory_files = refused;
    std::future<std::string> launch = std::async(std::launch::async, [&] {
      hold_request_write = true;
      return protect_and_open(client, large_key(std::size_t{2} << 20), kRequestMember);
    });
    ASSERT_TRUE(stage.wait_for([] { return stage.holding; })) << "the request was never written";
    const int fd = stage.request_fd;
    const std::string link = stage.request_link;
    std::future<std::string> fork = std::async(std::launch::async, [&] {
      return in_forked_child([&] { return link_of(fd) == link ? "kept " + link : std::string("closed"); });
    });
    const bool forked = fork.wait_for(kGuard) == std::future_status::ready;
    EXPECT_TRUE(forked) << "the fork waited while the request was written";
    stage.release();
    EXPECT_EQ(fork.get(), "closed");
    EXPECT_EQ(launch.get(), "ok");
  }
}

// Where neither a memory file nor an unnamed temporary file can be made, in
// the host's directory for temporary files or in /tmp, the call fails and
// says what it tried, for how large a request.
TEST_F(LargeKeyRequest, WithoutAnyFileTheCallSaysWhatCouldNotBeMade) {
  const char* kept = std::getenv("TMPDIR");
  const std::string saved = kept != nullptr ? kept : "";
  ASSERT_EQ(::setenv("TMPDIR", "/var/mervok \"tmp\"", 1), 0);
  refuse_memory_files = true;
  refuse_temporary_files = true;
  const std::size_t size = std::size_t{2} << 20;
  const std::size_t request_size =
      std::string(R"({"provider_name":"quick","key_reference":"k-","requested_provider_name":"quick"})").size() + size;
  EXPECT_EQ(protect_and_open(client, large_key(size), kRequestMember),
            "protect: Connection error: failed to launch managed symmetric key provider command "
            "\"" MERVOK_KEY_PROVIDER_FIXTURE "\": could not make a memory file or a temporary file for a request of " +
                std::to_string(request_size) +
                " bytes: memory file: Function not implemented (os error 38); temporary file in \"/var/mervok "
                "\\\"tmp\\\"\": Operation not supported (os error 95); temporary file in \"/tmp\": Operation not "
                "supported (os error 95)");
  if (kept != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
