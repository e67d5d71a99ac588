#include "platform/client/openssl_setup.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "platform/client/tls_context.h"
#include "platform/client/trusted_roots.h"
#include "support/fork_gate.h"
#include "support/out_of_memory.h"
#include "support/quoted_text.h"

namespace mervok::platform {

namespace {

constexpr unsigned kEveryNeed = kNeedsTls | kNeedsSha256 | kNeedsAesGcm | kNeedsEd25519;
constexpr unsigned kEverySetUp = ~0U;  // those that no call needs too

// Nothing when a set-up is done, else why not; running out of memory is thrown.
using Outcome = std::optional<std::string>;

Outcome unless(bool done) {
  if (done) return std::nullopt;
  support::OpenSslFailure failure = support::take_openssl_failure();
  if (failure.ran_out_of_memory) support::throw_out_of_memory();
  return std::move(failure.reason);
}

template <auto Fetch, auto Free>
bool fetches(const char* name, const char* properties) {
  auto* fetched = Fetch(nullptr, name, properties);
  const bool found = fetched != nullptr;
  Free(fetched);
  return found;
}

// A kind of set-up: its name and how it is made, for one algorithm (by name)
// or, where the kind is one set-up, alone (the name is null).
struct Kind {
  const char* name;
  Outcome (*make)(const char* algorithm);
};

template <bool (*Fetches)(const char*, const char*)>
Outcome fetched(const char* algorithm) {
  return unless(Fetches(algorithm, nullptr));
}

Outcome public_key_decoder(const char* algorithm) {
  return unless(fetches<OSSL_DECODER_fetch, OSSL_DECODER_free>(algorithm, "input=der,structure=SubjectPublicKeyInfo"));
}

Outcome tls_context(const char*) {
  struct ContextFree {
    void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
  };
  const std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_client_method()));
  return unless(context && configure_tls_context(context.get()));
}

constexpr Kind kInitialisation{"its initialisation", [](const char*) {
                                 // As curl does, so that OpenSSL's configuration file is read first.
                                 return unless(OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1);
                               }};
constexpr Kind kDefaultContext{"its default library context",
                               [](const char*) { return unless(OSSL_LIB_CTX_get0_global_default() != nullptr); }};
// Made and seeded without drawing a byte, so that what a call draws stays its own.
constexpr Kind kRandom{"its random generator", [](const char*) {
                         return unless(RAND_get0_primary(nullptr) != nullptr && RAND_get0_public(nullptr) != nullptr);
                       }};
constexpr Kind kPrivateRandom{"its private random generator",
                              [](const char*) { return unless(RAND_get0_private(nullptr) != nullptr); }};
constexpr Kind kExDataIndex{"SSL's ex-data index",
                            [](const char*) { return unless(SSL_get_ex_data_X509_STORE_CTX_idx() >= 0); }};
constexpr Kind kCipher{"cipher", fetched<fetches<EVP_CIPHER_fetch, EVP_CIPHER_free>>};
constexpr Kind kDigest{"digest", fetched<fetches<EVP_MD_fetch, EVP_MD_free>>};
Outcome digest_names(const char*);
constexpr Kind kDigestNames{"its table of digest names", digest_names};
constexpr Kind kKeyType{"key type", fetched<fetches<EVP_KEYMGMT_fetch, EVP_KEYMGMT_free>>};
constexpr Kind kKeyExchange{"key exchange", fetched<fetches<EVP_KEYEXCH_fetch, EVP_KEYEXCH_free>>};
constexpr Kind kSignature{"signature", fetched<fetches<EVP_SIGNATURE_fetch, EVP_SIGNATURE_free>>};
constexpr Kind kKeyDerivation{"key derivation", fetched<fetches<EVP_KDF_fetch, EVP_KDF_free>>};
constexpr Kind kMac{"MAC", fetched<fetches<EVP_MAC_fetch, EVP_MAC_free>>};
constexpr Kind kDecoder{"decoder", public_key_decoder};
constexpr Kind kRoots{"reading the built-in root certificates", [](const char*) { return build_trusted_root_store(); }};
constexpr Kind kTlsContext{"a TLS context", tls_context};

struct SetUp {
  const Kind* kind;
  const char* algorithm;
  // The calls that fail while it does; an algorithm needed by none is one
  // that TLS may negotiate, which a connection that needs it finds missing.
  unsigned needed_by;
};

// In order: OpenSSL itself; what the library fetches itself (AES-256-GCM,
// SHA256, Ed25519), and what a TLS connection with its configuration may
// negotiate: the ciphers and their hashes, the key exchanges of its groups,
// the servers' signature schemes and certificate hashes, the key schedules of
// TLS 1.2 and 1.3, and the HMAC of the handshake's end and of a resumed
// session's binder; the decoders of the public keys that certificates hold;
// the digests' names, the roots, and a context made as each connection makes
// one.
constexpr SetUp kSetUps[] = {
    {&kInitialisation, nullptr, kEveryNeed},
    {&kDefaultContext, nullptr, kEveryNeed},
    {&kRandom, nullptr, kNeedsTls},
    {&kPrivateRandom, nullptr, kNeedsTls},
    {&kExDataIndex, nullptr, kNeedsTls},
    {&kCipher, "AES-256-GCM", kNeedsAesGcm},
    {&kCipher, "AES-128-GCM", 0},
    {&kCipher, "ChaCha20-Poly1305", 0},
    {&kDigest, "SHA256", kNeedsSha256},
    {&kDigest, "SHA384", 0},
    {&kDigest, "SHA512", 0},
    {&kDigest, "SHA224", 0},
    {&kDigest, "SHA1", 0},
    {&kKeyType, "ED25519", kNeedsEd25519},
    {&kKeyType, "ED448", 0},
    {&kKeyType, "X25519", 0},
    {&kKeyType, "EC", 0},
    {&kKeyType, "RSA", 0},
    {&kKeyType, "RSA-PSS", 0},
    {&kKeyType, "HMAC", 0},
    {&kKeyExchange, "X25519", 0},
    {&kKeyExchange, "ECDH", 0},
    {&kSignature, "ED25519", kNeedsEd25519},
    {&kSignature, "ED448", 0},
    {&kSignature, "ECDSA", 0},
    {&kSignature, "RSA", 0},
    {&kSignature, "HMAC", 0},
    {&kKeyDerivation, "TLS13-KDF", 0},
    {&kKeyDerivation, "TLS1-PRF", 0},
    {&kMac, "HMAC", 0},
    {&kDecoder, "DER", 0},
    {&kDecoder, "EC", 0},
    {&kDecoder, "RSA", 0},
    {&kDecoder, "RSA-PSS", 0},
    {&kDecoder, "ED25519", 0},
    {&kDecoder, "ED448", 0},
    {&kDigestNames, nullptr, kNeedsTls},
    {&kRoots, nullptr, kNeedsTls},
    {&kTlsContext, nullptr, kNeedsTls},
};
constexpr std::size_t kCount = std::size(kSetUps);

// Certificates find their signatures' digests by name, in a table that
// OpenSSL fills once, leaving out for good what found no memory.
Outcome digest_names(const char*) {
  for (const SetUp& set_up : kSetUps) {
    if (set_up.kind == &kDigest && EVP_get_digestbyname(set_up.algorithm) == nullptr) return unless(false);
  }
  return std::nullopt;
}

std::string what_of(const SetUp& set_up) {
  if (set_up.algorithm == nullptr) return set_up.kind->name;
  return std::string("the ") + set_up.kind->name + " " + set_up.algorithm;
}

struct Progress {
  bool done = false;
  bool ran_out = false;  // an earlier try ran out of memory
};

// Taken only inside OpenSSL work, which a fork waits for, so no child finds it held.
std::mutex set_up_mutex;
std::array<Progress, kCount> progress;            // guarded by set_up_mutex
std::atomic<unsigned> missing_needs{kEveryNeed};  // of the set-ups not done
std::atomic<bool> all_done{false};

// A default context whose set-up failed is left zeroed, and any use of it
// then crashes: nothing may be tried past it.
constexpr std::size_t kContext = 1;
static_assert(kSetUps[kContext].kind == &kDefaultContext);
bool context_unusable() { return !progress[kContext].done; }

bool tls_set_up_before(std::size_t end) {
  for (std::size_t i = 0; i < end; ++i) {
    if ((kSetUps[i].needed_by & kNeedsTls) != 0 && !progress[i].done) return false;
  }
  return true;
}

std::string failure_text(const SetUp& set_up, bool kept, const std::string& reason) {
  std::string text = "OpenSSL could not be set up in this process: " + what_of(set_up) + " failed";
  if (kept) return text + ", and OpenSSL keeps that failure until the process ends";
  text += ": " + (reason.empty() ? std::string("OpenSSL gave no reason") : reason);
  if (const char* configuration = secure_getenv("OPENSSL_CONF"); configuration != nullptr && *configuration != '\0') {
    text += " (OPENSSL_CONF is " + support::quoted(configuration) + ")";
  }
  return text;
}

Outcome attempt(const SetUp& set_up, Progress& state) {
  ERR_clear_error();
  try {
    return set_up.kind->make(set_up.algorithm);
  } catch (const std::bad_alloc&) {
    state.ran_out = true;
    throw;
  }
}

// Tries the set-ups not done whose calls `needs` names, in order, as far as
// OpenSSL can go: why the first of them that fails does. Under set_up_mutex.
std::optional<std::string> try_set_ups(unsigned needs) {
  std::optional<std::string> first_failure;
  for (std::size_t i = 0; i < kCount; ++i) {
    const SetUp& set_up = kSetUps[i];
    Progress& state = progress[i];
    if (state.done || (needs != kEverySetUp && (set_up.needed_by & needs) == 0)) continue;
    // OpenSSL calls any failure to make a TLS context a lack of memory (one
    // for want of entropy too): one is made only of set-ups that are done.
    if (set_up.kind == &kTlsContext && !tls_set_up_before(i)) continue;
    Outcome failed = attempt(set_up, state);
    // A try that ran out of memory before, and fails now without running out,
    // shows what OpenSSL kept. So does a second silent failure: OpenSSL gives
    // a reason for every failure but an allocation it did not report and a
    // set-up it keeps failed.
    bool kept = failed && state.ran_out;
    if (failed && failed->empty()) {
      failed = attempt(set_up, state);
      kept = kept || (failed && failed->empty());
    }
    state.done = !failed;
    if (failed && !first_failure) first_failure = failure_text(set_up, kept, *failed);
    if (i >= kContext && context_unusable()) break;
  }
  unsigned missing = 0;
  bool done = true;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (progress[i].done) continue;
    missing |= context_unusable() ? kEveryNeed : kSetUps[i].needed_by;
    done = false;
  }
  missing_needs.store(missing, std::memory_order_release);
  all_done.store(done, std::memory_order_release);
  return first_failure;
}

}  // namespace

std::optional<std::string> set_up_openssl() {
  if (all_done.load(std::memory_order_acquire)) return std::nullopt;
  const support::OpenSslWork work;
  const std::lock_guard lock(set_up_mutex);
  if (all_done.load(std::memory_order_relaxed)) return std::nullopt;
  std::optional<std::string> failed = try_set_ups(kEverySetUp);
  if (!context_unusable()) return std::nullopt;
  return failed;
}

std::optional<std::string> openssl_unavailable(unsigned needs) {
  if ((missing_needs.load(std::memory_order_acquire) & needs) == 0) return std::nullopt;
  const support::OpenSslWork work;
  const std::lock_guard lock(set_up_mutex);
  return try_set_ups(needs);
}

}  // namespace mervok::platform
