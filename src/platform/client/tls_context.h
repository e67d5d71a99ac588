#pragma once
// What every TLS context of the library is: the cipher order and groups it
// offers, and whom it trusts.

#include <openssl/ssl.h>

namespace mervok::platform {

// The ciphers and groups, the built-in roots as the only trust, and no
// key-log file, whatever the environment says. False when OpenSSL refused a
// list, which only a lack of memory (or an algorithm it cannot load) does.
[[nodiscard]] bool configure_tls_context(SSL_CTX* context);

}  // namespace mervok::platform
