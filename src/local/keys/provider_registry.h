#pragma once
// The client's managed key providers by name. Filled while the client is
// created and only read afterwards.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "local/keys/key_provider.h"

namespace mervok::local {

// Ascending byte order of the provider name; one provider per name.
using ManagedSymmetricKeyProviderRegistry = std::map<std::string, SharedKeyProvider, std::less<>>;

// Stores the provider under its own name, replacing (and releasing) any
// provider already stored under that name.
void register_managed_symmetric_key_provider(ManagedSymmetricKeyProviderRegistry& registry, SharedKeyProvider provider);

// The provider named exactly provider_name; without a name, the only one registered.
[[nodiscard]] Result<SharedKeyProvider> find_managed_symmetric_key_provider(
    const ManagedSymmetricKeyProviderRegistry& registry, std::optional<std::string_view> provider_name);

}  // namespace mervok::local
