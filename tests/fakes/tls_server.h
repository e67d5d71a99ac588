#pragma once
// The fake platform's HTTPS side: a server context with a certificate from the
// test authority, and the handshake on each accepted socket.

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fakes/connection_stream.h"
#include "fakes/platform_exchange.h"

namespace mervok::test {

enum class TlsVersion : std::uint8_t { tls1_2, tls1_3 };

struct Tls {
  TlsVersion min_version = TlsVersion::tls1_2;
  TlsVersion max_version = TlsVersion::tls1_3;
  // The names the server certificate is issued for.
  std::vector<std::string> dns_names{"localhost"};
  std::vector<std::string> ip_addresses{"127.0.0.1"};
};

class TlsServer {
 public:
  explicit TlsServer(const Tls& options);

  // Runs the handshake on a connected socket (which stays the caller's) and
  // notes the negotiated and offered parameters in `info`; null when the
  // handshake fails.
  std::unique_ptr<ConnectionStream> accept(int fd, ConnectionInfo& info) const;

 private:
  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  std::unique_ptr<SSL_CTX, ContextFree> context_;
};

}  // namespace mervok::test
