#pragma once
// The process-wide TLS trust: the root certificates built into the library,
// parsed once and shared by every connection of every client.

#include <optional>
#include <string>
#include <string_view>

#include <openssl/x509_vfy.h>

namespace mervok::platform {

// Builds the shared store where it is not built yet: nothing once it is. A
// root that OpenSSL could not read leaves it unbuilt, for the next try to
// start again: for want of memory, thrown; else why, in OpenSSL's words.
[[nodiscard]] std::optional<std::string> build_trusted_root_store();

// The shared store, built first where it is not yet (throws where memory ran
// out); null where it cannot be. Released when the library is unloaded.
X509_STORE* trusted_root_store();

// Adds a root to the shared store. For tests that serve HTTPS with their own
// certificate authority; call it before any client sends a request.
bool add_trusted_root_for_testing(std::string_view pem);

}  // namespace mervok::platform
