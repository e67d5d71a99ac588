#include "platform/client/openssl_setup.h"

#include <openssl/core_dispatch.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include "platform/client/tls_context.h"
#include "platform/client/trusted_roots.h"
#include "support/fork_gate.h"
#include "support/out_of_memory.h"

namespace mervok::platform {

namespace {

template <auto Fetch, auto Free>
bool loads(const char* name, const char* properties) {
  auto* fetched = Fetch(nullptr, name, properties);
  Free(fetched);
  return fetched != nullptr;
}

struct Algorithm {
  int operation;
  const char* kind;
  const char* name;
  bool (*loads)(const char*, const char*);
  const char* properties = nullptr;
};

constexpr auto cipher = loads<EVP_CIPHER_fetch, EVP_CIPHER_free>;
constexpr auto digest = loads<EVP_MD_fetch, EVP_MD_free>;
constexpr auto key_type = loads<EVP_KEYMGMT_fetch, EVP_KEYMGMT_free>;
constexpr auto key_exchange = loads<EVP_KEYEXCH_fetch, EVP_KEYEXCH_free>;
constexpr auto signature = loads<EVP_SIGNATURE_fetch, EVP_SIGNATURE_free>;
constexpr auto kdf = loads<EVP_KDF_fetch, EVP_KDF_free>;
constexpr auto mac = loads<EVP_MAC_fetch, EVP_MAC_free>;
constexpr auto decoder = loads<OSSL_DECODER_fetch, OSSL_DECODER_free>;
constexpr const char* kPublicKeyInfo = "input=der,structure=SubjectPublicKeyInfo";

// What the library fetches itself (AES-256-GCM, SHA256, Ed25519), and what a
// TLS connection with its configuration may negotiate: the ciphers and their
// hashes, the key exchanges of its groups, the servers' signature schemes and
// certificate hashes, the key schedules of TLS 1.2 and 1.3, and the HMAC of
// the handshake's end and of a resumed session's binder; and the decoders of
// the public keys that certificates hold.
constexpr Algorithm kAlgorithms[] = {
    {OSSL_OP_CIPHER, "cipher", "AES-256-GCM", cipher},
    {OSSL_OP_CIPHER, "cipher", "AES-128-GCM", cipher},
    {OSSL_OP_CIPHER, "cipher", "ChaCha20-Poly1305", cipher},
    {OSSL_OP_DIGEST, "digest", "SHA256", digest},
    {OSSL_OP_DIGEST, "digest", "SHA384", digest},
    {OSSL_OP_DIGEST, "digest", "SHA512", digest},
    {OSSL_OP_DIGEST, "digest", "SHA224", digest},
    {OSSL_OP_DIGEST, "digest", "SHA1", digest},
    {OSSL_OP_KEYMGMT, "key type", "ED25519", key_type},
    {OSSL_OP_KEYMGMT, "key type", "ED448", key_type},
    {OSSL_OP_KEYMGMT, "key type", "X25519", key_type},
    {OSSL_OP_KEYMGMT, "key type", "EC", key_type},
    {OSSL_OP_KEYMGMT, "key type", "RSA", key_type},
    {OSSL_OP_KEYMGMT, "key type", "RSA-PSS", key_type},
    {OSSL_OP_KEYMGMT, "key type", "HMAC", key_type},
    {OSSL_OP_KEYEXCH, "key exchange", "X25519", key_exchange},
    {OSSL_OP_KEYEXCH, "key exchange", "ECDH", key_exchange},
    {OSSL_OP_SIGNATURE, "signature", "ED25519", signature},
    {OSSL_OP_SIGNATURE, "signature", "ED448", signature},
    {OSSL_OP_SIGNATURE, "signature", "ECDSA", signature},
    {OSSL_OP_SIGNATURE, "signature", "RSA", signature},
    {OSSL_OP_SIGNATURE, "signature", "HMAC", signature},
    {OSSL_OP_KDF, "key derivation", "TLS13-KDF", kdf},
    {OSSL_OP_KDF, "key derivation", "TLS1-PRF", kdf},
    {OSSL_OP_MAC, "MAC", "HMAC", mac},
    {OSSL_OP_DECODER, "decoder", "DER", decoder, kPublicKeyInfo},
    {OSSL_OP_DECODER, "decoder", "EC", decoder, kPublicKeyInfo},
    {OSSL_OP_DECODER, "decoder", "RSA", decoder, kPublicKeyInfo},
    {OSSL_OP_DECODER, "decoder", "RSA-PSS", decoder, kPublicKeyInfo},
    {OSSL_OP_DECODER, "decoder", "ED25519", decoder, kPublicKeyInfo},
    {OSSL_OP_DECODER, "decoder", "ED448", decoder, kPublicKeyInfo},
};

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

// Whether a provider of the process offers the algorithm at all (with the
// "fips=yes" property where the process asks for it): what OpenSSL's
// configuration leaves out is not a failure of its set-up.
struct Offer {
  const Algorithm& algorithm;
  bool fips_only;
  int providers = 0;
  bool offered = false;
};

int look_for(OSSL_PROVIDER* provider, void* argument) {
  Offer& offer = *static_cast<Offer*>(argument);
  ++offer.providers;
  int no_cache = 0;
  const OSSL_ALGORITHM* table = OSSL_PROVIDER_query_operation(provider, offer.algorithm.operation, &no_cache);
  for (const OSSL_ALGORITHM* entry = table; entry != nullptr && entry->algorithm_names != nullptr; ++entry) {
    const std::string_view properties = entry->property_definition != nullptr ? entry->property_definition : "";
    if (names_include(entry->algorithm_names, offer.algorithm.name) &&
        (!offer.fips_only || properties.find("fips=yes") != std::string_view::npos)) {
      offer.offered = true;
    }
  }
  OSSL_PROVIDER_unquery_operation(provider, offer.algorithm.operation, table);
  return 1;
}

std::string what_of(const Algorithm& algorithm) { return std::string("the ") + algorithm.kind + " " + algorithm.name; }

// The first set-up that fails, named.
std::optional<std::string> first_failure() {
  // As curl does, so that OpenSSL's configuration file is read first.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) return "its initialisation";
  // A default context whose set-up failed is left zeroed, and any use of it
  // then crashes: nothing more may be tried.
  if (OSSL_LIB_CTX_get0_global_default() == nullptr) return "its default library context";
  // Made and seeded without drawing a byte, so that what a call draws stays its own.
  if (RAND_get0_primary(nullptr) == nullptr || RAND_get0_public(nullptr) == nullptr) return "its random generator";
  if (RAND_get0_private(nullptr) == nullptr) return "its private random generator";
  if (SSL_get_ex_data_X509_STORE_CTX_idx() < 0) return "SSL's ex-data index";
  const bool fips_only = EVP_default_properties_is_fips_enabled(nullptr) == 1;
  for (const Algorithm& algorithm : kAlgorithms) {
    Offer offer{.algorithm = algorithm, .fips_only = fips_only};
    if (OSSL_PROVIDER_do_all(nullptr, &look_for, &offer) != 1 || offer.providers == 0) return "its providers";
    if (offer.offered && !algorithm.loads(algorithm.name, algorithm.properties)) return what_of(algorithm);
  }
  // Certificates find their signatures' digests by name in a table that
  // OpenSSL fills once, leaving out for good what found no memory.
  for (const char* name : {"SHA1", "SHA224", "SHA256", "SHA384", "SHA512"}) {
    if (EVP_get_digestbyname(name) == nullptr) return std::string("the digest name ") + name;
  }
  try {
    trusted_root_store();
  } catch (const std::bad_alloc&) {
    return "reading the built-in root certificates";
  }
  struct ContextFree {
    void operator()(SSL_CTX* context) const noexcept { SSL_CTX_free(context); }
  };
  const std::unique_ptr<SSL_CTX, ContextFree> context(SSL_CTX_new(TLS_client_method()));
  if (!context || !configure_tls_context(context.get())) return "a TLS context";
  return std::nullopt;
}

// Taken only inside OpenSSL work, which a fork waits for, so no child finds it held.
std::mutex set_up_mutex;
std::atomic<bool> set_up{false};
bool failed_before = false;  // guarded by set_up_mutex

}  // namespace

std::optional<std::string> set_up_openssl() {
  if (set_up.load(std::memory_order_acquire)) return std::nullopt;
  const support::OpenSslWork work;
  const std::lock_guard lock(set_up_mutex);
  if (set_up.load(std::memory_order_relaxed)) return std::nullopt;
  ERR_clear_error();
  const std::optional<std::string> failed = first_failure();
  if (!failed) {
    set_up.store(true, std::memory_order_release);
    return std::nullopt;
  }
  // The first failure in a process is taken for what it most likely is; a
  // repeated one that ran out of nothing is kept by OpenSSL.
  const bool ran_out = support::openssl_ran_out_of_memory();
  if (!std::exchange(failed_before, true) || ran_out) support::throw_out_of_memory();
  return "OpenSSL could not be set up in this process: " + *failed +
         " failed, and OpenSSL keeps that failure until the process ends";
}

}  // namespace mervok::platform
