// A process's first use of OpenSSL under a failing allocation. OpenSSL 3.0
// keeps some of its one-time set-ups failed for good when an allocation
// fails inside them (its random generator, SSL's ex-data index, the first
// fetch of an algorithm), so each injection point runs in a process of its
// own, started afresh from this program:
// - a first call of one kind, made with a client made first with memory, has
//   its n-th allocation fail; the same call made twice more with memory, and
//   once more by a new client on a new thread, must each work;
// - the first client's creation has its n-th allocation fail; it succeeds or
//   fails as out of memory, and a second creation with memory either works,
//   and then every kind of call works, or says that OpenSSL could not be set
//   up in this process.
// No process may end other than by returning its verdict. This program takes
// the place of the C allocator's entry points for the whole process, so it
// cannot run under the sanitizers; it trusts the fake platform's test
// authority, which the parent hands to each process, as the library's roots.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "failing_allocator.h"
#include "fakes/document_growth.h"
#include "fakes/test_certificate_authority.h"
#include "host_text.h"
#include "mervok_sdk.h"

extern "C" char** environ;

namespace {

// What the parent hands a process: its kind and injection point, the two platforms and the test authority.
constexpr const char* kKindVariable = "MERVOK_FIRST_USE_KIND";
constexpr const char* kPointVariable = "MERVOK_FIRST_USE_POINT";
constexpr const char* kPlainVariable = "MERVOK_FIRST_USE_HTTP";
constexpr const char* kTlsVariable = "MERVOK_FIRST_USE_HTTPS";
constexpr const char* kAuthorityVariable = "MERVOK_FIRST_USE_AUTHORITY";

}  // namespace

// The library's TLS contexts trust the test authority that the parent named,
// added to its store at the first use that can read it.
extern "C" __attribute__((visibility("default"))) void SSL_CTX_set1_cert_store(SSL_CTX* context, X509_STORE* store) {
  using SetStore = void (*)(SSL_CTX*, X509_STORE*);
  static const auto real_set_store = reinterpret_cast<SetStore>(::dlsym(RTLD_NEXT, "SSL_CTX_set1_cert_store"));
  static std::atomic<X509_STORE*> trusting{nullptr};
  const char* pem = std::getenv(kAuthorityVariable);
  if (store != nullptr && pem != nullptr && trusting.load() != store) {
    BIO* bio = BIO_new_mem_buf(pem, -1);
    X509* authority = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    // As the library's own roots: whole, their extensions decoded before any use.
    const bool whole = authority != nullptr && X509_get0_pubkey(authority) != nullptr &&
                       X509_check_purpose(authority, -1, 0) == 1 &&
                       (X509_get_extension_flags(authority) & EXFLAG_INVALID) == 0;
    if (whole && X509_STORE_add_cert(store, authority) == 1) {
      trusting.store(store);
    }
    X509_free(authority);
    BIO_free(bio);
  }
  real_set_store(context, store);
}

namespace {

using namespace mervok::test;

constexpr std::string_view kOutOfMemory = "Connection error: out of memory while handling the call";
constexpr std::string_view kConnectionError = "Connection error: ";
constexpr std::string_view kNotSetUp = "Connection error: OpenSSL could not be set up in this process";

// How a process ends: its verdict. A verdict other than these is a failure.
enum Verdict : int { kWorked = 0, kFailed = 1, kUnreached = 10, kNotSetUpVerdict = 20 };

// ---- The processes' side -------------------------------------------------

const std::string kKey = inline_key("ERERERERERERERERERERERERERERERERERERERERERE=");
const std::string kPlaintext = random_bytes(3000);
// The first key pair of RFC 8032's test vectors.
const std::string kSeed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::string kPublicKey = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

// One call of a kind: empty when it worked (what it made opened again to the
// same bytes), else what went wrong.
using Call = std::function<std::string(mervok_sdk_client*)>;
using Export = char* (*)(const mervok_sdk_client*, const char*);

std::string failure_of(std::string_view what) { return std::string(what) + ": " + last_error(); }

std::string whoami(mervok_sdk_client* client) {
  return take(mervok_sdk_whoami(client)) == "(null)" ? failure_of("whoami") : "";
}

Call round_trip(Export protect, Export access) {
  return [=](mervok_sdk_client* client) -> std::string {
    const std::string sealed =
        take(protect(client, protect_json(kKey, encoded(kPlaintext), DocumentGrowth{}.request_member()).c_str()));
    if (sealed == "(null)") return failure_of("protect");
    const std::string request =
        R"({"key_source":)" + kKey + R"(,"artifact_bytes_b64":")" + member(sealed, "artifact_bytes_b64") + "\"}";
    const std::string opened = take(access(client, request.c_str()));
    if (opened == "(null)") return failure_of("access");
    if (decoded(member(opened, "plaintext_b64")) != kPlaintext) return "access: other plaintext";
    return "";
  };
}

std::string sign_and_verify(mervok_sdk_client* client) {
  const std::string sign = R"({"signing_key_b64":")" + encoded(kSeed) + R"(","content_b64":")" + encoded(kPlaintext) +
                           R"(","request":{"workload":{"application":"app"},"resource":{"kind":"doc"}}})";
  const std::string signed_result = take(mervok_sdk_sign_bytes_with_detached_signature(client, sign.c_str()));
  if (signed_result == "(null)") return failure_of("sign");
  const std::string verify = R"({"verifying_key_b64":")" + encoded(kPublicKey) + R"(","content_b64":")" +
                             encoded(kPlaintext) + R"(","artifact_bytes_b64":")" +
                             member(signed_result, "artifact_bytes_b64") + "\"}";
  if (take(mervok_sdk_verify_bytes_with_detached_signature(client, verify.c_str())) == "(null)") {
    return failure_of("verify");
  }
  return "";
}

const std::map<std::string, Call, std::less<>>& calls() {
  static const std::map<std::string, Call, std::less<>> kinds{
      {"https", whoami},
      {"envelope", round_trip(mervok_sdk_protect_bytes_with_envelope, mervok_sdk_access_bytes_with_envelope)},
      {"tdf", round_trip(mervok_sdk_protect_bytes_with_tdf, mervok_sdk_access_bytes_with_tdf)},
      {"signature", sign_and_verify},
  };
  return kinds;
}

// A time limit, as libcurl 7.88 can wait for ever on a read that OpenSSL failed for want of memory;
// ample for every call made with memory, on a busy machine too.
std::string options_of(const char* base_url) {
  return R"({"base_url":")" + std::string(base_url) + R"(","timeout_secs":20})";
}

mervok_sdk_client* new_client(const char* base_url) { return mervok_sdk_client_new(options_of(base_url).c_str()); }

int fail(const std::string& what) {
  std::printf("%s\n", what.c_str());
  return kFailed;
}

// Every later call of the kind works: twice on the same client, once on a new client and thread.
int later_calls_work(const Call& call, mervok_sdk_client* client, const char* base_url) {
  for (int i = 1; i <= 2; ++i) {
    if (std::string failed = call(client); !failed.empty()) {
      return fail("later call " + std::to_string(i) + ": " + failed);
    }
  }
  std::string failed;
  std::thread([&] {
    mervok_sdk_client* other = new_client(base_url);
    failed = other == nullptr ? failure_of("another client") : call(other);
    mervok_sdk_client_free(other);
  }).join();
  return failed.empty() ? kWorked : fail("another client's call on another thread: " + failed);
}

int first_call(std::string_view kind, long point) {
  const Call& call = calls().find(kind)->second;
  const char* base_url = std::getenv(kind == "https" ? kTlsVariable : kPlainVariable);
  mervok_sdk_client* client = new_client(base_url);
  if (client == nullptr) return fail(failure_of("client"));
  fail_after(point);
  std::string failed;
  try {
    failed = call(client);
  } catch (const std::bad_alloc&) {
    failed = "the test itself: out of memory";  // the point fell in this program's own code
  }
  if (!disarm()) return failed.empty() ? kUnreached : fail("with memory enough: " + failed);
  // An armed call works, or fails for want of memory: as out of memory, or
  // as whatever curl makes of it inside a first HTTP exchange.
  const std::string_view error = failed.empty() ? "" : std::string_view(failed).substr(failed.find(": ") + 2);
  const bool allowed = failed.empty() || error == "out of memory" || error.starts_with(kConnectionError);
  if (!allowed) return fail("the armed call: " + failed);
  return later_calls_work(call, client, base_url);
}

int first_creation(long point) {
  const char* base_url = std::getenv(kTlsVariable);
  const std::string options = options_of(base_url);
  fail_after(point);
  mervok_sdk_client* client = mervok_sdk_client_new(options.c_str());
  const bool fired = disarm();
  if (!fired) return client != nullptr ? kUnreached : fail(failure_of("with memory enough, the client"));
  if (client == nullptr && last_error() != kOutOfMemory) return fail(failure_of("the armed creation"));
  mervok_sdk_client_free(client);
  client = new_client(base_url);
  if (client == nullptr) {
    const std::string error = last_error();
    if (error.starts_with(kNotSetUp)) {
      std::printf("%s", error.c_str());
      return kNotSetUpVerdict;
    }
    return fail("the next creation: " + error);
  }
  for (const auto& [kind, call] : calls()) {
    if (std::string failed = call(client); !failed.empty()) return fail(kind + ": " + failed);
  }
  mervok_sdk_client_free(client);
  return kWorked;
}

int run_process(std::string_view kind, long point) {
  return kind == "creation" ? first_creation(point) : first_call(kind, point);
}

// ---- The test's side -----------------------------------------------------

struct Outcome {
  long point = 0;
  int status = 0;
  std::string said;
};

// Starts this program afresh for one injection point; its output is read through a pipe.
class Process {
 public:
  Process(const std::vector<std::string>& environment, long point) : point_(point) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    from_ = fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<std::string> texts = environment;
    texts.push_back(std::string(kPointVariable) + "=" + std::to_string(point));
    std::vector<char*> envp;
    for (std::string& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    char* argv[] = {self.data(), nullptr};
    if (::posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept
      : point_(other.point_), pid_(std::exchange(other.pid_, -1)), from_(std::exchange(other.from_, -1)) {}
  ~Process() {
    if (from_ >= 0) ::close(from_);
  }

  Outcome outcome() {
    Outcome result{.point = point_, .status = -1, .said = {}};
    if (pid_ < 0) return result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(from_, buffer, sizeof buffer)) != 0;) {
      if (n > 0) result.said.append(buffer, static_cast<std::size_t>(n));
      if (n < 0 && errno != EINTR) break;
    }
    ::waitpid(pid_, &result.status, 0);
    return result;
  }

 private:
  long point_;
  pid_t pid_ = -1;
  int from_ = -1;
};

struct Sweep {
  std::string kind;
  long stride;
  // Past this many strides the steps grow with the point (by 1/spread of it),
  // so that a long sweep tries its start, where OpenSSL is set up, closely.
  long spread = 0;

  long after(long point) const { return point + std::max(stride, spread > 0 ? point / spread : 0); }
};

// The sweep as chosen, or with MERVOK_TEST_FIRST_USE_STRIDE=n every n-th point (n = 1: all of them).
Sweep as_chosen(Sweep sweep) {
  if (const char* chosen = std::getenv("MERVOK_TEST_FIRST_USE_STRIDE")) {
    sweep.stride = std::max(1L, std::atol(chosen));
    sweep.spread = 0;
  }
  return sweep;
}

void PrintTo(const Sweep& sweep, std::ostream* out) { *out << sweep.kind << ", every " << sweep.stride; }

std::string name_of(const ::testing::TestParamInfo<Sweep>& info) { return info.param.kind; }

struct FirstOpenSslUse : ::testing::TestWithParam<Sweep> {
  static void SetUpTestSuite() {
    plain = std::make_unique<FakePlatform>();
    tls = std::make_unique<FakePlatform>(Tls{});
  }
  static void TearDownTestSuite() {
    plain.reset();
    tls.reset();
  }
  static inline std::unique_ptr<FakePlatform> plain;
  static inline std::unique_ptr<FakePlatform> tls;
};

// Runs the sweep's processes, as many at once as the machine has cores, until one finds its point unreached.
TEST_P(FirstOpenSslUse, LaterCallsWork) {
  const Sweep sweep = as_chosen(GetParam());
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  environment.push_back(std::string(kKindVariable) + "=" + sweep.kind);
  environment.push_back(std::string(kPlainVariable) + "=" + plain->base_url());
  environment.push_back(std::string(kTlsVariable) + "=" + tls->base_url());
  environment.push_back(std::string(kAuthorityVariable) + "=" + test_ca_certificate_pem());
  const long at_once = std::max(1L, static_cast<long>(std::thread::hardware_concurrency()));
  long tried = 0;
  std::string not_set_up;
  bool reached = true;
  // MERVOK_TEST_FIRST_USE_UNTIL=n ends a sweep at point n.
  const char* until = std::getenv("MERVOK_TEST_FIRST_USE_UNTIL");
  const long last = until != nullptr ? std::atol(until) : std::numeric_limits<long>::max();
  for (long point = 0; reached && point <= last;) {
    std::vector<Process> processes;
    for (long i = 0; i < at_once; ++i, point = sweep.after(point)) processes.emplace_back(environment, point);
    for (Process& process : processes) {
      const Outcome outcome = process.outcome();
      if (WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == kUnreached) {
        reached = false;
        continue;
      }
      ++tried;
      if (WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == kNotSetUpVerdict) {
        not_set_up += "\n  " + std::to_string(outcome.point) + ": " + outcome.said;
        continue;
      }
      EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == kWorked)
          << "allocation " << outcome.point << ": "
          << (WIFSIGNALED(outcome.status) ? "ended by signal " + std::to_string(WTERMSIG(outcome.status))
                                          : "exit " + std::to_string(WEXITSTATUS(outcome.status)))
          << "\n"
          << outcome.said;
    }
  }
  RecordProperty("points_tried", static_cast<int>(tried));
  std::printf("%s: %ld points tried, every %ld%s\n", sweep.kind.c_str(), tried, sweep.stride,
              sweep.spread > 0 ? " at first" : "");
  if (!not_set_up.empty()) {
    RecordProperty("not_set_up", not_set_up);
    std::printf("OpenSSL could not be set up after these failed allocations:%s\n", not_set_up.c_str());
  }
  EXPECT_GT(tried, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FirstOpenSslUse,
                         ::testing::Values(Sweep{"https", 16}, Sweep{"envelope", 8}, Sweep{"tdf", 8},
                                           Sweep{"signature", 4}, Sweep{"creation", 32, 40}),
                         name_of);

}  // namespace

int main(int argc, char** argv) {
  const char* kind = std::getenv(kKindVariable);
  const char* point = std::getenv(kPointVariable);
  if (kind != nullptr && point != nullptr) return run_process(kind, std::atol(point));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
