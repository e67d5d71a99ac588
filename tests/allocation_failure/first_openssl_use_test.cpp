// A process's first use of OpenSSL under a failing allocation. OpenSSL 3.0
// keeps some of its one-time set-ups failed for good when an allocation
// fails inside them (its random generator, SSL's ex-data index, the first
// fetch of an algorithm), so each injection point runs in a process of its
// own, started afresh from this program:
// - a first call of one kind, made with a client made first with memory, has
//   its n-th allocation fail; the same call made twice more with memory, and
//   once more by a new client on a new thread, must each work;
// - the first client's creation has its n-th allocation fail; it succeeds or
//   fails as out of memory, and a second creation with memory works (unless
//   OpenSSL left its default context unusable); each kind of call then works,
//   or fails saying which set-up OpenSSL keeps failed;
// - under OpenSSL's other conditions (its configuration, entropy refused, a
//   key type that the host's own first fetch lost), each call fails only where
//   it needs what OpenSSL cannot give, and never as out of memory.
// No process may end other than by returning its verdict. This program takes
// the place of the C allocator's entry points for the whole process, so it
// cannot run under the sanitizers; it trusts the fake platform's test
// authority, which the parent hands to each process, as the library's roots.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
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

// Entropy, refused while the test says so, as a sandbox can.
extern "C" __attribute__((visibility("default"))) int getentropy(void* buffer, std::size_t length);

namespace {

using namespace mervok::test;

constexpr std::string_view kOutOfMemory = "Connection error: out of memory while handling the call";
constexpr std::string_view kConnectionError = "Connection error: ";
const std::string kNotSetUp = "Connection error: OpenSSL could not be set up in this process";
const std::string kContextKept =
    kNotSetUp + ": its default library context failed, and OpenSSL keeps that failure until the process ends";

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
  // Only a default library context that OpenSSL left unusable refuses a client.
  const auto refused = [](std::string_view what) -> int {
    const std::string error = last_error();
    if (error == kContextKept) {
      std::printf("%.*s: %s", static_cast<int>(what.size()), what.data(), error.c_str());
      return kNotSetUpVerdict;
    }
    return fail(std::string(what) + ": " + error);
  };
  if (client == nullptr && last_error() != kOutOfMemory) return refused("the armed creation");
  mervok_sdk_client_free(client);
  client = new_client(base_url);
  if (client == nullptr) return refused("the next creation");
  // A call works, or fails naming the set-up that OpenSSL keeps failed: up
  // front, or after the TLS exchange that met an algorithm it left out.
  std::string not_set_up;
  for (const auto& [kind, call] : calls()) {
    std::string failed = call(client);
    if (failed.empty()) continue;
    if (!contains(failed, "OpenSSL could not be set up in this process: ")) return fail(kind + ": " + failed);
    not_set_up += kind + ": " + failed + "; ";
  }
  mervok_sdk_client_free(client);
  if (not_set_up.empty()) return kWorked;
  std::printf("%s", not_set_up.c_str());
  return kNotSetUpVerdict;
}

// ---- OpenSSL's conditions other than a shortage in the library's own work ----
//
// A process made with a condition (OpenSSL's configuration from OPENSSL_CONF,
// entropy refused, a key type that the host's own first fetch lost for want
// of memory) makes a client of each platform and one call of each kind, and
// says how each went, a line each: "<what>\t<error, or nothing>".

constexpr const char* kEntropyVariable = "MERVOK_FIRST_USE_ENTROPY";  // "once" or "never"
constexpr const char* kHostShortageVariable = "MERVOK_FIRST_USE_HOST_SHORTAGE";

std::atomic<bool> entropy_refused{false};

void say(std::string_view what, const std::string& error) {
  std::printf("%.*s\t%s\n", static_cast<int>(what.size()), what.data(), error.c_str());
}

// Whether the host's own first fetch, its allocation at `point` failing,
// came through but left out for good a key type that only TLS may meet.
enum class Dropped : int { Nothing = 0, Unneeded = 30, Unreached = kUnreached };

// The host's OpenSSL, set up and its providers loaded, before the fetch that runs short.
void host_uses_openssl() { EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr)); }

Dropped dropped_by_host(long point) {
  fail_after(point);
  EVP_KEYMGMT* fetched = EVP_KEYMGMT_fetch(nullptr, "EC", nullptr);
  if (!disarm()) return Dropped::Unreached;
  EVP_KEYMGMT_free(fetched);
  if (fetched == nullptr) return Dropped::Nothing;
  const auto missing = [](const char* key_type) {
    EVP_KEYMGMT* again = EVP_KEYMGMT_fetch(nullptr, key_type, nullptr);
    EVP_KEYMGMT_free(again);
    return again == nullptr;
  };
  for (const char* needed : {"ED25519", "X25519", "EC", "RSA", "HMAC"}) {
    if (missing(needed)) return Dropped::Nothing;
  }
  return missing("ED448") || missing("RSA-PSS") ? Dropped::Unneeded : Dropped::Nothing;
}

// The first point at which the host's first fetch drops such a key type,
// printed; each point is tried in a child forked before OpenSSL's first use.
int find_host_shortage() {
  host_uses_openssl();
  const long at_once = std::max(1L, static_cast<long>(std::thread::hardware_concurrency()));
  for (long point = 0;; point += at_once) {
    std::vector<pid_t> children;
    for (long i = 0; i < at_once; ++i) {
      const pid_t child = ::fork();
      if (child == 0) ::_exit(static_cast<int>(dropped_by_host(point + i)));
      children.push_back(child);
    }
    long found = -1;
    bool reached = true;
    for (long i = 0; i < at_once; ++i) {
      int status = 0;
      if (children[i] < 0 || ::waitpid(children[i], &status, 0) != children[i]) return kFailed;
      // OpenSSL itself may not survive some of these points: those are passed over.
      if (!WIFEXITED(status)) continue;
      const auto dropped = static_cast<Dropped>(WEXITSTATUS(status));
      if (dropped == Dropped::Unneeded && found < 0 && reached) found = point + i;
      if (dropped == Dropped::Unreached) reached = false;
    }
    if (found >= 0) {
      std::printf("%ld", found);
      return kWorked;
    }
    if (!reached) return kUnreached;
  }
}

int under_condition(long point) {
  if (std::getenv(kHostShortageVariable) != nullptr) {
    // The host's own first fetch of a key type, with one allocation failing.
    host_uses_openssl();
    if (dropped_by_host(point) != Dropped::Unneeded) return fail("no key type dropped at " + std::to_string(point));
  }
  const std::string_view entropy = std::getenv(kEntropyVariable) != nullptr ? std::getenv(kEntropyVariable) : "";
  entropy_refused = !entropy.empty();
  mervok_sdk_client* tls_client = new_client(std::getenv(kTlsVariable));
  say("creation", tls_client == nullptr ? last_error() : "");
  entropy_refused = entropy == "never";
  if (tls_client == nullptr) {
    tls_client = new_client(std::getenv(kTlsVariable));
    say("next creation", tls_client == nullptr ? last_error() : "");
  }
  mervok_sdk_client* plain_client = new_client(std::getenv(kPlainVariable));
  say("plain creation", plain_client == nullptr ? last_error() : "");
  if (plain_client != nullptr) {
    say("http", whoami(plain_client));
    for (const char* kind : {"envelope", "tdf", "signature"}) say(kind, calls().find(kind)->second(plain_client));
  }
  if (tls_client != nullptr) say("https", whoami(tls_client));
  mervok_sdk_client_free(plain_client);
  mervok_sdk_client_free(tls_client);
  return kWorked;
}

int run_process(std::string_view kind, long point) {
  if (kind == "host shortage") return find_host_shortage();
  if (kind == "condition") return under_condition(point);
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
  // MERVOK_TEST_FIRST_USE_FROM=n starts a sweep at point n, MERVOK_TEST_FIRST_USE_UNTIL=n ends it there.
  const char* from = std::getenv("MERVOK_TEST_FIRST_USE_FROM");
  const char* until = std::getenv("MERVOK_TEST_FIRST_USE_UNTIL");
  const long last = until != nullptr ? std::atol(until) : std::numeric_limits<long>::max();
  for (long point = from != nullptr ? std::atol(from) : 0; reached && point <= last;) {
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

// ---- The test's side of the conditions ------------------------------------

struct Condition {
  std::string name;
  std::string configuration;  // OpenSSL's configuration file, none where empty
  std::string entropy;        // refused "once" (through the first creation) or "never"
  bool host_shortage = false;
  // The calls that fail, as at 8c0a900, where OpenSSL's set-ups were left to the calls
  std::vector<std::string> failing = {};
};

void PrintTo(const Condition& condition, std::ostream* out) { *out << condition.name; }

std::string provider_only(std::string_view section) {
  return "openssl_conf = init\n[init]\nproviders = providers\n[providers]\n" + std::string(section) +
         " = chosen\n[chosen]\nactivate = 1\n";
}

const std::string kMissingModule =
    "openssl_conf = init\n[init]\nproviders = providers\n[providers]\nmissing = missing\n[missing]\n"
    "module = /nonexistent/mervok-missing-provider.so\nactivate = 1\n";
const std::string kFipsProperties =
    "openssl_conf = init\n[init]\nalg_section = algorithms\n[algorithms]\ndefault_properties = fips=yes\n";
// Where OpenSSL has no provider to offer what the library uses, only plain HTTP works.
const std::vector<std::string> kAllButPlain = {"envelope", "tdf", "signature", "https"};

// The lines a process said, by what each is about.
std::map<std::string, std::string, std::less<>> said_lines(const std::string& said) {
  std::map<std::string, std::string, std::less<>> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = said.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = said.substr(start, end - start);
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) lines[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return lines;
}

struct OpenSslConditions : ::testing::TestWithParam<Condition> {
  static void SetUpTestSuite() { FirstOpenSslUse::SetUpTestSuite(); }
  static void TearDownTestSuite() { FirstOpenSslUse::TearDownTestSuite(); }
};

// A process made under the condition creates its clients and makes each kind
// of call: each works where it worked before the library set OpenSSL up
// itself, and none is ever said to have run out of memory; the others fail
// naming OpenSSL, its reason and, where it is set, OPENSSL_CONF.
TEST_P(OpenSslConditions, CallsFailOnlyForWhatTheyNeed) {
  const Condition& condition = GetParam();
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("OPENSSL_CONF=")) environment.emplace_back(*entry);
  }
  long point = 0;
  if (condition.host_shortage) {
    std::vector<std::string> searching = environment;
    searching.push_back(std::string(kKindVariable) + "=host shortage");
    const Outcome found = Process(searching, 0).outcome();
    ASSERT_TRUE(WIFEXITED(found.status) && WEXITSTATUS(found.status) == kWorked)
        << "no allocation of the host's first fetch leaves out a key type alone: " << found.said;
    point = std::atol(found.said.c_str());
    environment.push_back(std::string(kHostShortageVariable) + "=1");
  }
  environment.push_back(std::string(kKindVariable) + "=condition");
  environment.push_back(std::string(kPlainVariable) + "=" + FirstOpenSslUse::plain->base_url());
  environment.push_back(std::string(kTlsVariable) + "=" + FirstOpenSslUse::tls->base_url());
  environment.push_back(std::string(kAuthorityVariable) + "=" + test_ca_certificate_pem());
  if (!condition.entropy.empty()) environment.push_back(std::string(kEntropyVariable) + "=" + condition.entropy);
  // A folder of the test's own, as the path goes into the texts.
  char folder[] = "/tmp/mervok-openssl-conf-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/openssl.cnf";
  if (!condition.configuration.empty()) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(condition.configuration.c_str(), file);
    std::fclose(file);
    environment.push_back("OPENSSL_CONF=" + path);
  }
  const Outcome outcome = Process(environment, point).outcome();
  ::unlink(path.c_str());
  ::rmdir(folder);
  ASSERT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == kWorked) << outcome.said;

  const auto lines = said_lines(outcome.said);
  for (const char* what : {"creation", "plain creation", "http", "envelope", "tdf", "signature", "https"}) {
    SCOPED_TRACE(what);
    const auto line = lines.find(what);
    ASSERT_NE(line, lines.end()) << outcome.said;
    const std::string& error = line->second;
    EXPECT_FALSE(contains(error, "out of memory")) << error;
    if (std::find(condition.failing.begin(), condition.failing.end(), what) == condition.failing.end()) {
      EXPECT_EQ(error, "");
      continue;
    }
    EXPECT_TRUE(contains(error, "Connection error: OpenSSL could not be set up in this process: ")) << error;
    EXPECT_FALSE(contains(error, "keeps that failure")) << error;
    EXPECT_EQ(contains(error, " (OPENSSL_CONF is \"" + path + "\")"), !condition.configuration.empty()) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OpenSslConditions,
    ::testing::Values(Condition{"default", "", "", false},
                      Condition{"base_provider_only", provider_only("base"), "", false, kAllButPlain},
                      Condition{"null_provider_only", provider_only("null"), "", false, kAllButPlain},
                      Condition{"fips_properties_without_fips", kFipsProperties, "", false, kAllButPlain},
                      Condition{"missing_module", kMissingModule, "", false, kAllButPlain},
                      Condition{"missing_module_diagnosed", "config_diagnostics = 1\n" + kMissingModule, "", false,
                                kAllButPlain},
                      Condition{"entropy_refused_once", "", "once", false},
                      Condition{"entropy_refused_for_good", "", "never", false, {"https"}},
                      Condition{"key_type_lost_by_the_host", "", "", true}),
    [](const ::testing::TestParamInfo<Condition>& info) { return info.param.name; });

}  // namespace

extern "C" int getentropy(void* buffer, std::size_t length) {
  using GetEntropy = int (*)(void*, std::size_t);
  static const auto real_getentropy = reinterpret_cast<GetEntropy>(::dlsym(RTLD_NEXT, "getentropy"));
  if (entropy_refused) {
    errno = EPERM;
    return -1;
  }
  return real_getentropy(buffer, length);
}

int main(int argc, char** argv) {
  const char* kind = std::getenv(kKindVariable);
  const char* point = std::getenv(kPointVariable);
  if (kind != nullptr && point != nullptr) return run_process(kind, std::atol(point));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
