#pragma once
// Reconciles the host's key input with the key-access plan's key transport
// guidance: inline keys only where key material is left to the caller,
// managed keys only through a provider that serves the guided mode. Guidance
// that permits raw key delivery never gets here: the key-access plan's gate
// refuses it first.

#include <optional>
#include <string>
#include <string_view>

#include "local/keys/provider_registry.h"
#include "local/keys/symmetric_key_input.h"
#include "platform/plans/key_transport.h"
#include "support/sdk_error.h"
#include "support/secret.h"

namespace mervok::local {

struct ResolvedSymmetricKey {
  std::string key_id;
  support::SecretKey key;  // wipes itself when released
};

Result<ResolvedSymmetricKey> resolve_symmetric_key_for_transport(
    const ManagedSymmetricKeyProviderRegistry& providers, const SymmetricKeyInput& input,
    const std::optional<platform::KeyTransportGuidance>& guidance, std::string_view default_key_id,
    std::string_view label);

// The key reference the platform is asked about: a managed key's own, or the
// workflow's default name for an inline key.
std::string key_reference_of(const SymmetricKeyInput& input, std::string_view default_key_id);

// ManagedSymmetricKeyReference { key_reference: "r", provider_name: Some("p") }
std::string managed_reference_debug_text(const ManagedSymmetricKeyReference& reference);

}  // namespace mervok::local
