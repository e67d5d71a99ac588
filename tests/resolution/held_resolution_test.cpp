// Name resolutions that never answer, beside calls, forks and unloading. This
// program takes the place of getaddrinfo for the whole process: a name under
// ".held.test" is held until the test lets it go, then resolves to 127.0.0.1;
// one under ".unknown.test" resolves to nothing; every other name goes to the
// C library's own. It takes the place of clock_gettime too, so that a test can
// make libcurl's clock leap ahead on one thread. The library is loaded with
// dlopen, so that unloading it here unloads it, and libcurl with it, for real.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/fake_platform.h"
#include "fakes/sanitizers.h"
#include "mervok_sdk.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kHeldSuffix = ".held.test";
constexpr std::string_view kUnknownSuffix = ".unknown.test";
// What the README promises: at most this many resolver threads at once.
constexpr std::size_t kMaxResolutions = 16;
// Only turn a hang into a failure; nothing that works comes near them.
constexpr auto kGuard = 10s;

// The lookups of held names, shared with the resolver threads. Never
// destroyed: a resolver thread left behind may still wait here as the
// program ends.
struct HeldNames {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> released;
  std::map<std::string, int> begun;    // lookups begun, per name
  std::map<std::string, int> waiting;  // lookups held now, per name

  // Waits until `done` holds or the guard passes; whether it holds.
  bool wait_for(const std::function<bool()>& done, std::chrono::nanoseconds guard = kGuard) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, guard, done);
  }
  void release(const std::string& name) {
    const std::lock_guard lock(mutex);
    released.insert(name);
    changed.notify_all();
  }
  bool is_released(const std::string& name) {
    const std::lock_guard lock(mutex);
    return released.contains(name);
  }
  int waiting_for(const std::string& name) {
    const std::lock_guard lock(mutex);
    return waiting[name];
  }
  int begun_for(const std::string& name) {
    const std::lock_guard lock(mutex);
    return begun[name];
  }
};

HeldNames& held() {
  static HeldNames* names = new HeldNames;
  return *names;
}

// A name no lookup has seen, so that a test may run again.
std::string fresh_name(std::string_view suffix) {
  static std::atomic<int> count{0};
  return "n" + std::to_string(++count) + std::string(suffix);
}
std::string fresh_held_name() { return fresh_name(kHeldSuffix); }

// On a thread that sets it, each of libcurl's readings of the monotonic clock
// is a second later than the one before: curl then finds a request's time
// gone between any two of them, as when the thread is held up at the limit.
thread_local bool curl_clock_leaps = false;
thread_local long curl_clock_leaps_taken = 0;

bool in_libcurl(const void* code) {
  Dl_info object{};
  return dladdr(code, &object) != 0 && object.dli_fname != nullptr &&
         std::string_view(object.dli_fname).find("/libcurl") != std::string_view::npos;
}

// Counts tasks of this process: the threads left.
std::size_t thread_count() {
  std::size_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// The library's interface, looked up in a library loaded for one test.
class Library {
 public:
  Library() : handle_(dlopen(MERVOK_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) return;
    client_new = reinterpret_cast<decltype(client_new)>(dlsym(handle_, "mervok_sdk_client_new"));
    client_free = reinterpret_cast<decltype(client_free)>(dlsym(handle_, "mervok_sdk_client_free"));
    bootstrap = reinterpret_cast<decltype(bootstrap)>(dlsym(handle_, "mervok_sdk_bootstrap"));
    last_error_message =
        reinterpret_cast<decltype(last_error_message)>(dlsym(handle_, "mervok_sdk_last_error_message"));
    string_free = reinterpret_cast<decltype(string_free)>(dlsym(handle_, "mervok_sdk_string_free"));
  }
  ~Library() { unload(); }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool loaded() const {
    return handle_ != nullptr && client_new != nullptr && client_free != nullptr && bootstrap != nullptr &&
           last_error_message != nullptr && string_free != nullptr;
  }
  bool unload() {
    if (handle_ == nullptr) return true;
    const bool closed = dlclose(handle_) == 0;
    handle_ = nullptr;
    return closed;
  }

  mervok_sdk_client* client(const std::string& base_url, std::optional<int> timeout_secs) const {
    std::string options = R"({"base_url":")" + base_url + "\"";
    if (timeout_secs) options += R"(,"timeout_secs":)" + std::to_string(*timeout_secs);
    return client_new((options + "}").c_str());
  }
  // "ok", or the call's last error.
  std::string call(const mervok_sdk_client* client) const {
    if (char* answer = bootstrap(client)) {
      string_free(answer);
      return "ok";
    }
    char* error = last_error_message();
    std::string text = error != nullptr ? error : "(no error)";
    string_free(error);
    return text;
  }

  decltype(&mervok_sdk_client_new) client_new = nullptr;
  decltype(&mervok_sdk_client_free) client_free = nullptr;
  decltype(&mervok_sdk_bootstrap) bootstrap = nullptr;
  decltype(&mervok_sdk_last_error_message) last_error_message = nullptr;
  decltype(&mervok_sdk_string_free) string_free = nullptr;

 private:
  void* handle_;
};

// The milliseconds a resolution time-out names, if the error is one.
std::optional<long> resolution_time_out_ms(const std::string& error) {
  static const std::regex text(
      R"(Connection error: Timeout was reached: Resolving timed out after (\d+) milliseconds)");
  std::smatch number;
  if (!std::regex_match(error, number, text)) return std::nullopt;
  return std::stol(number[1]);
}

bool is_resolution_time_out(const std::string& error) {
  // The limit is what is left of the call's second when the request starts.
  const std::optional<long> ms = resolution_time_out_ms(error);
  return ms && *ms >= 900 && *ms < 1500;
}

// One call on a thread of its own, whose end the test can wait for.
class CallInFlight {
 public:
  CallInFlight(const Library& library, mervok_sdk_client* client, bool leaps = false) {
    thread_ = std::thread([this, &library, client, leaps] {
      curl_clock_leaps = leaps;
      const Clock::time_point start = Clock::now();
      std::string error = library.call(client);
      const std::lock_guard lock(mutex_);
      error_ = std::move(error);
      took_ = Clock::now() - start;
      changed_.notify_all();
    });
  }
  ~CallInFlight() { thread_.join(); }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;

  bool wait(std::chrono::nanoseconds guard) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, guard, [&] { return error_.has_value(); });
  }
  std::string error() {
    const std::lock_guard lock(mutex_);
    return error_.value_or("(running)");
  }
  Clock::duration took() {
    const std::lock_guard lock(mutex_);
    return took_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> error_;
  Clock::duration took_{};
  std::thread thread_;
};

// A call with a time limit of 1 s to a name whose resolution never answers
// ends at its limit; a fork from another thread after that, and another
// thread's calls, do not wait for the resolution either. Ends by unloading
// the library while the resolution is still held.
TEST(HeldResolution, NeitherTheCallNorAForkNorOtherCallsWaitForIt) {
  const std::string name = fresh_held_name();
  mervok::test::FakePlatform platform;
  {
    Library library;
    ASSERT_TRUE(library.loaded()) << dlerror();
    mervok_sdk_client* held_client = library.client("http://" + name + ":" + std::to_string(platform.port()), 1);
    mervok_sdk_client* local_client = library.client(platform.base_url(), std::nullopt);
    ASSERT_NE(held_client, nullptr);
    ASSERT_NE(local_client, nullptr);
    ASSERT_EQ(library.call(local_client), "ok");

    const Clock::time_point start = Clock::now();
    std::optional<CallInFlight> call;
    call.emplace(library, held_client);
    ASSERT_TRUE(held().wait_for([&] { return held().waiting[name] == 1; }));
    // Past the limit: the call has ended, or (were it still waiting for the
    // resolution) holds what a fork waits for.
    const bool ended = call->wait(2s - (Clock::now() - start));
    EXPECT_TRUE(ended) << "the call outlived its time limit by far";

    std::atomic<bool> fork_returned{false};
    std::atomic<int> child_status{-1};
    std::thread forking;
    if (mervok::test::kForksBesideAllocatingThreadsWork) {
      forking = std::thread([&] {
        const pid_t child = fork();
        if (child == 0) _exit(library.call(local_client) == "ok" ? 0 : 1);
        fork_returned = true;
        int status = 0;
        if (child > 0 && waitpid(child, &status, 0) == child) child_status = status;
        const std::lock_guard lock(held().mutex);
        held().changed.notify_all();
      });
    }
    std::atomic<int> local_calls{0};
    std::thread calling([&] {
      for (int i = 0; i < 5; ++i) local_calls += library.call(local_client) == "ok";
      const std::lock_guard lock(held().mutex);
      held().changed.notify_all();
    });
    held().wait_for([&] { return local_calls == 5 && (!forking.joinable() || child_status != -1); });
    EXPECT_EQ(local_calls, 5) << "another thread's calls waited for the resolution";
    if (forking.joinable()) {
      EXPECT_TRUE(fork_returned) << "the fork waited for the resolution";
      EXPECT_TRUE(WIFEXITED(child_status.load()) && WEXITSTATUS(child_status.load()) == 0)
          << "child status " << child_status;
    }
    EXPECT_EQ(held().waiting_for(name), 1) << "the resolution ended before the test let it go";

    if (!ended) held().release(name);
    ASSERT_TRUE(call->wait(kGuard));
    EXPECT_TRUE(ended && is_resolution_time_out(call->error()))
        << call->error() << " after " << std::chrono::duration<double>(call->took()).count() << " s";
    EXPECT_LT(call->took(), 1500ms);
    call.reset();
    held().release(name);
    calling.join();
    if (forking.joinable()) forking.join();
    library.client_free(held_client);
    library.client_free(local_client);
  }
}

// Calls that keep timing out while their names never resolve leave at most
// the bound of resolver threads running; calls to addresses go on meanwhile,
// and once the resolver answers, the names resolve again.
TEST(HeldResolution, ResolverThreadsLeftBehindStayBounded) {
  const std::string name = fresh_held_name();
  mervok::test::FakePlatform platform;
  Library library;
  ASSERT_TRUE(library.loaded()) << dlerror();
  const std::string held_url = "http://" + name + ":" + std::to_string(platform.port());
  mervok_sdk_client* held_client = library.client(held_url, 1);
  mervok_sdk_client* local_client = library.client(platform.base_url(), std::nullopt);
  ASSERT_NE(held_client, nullptr);
  ASSERT_NE(local_client, nullptr);
  ASSERT_EQ(library.call(local_client), "ok");
  // The fake platform keeps a thread per open connection: counted while no
  // call makes or ends one.
  const std::size_t threads_before = thread_count();

  constexpr std::size_t kCalls = kMaxResolutions + 4;
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<CallInFlight>> calls;
    for (std::size_t i = 0; i < kCalls; ++i) calls.push_back(std::make_unique<CallInFlight>(library, held_client));
    const Clock::time_point start = Clock::now();
    bool all_ended = true;
    for (auto& call : calls)
      all_ended = call->wait(2s - std::min<Clock::duration>(Clock::now() - start, 2s)) && all_ended;
    if (!all_ended) held().release(name);
    for (auto& call : calls) {
      ASSERT_TRUE(call->wait(kGuard));
      EXPECT_TRUE(is_resolution_time_out(call->error())) << "round " << round << ": " << call->error();
    }
    ASSERT_TRUE(all_ended) << "round " << round << ": calls outlived their time limit while the name was held";
    calls.clear();
    EXPECT_LE(held().begun_for(name), static_cast<int>(kMaxResolutions)) << "round " << round;
    EXPECT_LE(thread_count(), threads_before + kMaxResolutions) << "round " << round;
  }
  // With every place taken, an address needs none.
  EXPECT_EQ(library.call(local_client), "ok");

  held().release(name);
  mervok_sdk_client* patient_client = library.client(held_url, 10);
  ASSERT_NE(patient_client, nullptr);
  EXPECT_EQ(library.call(patient_client), "ok");
  library.client_free(patient_client);
  library.client_free(held_client);
  library.client_free(local_client);
}

// Unloading the library while a resolver thread it left behind still waits:
// the thread goes on in libcurl's code once the name resolves.
TEST(HeldResolution, UnloadingWhileAResolutionIsHeld) {
  const std::string name = fresh_held_name();
  const std::size_t threads_before = thread_count();
  {
    Library library;
    ASSERT_TRUE(library.loaded()) << dlerror();
    mervok_sdk_client* client = library.client("http://" + name + ":9", 1);
    ASSERT_NE(client, nullptr);
    std::optional<CallInFlight> call;
    call.emplace(library, client);
    const bool ended = call->wait(2s);
    if (!ended) held().release(name);
    ASSERT_TRUE(call->wait(kGuard));
    ASSERT_TRUE(ended) << "the call outlived its time limit while the name was held";
    EXPECT_TRUE(is_resolution_time_out(call->error())) << call->error();
    call.reset();
    library.client_free(client);
    ASSERT_EQ(held().waiting_for(name), 1);
    ASSERT_TRUE(library.unload());
    EXPECT_EQ(dlopen(MERVOK_SDK_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library was not unloaded";
  }
  held().release(name);
  ASSERT_TRUE(held().wait_for([&] { return held().waiting[name] == 0; }));
  // The thread has left the lookup; it ends in libcurl, or the process crashes.
  const Clock::time_point guard = Clock::now() + kGuard;
  while (thread_count() > threads_before && Clock::now() < guard) std::this_thread::sleep_for(1ms);
  EXPECT_LE(thread_count(), threads_before);
}

// Requests that curl ends before their names resolve. When curl finds the
// time gone as it is about to resolve, the request fails as any whose time
// ran out while its name was resolving, after the milliseconds it took; a
// name that does not exist keeps curl's own text.
TEST(HeldResolution, CurlEndsARequestBeforeItsNameResolves) {
  mervok::test::FakePlatform platform;
  Library library;
  ASSERT_TRUE(library.loaded()) << dlerror();
  const struct {
    std::string_view suffix;
    bool curl_clock_leaps;
    std::string expected;  // "{name}" stands for the host name, "N" for the milliseconds the call took at most
  } cases[] = {
      {kHeldSuffix, true, "Connection error: Timeout was reached: Resolving timed out after N milliseconds"},
      {kUnknownSuffix, false, "Connection error: Couldn't resolve host name: Could not resolve host: {name}"},
  };
  for (const auto& c : cases) {
    const std::string name = fresh_name(c.suffix);
    mervok_sdk_client* client = library.client("http://" + name + ":" + std::to_string(platform.port()), 1);
    ASSERT_NE(client, nullptr);
    std::optional<CallInFlight> call;
    call.emplace(library, client, c.curl_clock_leaps);
    const bool ended = call->wait(2s);
    if (!ended) held().release(name);
    ASSERT_TRUE(call->wait(kGuard));
    EXPECT_TRUE(ended) << name << ": the call outlived its time limit";
    std::string error = call->error();
    if (const std::optional<long> ms = resolution_time_out_ms(error)) {
      EXPECT_LE(*ms, std::chrono::ceil<std::chrono::milliseconds>(call->took()).count()) << error;
      error = std::regex_replace(error, std::regex(R"(\d+ milliseconds$)"), "N milliseconds");
    }
    constexpr std::string_view kNameMark = "{name}";
    std::string expected = c.expected;
    if (const std::size_t at = expected.find(kNameMark); at != std::string::npos) {
      expected.replace(at, kNameMark.size(), name);
    }
    EXPECT_EQ(error, expected);
    // curl's own time-out comes before the lookup begins: no resolver thread is left behind.
    if (c.curl_clock_leaps) {
      EXPECT_EQ(held().begun_for(name), 0) << name;
    }
    call.reset();
    held().release(name);
    library.client_free(client);
  }
}

}  // namespace

// The held names' lookups; every other one is the C library's. Exported from
// the program whatever its default visibility, so that it is libcurl's too.
extern "C" __attribute__((visibility("default"))) int getaddrinfo(const char* node, const char* service,
                                                                  const addrinfo* hints, addrinfo** result) {
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  const std::string_view name = node != nullptr ? node : "";
  if (name.size() > kUnknownSuffix.size() && name.ends_with(kUnknownSuffix)) return EAI_NONAME;
  if (name.size() > kHeldSuffix.size() && name.ends_with(kHeldSuffix)) {
    HeldNames& names = held();
    std::unique_lock lock(names.mutex);
    const std::string key(name);
    ++names.begun[key];
    ++names.waiting[key];
    names.changed.notify_all();
    names.changed.wait(lock, [&] { return names.released.contains(key); });
    --names.waiting[key];
    names.changed.notify_all();
    lock.unlock();
    return real("127.0.0.1", service, hints, result);
  }
  return real(node, service, hints, result);
}

// The monotonic clock; on a thread whose libcurl clock leaps, libcurl's
// readings run a second further ahead each time.
extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock, timespec* now) {
  using Reading = int (*)(clockid_t, timespec*);
  static const auto real = reinterpret_cast<Reading>(dlsym(RTLD_NEXT, "clock_gettime"));
  const int result = real(clock, now);
  if (result == 0 && curl_clock_leaps && clock == CLOCK_MONOTONIC && in_libcurl(__builtin_return_address(0))) {
    now->tv_sec += ++curl_clock_leaps_taken;
  }
  return result;
}
