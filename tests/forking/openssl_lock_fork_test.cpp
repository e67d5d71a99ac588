// A host forks while another of its threads is inside a call and holds one of
// OpenSSL's locks: the child must not inherit that lock held, since OpenSSL
// takes none of its locks around fork() and a child waiting on one waits for
// ever. This program takes the place of pthread_rwlock_wrlock for the whole
// process, so that an armed thread, the first time it takes the lock of
// OpenSSL's ex_data registry (as every SSL, SSL_CTX, BIO and EVP_PKEY is made
// and freed), keeps it until the parent is past the fork, or until a fork
// that waits has waited a short while: the fork meets it held unless the
// library lets that thread's OpenSSL work end first. A thread's end is armed
// the same way: the first time the ending thread takes the lock of OpenSSL's
// register of threads, as its OpenSSL state is ended.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>

#include "fakes/document_text.h"
#include "fakes/fake_platform.h"
#include "fakes/openssl_base64.h"
#include "fakes/sanitizers.h"
#include "fakes/test_certificate_authority.h"
#include "forked_child.h"
#include "host_text.h"
#include "mervok_sdk.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a held lock outlasts the start of the fork, or being taken when no
// fork starts: what a fork that waits for OpenSSL's users waits at most.
constexpr auto kHold = std::chrono::milliseconds(300);
// Only turns a child that hangs into a failure; no child that works comes near it.
constexpr auto kChildDeadline = std::chrono::seconds(60);

thread_local bool armed = false;
// Set by a thread as the last thing it does before it ends.
thread_local bool armed_at_end = false;
// While the test looks for the ex_data lock: the locks OpenSSL takes.
thread_local bool learning = false;
thread_local std::array<pthread_rwlock_t*, 8> learnt{};
thread_local std::size_t learnt_count = 0;
std::atomic<pthread_rwlock_t*> ex_data_lock{nullptr};
std::atomic<pthread_rwlock_t*> thread_register_lock{nullptr};

// What the armed thread and the forking thread tell each other.
struct HoldState {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool call_done = false;  // the armed call returned, with or without a lock held
  bool released = false;   // the test lets the armed thread go on after its call
  std::optional<Clock::time_point> fork_began;
  bool forked = false;

  void reset() {
    const std::lock_guard lock(mutex);
    held = call_done = released = forked = false;
    fork_began.reset();
  }
  void set(bool HoldState::*flag) {
    const std::lock_guard lock(mutex);
    this->*flag = true;
    changed.notify_all();
  }
};
HoldState state;

// Keeps the lock just taken until the parent is past the fork, or kHold after
// the later of taking it and the fork's start: a fork that waits for this
// thread is let through, one that does not finds the lock held.
void hold_until_the_fork() {
  std::unique_lock lock(state.mutex);
  state.held = true;
  state.changed.notify_all();
  const Clock::time_point taken = Clock::now();
  while (!state.forked) {
    const Clock::time_point until = std::max(taken, state.fork_began.value_or(taken)) + kHold;
    if (Clock::now() >= until) break;
    state.changed.wait_until(lock, until);
  }
}

// At a thread's end nothing waits for the thread to take the lock: it is kept
// until a fork has begun (a guard deadline aside), then as above.
void hold_through_a_fork(std::chrono::milliseconds guard) {
  std::unique_lock lock(state.mutex);
  state.held = true;
  state.changed.notify_all();
  if (!state.changed.wait_for(lock, guard, [] { return state.fork_began.has_value(); })) return;
  const Clock::time_point until = *state.fork_began + kHold;
  state.changed.wait_until(lock, until, [] { return state.forked; });
}

void note_fork_began() {
  const std::lock_guard lock(state.mutex);
  state.fork_began = Clock::now();
  state.changed.notify_all();
}
void note_forked() { state.set(&HoldState::forked); }

// Registered once, after the library's first calls, which may register its
// own fork handlers: prepare handlers run last registered first, so this one
// marks the fork's start before the library's may wait.
bool forks_noted() {
  static const bool registered = ::pthread_atfork(&note_fork_began, &note_forked, nullptr) == 0;
  return registered;
}

bool called_from_openssl(const void* caller) {
  Dl_info info{};
  if (::dladdr(caller, &info) == 0 || info.dli_fname == nullptr) return false;
  std::string_view name(info.dli_fname);
  name.remove_prefix(name.find_last_of('/') + 1);  // npos + 1 == 0: no directory
  return name.starts_with("libcrypto.") || name.starts_with("libssl.");
}

template <class Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// The entry point below stands in for the shared library's own, for the
// whole process, so it leaves the program whatever its default visibility.
#define MERVOK_TEST_INTERPOSED extern "C" __attribute__((visibility("default")))

// Every write lock of the process comes here; only OpenSSL's ex_data lock,
// the first time the armed thread takes it, is held, the library's own
// locks never.
MERVOK_TEST_INTERPOSED int pthread_rwlock_wrlock(pthread_rwlock_t* lock) noexcept {
  using Wrlock = int (*)(pthread_rwlock_t*);
  static const Wrlock real_wrlock = real<Wrlock>("pthread_rwlock_wrlock");
  const int result = real_wrlock(lock);
  if (result != 0 || !(armed || armed_at_end || learning) || !called_from_openssl(__builtin_return_address(0))) {
    return result;
  }
  if (learning) {
    if (learnt_count < learnt.size()) learnt[learnt_count] = lock;
    ++learnt_count;
  } else if (armed && lock == ex_data_lock.load()) {
    armed = false;
    hold_until_the_fork();
  } else if (armed_at_end && lock == thread_register_lock.load()) {
    armed_at_end = false;
    hold_through_a_fork(kChildDeadline);
  }
  return result;
}

namespace {

using namespace mervok::test;

// The one lock that making and freeing application ex_data takes; null when
// that takes none or several.
pthread_rwlock_t* find_ex_data_lock() {
  learning = true;
  learnt_count = 0;
  CRYPTO_EX_DATA data{};
  CRYPTO_new_ex_data(CRYPTO_EX_INDEX_APP, nullptr, &data);
  CRYPTO_free_ex_data(CRYPTO_EX_INDEX_APP, nullptr, &data);
  learning = false;
  if (learnt_count == 0 || learnt_count > learnt.size()) return nullptr;
  for (std::size_t i = 1; i < learnt_count; ++i) {
    if (learnt[i] != learnt[0]) return nullptr;
  }
  return learnt[0];
}

// The HTTPS platform runs in a process of its own, so that no thread of this
// one is inside OpenSSL for the other side of a handshake when it forks.
class SecurePlatformProcess {
 public:
  SecurePlatformProcess() {
    // Made before the fork, so that the server's certificate and the root
    // this process trusts come from one authority.
    static_cast<void>(test_ca_certificate_pem());
    int port_pipe[2], stop_pipe[2];
    if (::pipe2(port_pipe, O_CLOEXEC) != 0) return;
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
      ::close(port_pipe[0]);
      ::close(port_pipe[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(port_pipe[0]);
      ::close(stop_pipe[1]);
      const FakePlatform platform{Tls{}};
      const std::uint16_t port = platform.port();
      if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(1);
      // Serves until the test closes its end of the pipe.
      for (char byte;;) {
        const ssize_t n = ::read(stop_pipe[0], &byte, 1);
        if (n == 0 || (n < 0 && errno != EINTR)) ::_exit(0);
      }
    }
    ::close(port_pipe[1]);
    ::close(stop_pipe[0]);
    stop_ = stop_pipe[1];
    std::uint16_t port = 0;
    if (pid_ > 0 && ::read(port_pipe[0], &port, sizeof port) == sizeof port) {
      base_url_ = "https://127.0.0.1:" + std::to_string(port);
    }
    ::close(port_pipe[0]);
  }
  ~SecurePlatformProcess() {
    if (stop_ >= 0) ::close(stop_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  SecurePlatformProcess(const SecurePlatformProcess&) = delete;
  SecurePlatformProcess& operator=(const SecurePlatformProcess&) = delete;

  const std::string& base_url() const { return base_url_; }  // empty when it did not start

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  std::string base_url_;
};

std::string options_for(const std::string& base_url) { return R"({"base_url":")" + base_url + R"("})"; }

// RFC 8032's first test key pair.
const std::string kSeed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::string kPublicKey = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
const std::string kContent = openssl_base64("signed before and after a fork");
constexpr const char* kRequest =
    R"({"workload":{"application":"app"},"resource":{"kind":"doc"},"purpose":"archive","labels":[],"attributes":{}})";

// The artifact of a signature, or what failed.
std::string sign(const mervok_sdk_client* client) {
  const std::string request = R"({"signing_key_b64":")" + openssl_base64(kSeed) + R"(","content_b64":")" + kContent +
                              R"(","request":)" + kRequest + "}";
  const std::string result = take(mervok_sdk_sign_bytes_with_detached_signature(client, request.c_str()));
  return result == "(null)" ? "sign: " + last_error() : member(result, "artifact_bytes_b64");
}

// Signs, verifies the artifact again and compares it with the one expected:
// "ok", or what failed.
std::string sign_and_verify(const mervok_sdk_client* client, const std::string& expected_artifact) {
  const std::string artifact = sign(client);
  if (artifact != expected_artifact) return "another artifact: " + artifact;
  const std::string request = R"({"verifying_key_b64":")" + openssl_base64(kPublicKey) + R"(","content_b64":")" +
                              kContent + R"(","artifact_bytes_b64":")" + artifact + "\"}";
  const std::string verified = take(mervok_sdk_verify_bytes_with_detached_signature(client, request.c_str()));
  if (verified == "(null)") return "verify: " + last_error();
  return member(verified, "artifact_digest") == sha256_digest(*openssl_unbase64(artifact)) ? "ok" : "verify: digest";
}

// "ok" when the call gives the answer expected.
std::string whoami(const mervok_sdk_client* client, const std::string& expected) {
  const std::string answer = take(mervok_sdk_whoami(client));
  if (answer == "(null)") return "whoami: " + last_error();
  return answer == expected ? "ok" : "another answer: " + answer;
}

// An HTTPS platform with a client that has called it, so that it holds an
// idle TLS connection, and a plain platform (whose threads use no OpenSSL)
// with a client that has signed. The secure one starts first, while the test
// has no other thread to fork beside.
struct Platforms {
  SecurePlatformProcess secure;
  FakePlatform plain;
  mervok_sdk_client* warm = nullptr;
  mervok_sdk_client* signing = nullptr;
  mervok_sdk_client* armed_client = nullptr;  // freed with the platforms, once the child is done
  std::string whoami_answer;
  std::string artifact;

  Platforms() {
    warm = mervok_sdk_client_new(options_for(secure.base_url()).c_str());
    signing = mervok_sdk_client_new(options_for(plain.base_url()).c_str());
  }
  ~Platforms() {
    mervok_sdk_client_free(warm);
    mervok_sdk_client_free(signing);
    mervok_sdk_client_free(armed_client);
  }
  Platforms(const Platforms&) = delete;
  Platforms& operator=(const Platforms&) = delete;
};

struct ArmedCall {
  const char* name;
  // Runs on the armed thread: "ok", or what failed.
  std::function<std::string(Platforms&)> call;
};
struct ChildCase {
  const char* name;
  std::function<std::string(Platforms&)> body;
};

const ArmedCall kArmedCalls[] = {
    {"an HTTPS call on a new client",
     [](Platforms& p) {
       p.armed_client = mervok_sdk_client_new(options_for(p.secure.base_url()).c_str());
       armed = true;
       std::string outcome = whoami(p.armed_client, p.whoami_answer);
       armed = false;
       return outcome;
     }},
    {"a signature",
     [](Platforms& p) {
       armed = true;
       std::string artifact = sign(p.signing);
       armed = false;
       return artifact == p.artifact ? "ok" : "another artifact: " + artifact;
     }},
};

const ChildCase kChildCases[] = {
    {"an HTTPS call on the warm client", [](Platforms& p) { return whoami(p.warm, p.whoami_answer); }},
    {"freeing the warm client",
     [](Platforms& p) {
       mervok_sdk_client_free(std::exchange(p.warm, nullptr));
       return std::string("ok");
     }},
    {"an HTTPS call on a client of its own",
     [](Platforms& p) {
       mervok_sdk_client* client = mervok_sdk_client_new(options_for(p.secure.base_url()).c_str());
       std::string outcome = whoami(client, p.whoami_answer);
       mervok_sdk_client_free(client);
       return outcome;
     }},
    {"a signature verified again", [](Platforms& p) { return sign_and_verify(p.signing, p.artifact); }},
};

class OpenSslLockAtFork : public testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {};

// The armed thread's call goes on in the parent as if there was no fork; the
// child, forked while that call held an OpenSSL lock, completes its own.
TEST_P(OpenSslLockAtFork, ChildCompletesItsCall) {
  if (!kForksBesideAllocatingThreadsWork) GTEST_SKIP() << kForksBesideThreadsHang;
  const auto& [armed_index, child_index] = GetParam();
  const ArmedCall& armed_call = kArmedCalls[armed_index];
  const ChildCase& child_case = kChildCases[child_index];

  Platforms platforms;
  ASSERT_NE(platforms.secure.base_url(), "") << "the HTTPS platform did not start";
  ASSERT_NE(platforms.warm, nullptr) << last_error();
  ASSERT_NE(platforms.signing, nullptr) << last_error();
  platforms.whoami_answer = take(mervok_sdk_whoami(platforms.warm));
  ASSERT_TRUE(platforms.whoami_answer.starts_with(R"({"service":)")) << platforms.whoami_answer << last_error();
  platforms.artifact = sign(platforms.signing);
  ASSERT_EQ(platforms.artifact.find(':'), std::string::npos) << platforms.artifact;
  ASSERT_TRUE(forks_noted());
  static std::once_flag learnt;
  std::call_once(learnt, [] { ex_data_lock = find_ex_data_lock(); });
  ASSERT_NE(ex_data_lock.load(), nullptr) << "OpenSSL's ex_data lock was not found";

  state.reset();
  std::string armed_outcome;
  std::thread armed_thread([&] {
    armed_outcome = armed_call.call(platforms);
    state.set(&HoldState::call_done);
    // Nothing more of this thread's until the child is done.
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [] { return state.released; });
  });
  bool held = false;
  {
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [] { return state.held || state.call_done; });
    held = state.held;
  }
  // A child that hangs waits on a lock held at the fork.
  const std::string report = held ? ForkedChild([&] { return child_case.body(platforms); }).report(kChildDeadline) : "";
  state.set(&HoldState::released);
  armed_thread.join();

  EXPECT_TRUE(held) << armed_call.name << " never took OpenSSL's ex_data lock";
  EXPECT_EQ(report, "ok") << "child: " << child_case.name << ", forked while " << armed_call.name
                          << " held an OpenSSL lock";
  EXPECT_EQ(armed_outcome, "ok") << armed_call.name;
}

std::string case_name(const testing::TestParamInfo<OpenSslLockAtFork::ParamType>& info) {
  static const char* const armed_names[] = {"HttpsCall", "Signature"};
  static const char* const child_names[] = {"WarmClientCall", "WarmClientFree", "OwnClientCall", "SignAndVerify"};
  return std::string(armed_names[std::get<0>(info.param)]) + "_" + child_names[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenSslLockAtFork,
                         testing::Combine(testing::Range<std::size_t>(0, std::size(kArmedCalls)),
                                          testing::Range<std::size_t>(0, std::size(kChildCases))),
                         case_name);

// The lock of OpenSSL's register of threads: one that a thread's first use
// of OpenSSL takes, and the first that ending its OpenSSL state takes.
pthread_rwlock_t* find_thread_register_lock() {
  pthread_rwlock_t* found = nullptr;
  std::thread([&] {
    learning = true;
    learnt_count = 0;
    static_cast<void>(ERR_peek_error());
    const std::size_t first_use_count = std::min(learnt_count, learnt.size());
    const std::array<pthread_rwlock_t*, 8> first_use = learnt;
    learnt_count = 0;
    OPENSSL_thread_stop();
    learning = false;
    if (learnt_count == 0) return;
    const auto first_use_end = first_use.begin() + static_cast<std::ptrdiff_t>(first_use_count);
    if (std::find(first_use.begin(), first_use_end, learnt[0]) != first_use_end) found = learnt[0];
  }).join();
  return found;
}

const std::string kEnvelopeKey = inline_key("QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=");

// An envelope of kContent, or what failed.
std::string protect(const mervok_sdk_client* client) {
  const std::string request = protect_json(kEnvelopeKey, kContent, std::string(R"("request":)") + kRequest);
  const std::string result = take(mervok_sdk_protect_bytes_with_envelope(client, request.c_str()));
  return result == "(null)" ? "protect: " + last_error() : member(result, "artifact_bytes_b64");
}

// "ok" when the envelope opens to kContent.
std::string open_again(const mervok_sdk_client* client, const std::string& artifact) {
  const std::string request = R"({"key_source":)" + kEnvelopeKey + R"(,"artifact_bytes_b64":")" + artifact + "\"}";
  const std::string opened = take(mervok_sdk_access_bytes_with_envelope(client, request.c_str()));
  if (opened == "(null)") return "open: " + last_error() + " (artifact: " + artifact + ")";
  return member(opened, "plaintext_b64") == kContent ? "ok" : "open: another plaintext";
}

struct EndChildCase {
  const char* name;
  std::function<std::string(const mervok_sdk_client*)> body;
  const char* expected;  // the child's report
};

const EndChildCase kEndChildCases[] = {
    {"ProtectAndOpen", [](const mervok_sdk_client* client) { return open_again(client, protect(client)); }, "ok"},
    // OpenSSL's own clean-up at exit takes the same lock; the child reports
    // nothing and ends with 0.
    {"Exit", [](const mervok_sdk_client*) -> std::string { std::exit(0); }, ""},
};

class OpenSslLockAtThreadEnd : public testing::TestWithParam<std::size_t> {};

// A thread that made one call ends while another thread forks. The child,
// forked while that end held OpenSSL's register of threads, makes its first
// use of OpenSSL (its thread never used it in the parent) or exits.
TEST_P(OpenSslLockAtThreadEnd, ChildCompletes) {
  if (!kForksBesideAllocatingThreadsWork) GTEST_SKIP() << kForksBesideThreadsHang;
  const EndChildCase& child_case = kEndChildCases[GetParam()];

  const FakePlatform platform;
  mervok_sdk_client* client = mervok_sdk_client_new(options_for(platform.base_url()).c_str());
  ASSERT_NE(client, nullptr) << last_error();
  // The process's own set-up is done before the thread that is watched.
  EXPECT_EQ(open_again(client, protect(client)), "ok");
  ASSERT_TRUE(forks_noted());
  static std::once_flag learnt;
  std::call_once(learnt, [] { thread_register_lock = find_thread_register_lock(); });
  ASSERT_NE(thread_register_lock.load(), nullptr) << "OpenSSL's register of threads was not found";

  state.reset();
  std::string artifact;
  std::thread ending([&] {
    artifact = protect(client);
    armed_at_end = true;
  });
  bool held = false;
  {
    std::unique_lock lock(state.mutex);
    held = state.changed.wait_for(lock, kChildDeadline, [] { return state.held; });
  }
  // A child that hangs waits on a lock held at the fork.
  std::string report = "[no fork]";
  if (held) {
    std::thread([&] { report = ForkedChild([&] { return child_case.body(client); }).report(kChildDeadline); }).join();
  }
  ending.join();

  EXPECT_TRUE(held) << "the thread's end never took the lock of OpenSSL's register of threads";
  EXPECT_EQ(report, child_case.expected) << "child: " << child_case.name;
  EXPECT_EQ(open_again(client, artifact), "ok");
  mervok_sdk_client_free(client);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenSslLockAtThreadEnd, testing::Range<std::size_t>(0, std::size(kEndChildCases)),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return std::string(kEndChildCases[info.param].name);
                         });

}  // namespace
