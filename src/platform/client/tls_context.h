#pragma once
// What every TLS context of the library is: the cipher order and groups it
// offers, and whom it trusts.

#include <openssl/ssl.h>

namespace mervok::platform {

// The ciphers and groups, the built-in roots as the only trust, and no
// key-log file, whatever the environment says. False when OpenSSL refused a
// list or the roots could not be read: once OpenSSL's set-up has made such a
// context, which an https request waits for, only a lack of memory does.
[[nodiscard]] bool configure_tls_context(SSL_CTX* context);

}  // namespace mervok::platform
