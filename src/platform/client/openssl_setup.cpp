#include "platform/client/openssl_setup.h"

#include <openssl/core_dispatch.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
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
// The algorithms that only TLS may negotiate: a call needs none of them
// before its connection does.
constexpr unsigned kNegotiable = 1U << 31;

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
  int operation = 0;  // for an algorithm: what providers offer it as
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
constexpr Kind kCipher{"cipher", fetched<fetches<EVP_CIPHER_fetch, EVP_CIPHER_free>>, OSSL_OP_CIPHER};
constexpr Kind kDigest{"digest", fetched<fetches<EVP_MD_fetch, EVP_MD_free>>, OSSL_OP_DIGEST};
Outcome digest_names(const char*);
constexpr Kind kDigestNames{"its table of digest names", digest_names};
constexpr Kind kKeyType{"key type", fetched<fetches<EVP_KEYMGMT_fetch, EVP_KEYMGMT_free>>, OSSL_OP_KEYMGMT};
constexpr Kind kKeyExchange{"key exchange", fetched<fetches<EVP_KEYEXCH_fetch, EVP_KEYEXCH_free>>, OSSL_OP_KEYEXCH};
constexpr Kind kSignature{"signature", fetched<fetches<EVP_SIGNATURE_fetch, EVP_SIGNATURE_free>>, OSSL_OP_SIGNATURE};
constexpr Kind kKeyDerivation{"key derivation", fetched<fetches<EVP_KDF_fetch, EVP_KDF_free>>, OSSL_OP_KDF};
constexpr Kind kMac{"MAC", fetched<fetches<EVP_MAC_fetch, EVP_MAC_free>>, OSSL_OP_MAC};
constexpr Kind kDecoder{"decoder", public_key_decoder, OSSL_OP_DECODER};
constexpr Kind kRoots{"reading the built-in root certificates", [](const char*) { return build_trusted_root_store(); }};
constexpr Kind kTlsContext{"a TLS context", tls_context};

struct SetUp {
  const Kind* kind;
  const char* algorithm;
  // The calls that fail while it does; an algorithm needed by none is one
  // that TLS may negotiate, which a connection that needs it finds missing.
  unsigned needed_by;
};

// In order: OpenSSL itself; what the library uses itself (AES-256-GCM,
// SHA256, which TLS cannot do without either, Ed25519 and the SHA512 inside
// it), and what a TLS connection with its configuration may negotiate: the
// ciphers and their hashes, the key exchanges of its groups, the servers'
// signature schemes and certificate hashes, the key schedules of TLS 1.2 and
// 1.3, and the HMAC of the handshake's end and of a resumed session's binder;
// the decoders of the public keys that certificates hold; the digests' names,
// the roots, and a context made as each connection makes one.
constexpr SetUp kSetUps[] = {
    {&kInitialisation, nullptr, kEveryNeed},
    {&kDefaultContext, nullptr, kEveryNeed},
    {&kRandom, nullptr, kNeedsTls},
    {&kPrivateRandom, nullptr, kNeedsTls},
    {&kExDataIndex, nullptr, kNeedsTls},
    {&kCipher, "AES-256-GCM", kNeedsAesGcm},
    {&kCipher, "AES-128-GCM", 0},
    {&kCipher, "ChaCha20-Poly1305", 0},
    {&kDigest, "SHA256", kNeedsSha256 | kNeedsTls},
    {&kDigest, "SHA384", 0},
    {&kDigest, "SHA512", kNeedsEd25519},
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

unsigned needs_of(const SetUp& set_up) { return set_up.needed_by != 0 ? set_up.needed_by : kNegotiable; }

bool names_include(std::string_view names, std::string_view name) {
  while (!names.empty()) {
    const std::size_t end = names.find(':');
    const std::string_view one = names.substr(0, end);
    if (one.size() == name.size() && OPENSSL_strncasecmp(one.data(), name.data(), name.size()) == 0) return true;
    if (end == std::string_view::npos) break;
    names.remove_prefix(end + 1);
  }
  return false;
}

struct Offer {
  const SetUp& set_up;
  bool fips_only;
  bool offered = false;
};

int look_for(OSSL_PROVIDER* provider, void* argument) {
  Offer& offer = *static_cast<Offer*>(argument);
  const int operation = offer.set_up.kind->operation;
  int no_cache = 0;
  const OSSL_ALGORITHM* table = OSSL_PROVIDER_query_operation(provider, operation, &no_cache);
  for (const OSSL_ALGORITHM* entry = table; entry != nullptr && entry->algorithm_names != nullptr; ++entry) {
    const std::string_view properties = entry->property_definition != nullptr ? entry->property_definition : "";
    if (names_include(entry->algorithm_names, offer.set_up.algorithm) &&
        (!offer.fips_only || properties.find("fips=yes") != std::string_view::npos)) {
      offer.offered = true;
    }
  }
  OSSL_PROVIDER_unquery_operation(provider, operation, table);
  return 1;
}

// Whether a provider of the process offers an algorithm that cannot be
// fetched (with "fips=yes" where the process asks for it): one that OpenSSL
// left out for good then, rather than one its configuration leaves out.
bool offered(const SetUp& set_up) {
  if (set_up.kind->operation == 0) return false;
  Offer offer{.set_up = set_up, .fips_only = EVP_default_properties_is_fips_enabled(nullptr) == 1};
  OSSL_PROVIDER_do_all(nullptr, &look_for, &offer);
  ERR_clear_error();
  return offer.offered;
}

std::string what_of(const SetUp& set_up) {
  if (set_up.algorithm == nullptr) return set_up.kind->name;
  return std::string("the ") + set_up.kind->name + " " + set_up.algorithm;
}

struct Progress {
  bool done = false;
  // An earlier try of its kind ran out of memory: the first fetch of a kind
  // loads every algorithm of that kind, and leaves out for good any that
  // found no memory.
  bool ran_out = false;
  bool failed_before = false;
  bool kept = false;   // OpenSSL keeps it failed
  std::string reason;  // of the last failed try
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

Outcome attempt(const SetUp& set_up) {
  ERR_clear_error();
  try {
    return set_up.kind->make(set_up.algorithm);
  } catch (const std::bad_alloc&) {
    for (std::size_t i = 0; i < kCount; ++i) progress[i].ran_out |= kSetUps[i].kind == set_up.kind;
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
    if (state.done || (needs_of(set_up) & needs) == 0) continue;
    // OpenSSL calls any failure to make a TLS context a lack of memory (one
    // for want of entropy too): one is made only of set-ups that are done.
    if (set_up.kind == &kTlsContext && !tls_set_up_before(i)) continue;
    Outcome failed = attempt(set_up);
    // OpenSSL gives a reason for every failure but an allocation it did not
    // report and a set-up it keeps failed: a second try tells them apart.
    bool silent = failed && failed->empty();
    if (silent) {
      failed = attempt(set_up);
      silent = failed && failed->empty();
    }
    state.done = !failed;
    if (!failed) continue;
    // What a later try shows OpenSSL kept: a set-up that ran out of memory
    // before, one that fails without a reason, and an algorithm that a
    // provider offers but that cannot be fetched again.
    state.kept = state.ran_out || silent || (state.failed_before && offered(set_up));
    state.failed_before = true;
    state.reason = std::move(*failed);
    if (!first_failure && (set_up.needed_by & needs) != 0)
      first_failure = failure_text(set_up, state.kept, state.reason);
    if (i >= kContext && context_unusable()) break;
  }
  unsigned missing = 0;
  bool done = true;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (progress[i].done) continue;
    missing |= context_unusable() ? kEveryNeed : needs_of(kSetUps[i]);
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

std::optional<std::string> openssl_left_out_for_tls() {
  if (all_done.load(std::memory_order_acquire)) return std::nullopt;
  const support::OpenSslWork work;
  const std::lock_guard lock(set_up_mutex);
  static_cast<void>(try_set_ups(kEverySetUp));
  for (std::size_t i = 0; i < kCount; ++i) {
    if (kSetUps[i].algorithm != nullptr && !progress[i].done && progress[i].kept) {
      return failure_text(kSetUps[i], true, progress[i].reason);
    }
  }
  return std::nullopt;
}

std::optional<std::string> openssl_unavailable(unsigned needs) {
  if ((missing_needs.load(std::memory_order_acquire) & needs) == 0) return std::nullopt;
  const support::OpenSslWork work;
  const std::lock_guard lock(set_up_mutex);
  return try_set_ups(needs);
}

}  // namespace mervok::platform
