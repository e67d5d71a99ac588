#pragma once
// A bare HTTP/1.1 client over one socket (plain, or TLS trusting only the test
// authority), for tests that must see the bytes a server sends, faults and all.

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/platform_exchange.h"

namespace mervok::test {

struct RawResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string body;
  bool complete = false;  // false when the connection ended before Content-Length bytes came

  std::optional<std::string> header(std::string_view name) const;
};

class RawHttpConnection {
 public:
  static std::unique_ptr<RawHttpConnection> connect(std::uint16_t port);
  // Verifies the server's certificate for 127.0.0.1 against the test authority.
  static std::unique_ptr<RawHttpConnection> connect_tls(std::uint16_t port);

  explicit RawHttpConnection(int fd) : fd_(fd) {}  // takes the socket over
  ~RawHttpConnection();
  RawHttpConnection(const RawHttpConnection&) = delete;
  RawHttpConnection& operator=(const RawHttpConnection&) = delete;

  bool send(std::string_view bytes);
  // One response with a Content-Length body; empty when the connection ended
  // before a whole head arrived.
  std::optional<RawResponse> read_response();
  // The negotiated protocol, e.g. "TLSv1.3"; empty for plain connections.
  std::string tls_version() const;

 private:
  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  bool start_tls();
  std::size_t read_some(char* buffer, std::size_t size);
  bool fill();

  int fd_;
  std::unique_ptr<SSL_CTX, ContextFree> context_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::string buffer_;
};

// A GET request line and Host header, nothing else.
std::string simple_get(std::string_view path);

}  // namespace mervok::test
