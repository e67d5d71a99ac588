/*
 * Sets up an OpenSSL server context and runs the handshake on each accepted socket. The
 * constructor fixes the protocol range, installs a freshly issued test-authority certificate and
 * key, and registers a ClientHello callback and HTTP/1.1 ALPN selection. accept attaches the
 * caller's ConnectionInfo as app data only while SSL_accept runs, so on_client_hello can record
 * offered ciphers and groups, then records the negotiated version, cipher and reuse. Setup
 * failures abort; handshake failures return null.
 */
#include "fakes/tls_server.h"

#include <openssl/err.h>
#include <openssl/tls1.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "fakes/test_certificate_authority.h"

namespace mervok::test {
namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fake platform TLS: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

int protocol_version(TlsVersion version) { return version == TlsVersion::tls1_2 ? TLS1_2_VERSION : TLS1_3_VERSION; }

// Unknown codes become hex. Bytes 0xAB and 0xCD give 0xABCD, and its six characters plus the
// terminator fit the 8-byte buffer.
std::string cipher_name(SSL* ssl, const unsigned char* code) {
  const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, code);
  if (cipher != nullptr) return SSL_CIPHER_standard_name(cipher);
  std::array<char, 8> hex{};
  std::snprintf(hex.data(), hex.size(), "0x%02X%02X", code[0], code[1]);
  return hex.data();
}

// The extension body starts with a two-byte list length, skipped by starting at 2; each group is
// then a big-endian 16-bit code. A missing extension, or one shorter than two bytes, gives an
// empty list.
std::vector<std::uint16_t> offered_groups(SSL* ssl) {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  std::vector<std::uint16_t> groups;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &data, &size) != 1 || size < 2) return groups;
  for (std::size_t i = 2; i + 1 < size; i += 2) {
    groups.push_back(static_cast<std::uint16_t>((data[i] << 8) | data[i + 1]));
  }
  return groups;
}

// Notes what the client offers before any choice is made.
int on_client_hello(SSL* ssl, int* /*alert*/, void* /*arg*/) {
  // Without attached info nothing is recorded and the handshake goes on.
  auto* info = static_cast<ConnectionInfo*>(SSL_get_app_data(ssl));
  if (info == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
  const unsigned char* ciphers = nullptr;
  const std::size_t size = SSL_client_hello_get0_ciphers(ssl, &ciphers);
  info->offered_ciphers.clear();
  // Cipher suites arrive as byte pairs. The list is cleared first, so it holds only this hello's
  // offer.
  for (std::size_t i = 0; i + 1 < size; i += 2) info->offered_ciphers.push_back(cipher_name(ssl, ciphers + i));
  info->offered_groups = offered_groups(ssl);
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Speaks HTTP/1.1 to clients that ask for it by ALPN.
int select_http11(SSL* /*ssl*/, const unsigned char** out, unsigned char* out_size, const unsigned char* offered,
                  unsigned int offered_size, void* /*arg*/) {
  // ALPN wire form: a length byte, 8, then http/1.1. NOACK lets the handshake go on without a
  // protocol.
  static const unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, out_size, http11, sizeof http11, offered, offered_size) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Owns the SSL and frees it on destruction; the socket is not closed here.
class TlsStream final : public ConnectionStream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  ~TlsStream() override { SSL_free(ssl_); }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  std::size_t read_some(char* buffer, std::size_t size) override {
    std::size_t got = 0;
    return SSL_read_ex(ssl_, buffer, size, &got) == 1 ? got : 0;
  }

  bool write_all(std::string_view data) override {
    while (!data.empty()) {
      std::size_t written = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1) return false;
      data.remove_prefix(written);
    }
    return true;
  }

  void close_politely() override { SSL_shutdown(ssl_); }

 private:
  SSL* ssl_;
};

}  // namespace

TlsServer::TlsServer(const Tls& options) : context_(SSL_CTX_new(TLS_server_method())) {
  SSL_CTX* context = context_.get();
  require(context != nullptr, "SSL_CTX_new");
  require(SSL_CTX_set_min_proto_version(context, protocol_version(options.min_version)) == 1, "min version");
  require(SSL_CTX_set_max_proto_version(context, protocol_version(options.max_version)) == 1, "max version");
  const ServerIdentity identity = issue_server_identity(options.dns_names, options.ip_addresses);
  require(SSL_CTX_use_certificate(context, identity.certificate.get()) == 1, "SSL_CTX_use_certificate");
  require(SSL_CTX_use_PrivateKey(context, identity.key.get()) == 1, "SSL_CTX_use_PrivateKey");
  require(SSL_CTX_check_private_key(context) == 1, "SSL_CTX_check_private_key");
  static const unsigned char session_context[] = "mervok-fake-platform";
  require(SSL_CTX_set_session_id_context(context, session_context, sizeof session_context - 1) == 1,
          "SSL_CTX_set_session_id_context");
  SSL_CTX_set_client_hello_cb(context, on_client_hello, nullptr);
  SSL_CTX_set_alpn_select_cb(context, select_http11, nullptr);
}

std::unique_ptr<ConnectionStream> TlsServer::accept(int fd, ConnectionInfo& info) const {
  info.tls = true;
  SSL* ssl = SSL_new(context_.get());
  if (ssl == nullptr) return nullptr;
  // Wrapping the SSL at once means every failure path below frees it through the stream's
  // destructor.
  auto stream = std::make_unique<TlsStream>(ssl);
  // Set before SSL_accept so on_client_hello can fill info, and cleared on both outcomes so the
  // SSL never keeps a pointer to the caller's info.
  SSL_set_app_data(ssl, &info);
  if (SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
    // Clears the handshake's errors from this thread's OpenSSL error queue so later calls do not
    // report them.
    ERR_clear_error();
    SSL_set_app_data(ssl, nullptr);
    return nullptr;
  }
  SSL_set_app_data(ssl, nullptr);
  info.handshake_completed = true;
  info.tls_version = SSL_get_version(ssl);
  info.cipher = SSL_CIPHER_standard_name(SSL_get_current_cipher(ssl));
  info.session_reused = SSL_session_reused(ssl) == 1;
  return stream;
}

}  // namespace mervok::test
