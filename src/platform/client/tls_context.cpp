#include "platform/client/tls_context.h"

#include "platform/client/trusted_roots.h"

namespace mervok::platform {

namespace {

constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Ciphers = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";

}  // namespace

// The ciphers and groups are set on the context, not as curl options: curl
// copies its text options into each cached TLS session, and a copy that runs
// out of memory leaves a freed pointer in the shared session cache (libcurl 7.88).
bool configure_tls_context(SSL_CTX* context) {
  if (SSL_CTX_set_cipher_list(context, kTls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(context, kTls13Ciphers) != 1 ||
      SSL_CTX_set1_groups_list(context, kGroups) != 1) {
    return false;
  }
  X509_STORE* roots = trusted_root_store();
  if (roots == nullptr) return false;
  SSL_CTX_set1_cert_store(context, roots);
  SSL_CTX_set_keylog_callback(context, nullptr);
  return true;
}

}  // namespace mervok::platform
