#pragma once
// The process-wide TLS trust: the root certificates built into the library,
// parsed once and shared by every connection of every client.

#include <string_view>

#include <openssl/x509_vfy.h>

namespace mervok::platform {

// The shared store; built at first use, released when the library is unloaded.
X509_STORE* trusted_root_store();

// Adds a root to the shared store. For tests that serve HTTPS with their own
// certificate authority; call it before any client sends a request.
bool add_trusted_root_for_testing(std::string_view pem);

}  // namespace mervok::platform
