/*
 * Stores providers under the name each reports, and picks one for a key reference: by exact name
 * when one is given, else the registry's sole entry.
 */
#include "local/keys/provider_registry.h"

#include "support/quoted_text.h"

namespace mervok::local {

void register_managed_symmetric_key_provider(ManagedSymmetricKeyProviderRegistry& registry,
                                             SharedKeyProvider provider) {
  // A null provider is skipped, so this function never stores an empty pointer.
  if (!provider) return;
  // The name is copied out first because the view points into the provider, which is moved into
  // the map in the same call.
  std::string name(provider->name());
  registry.insert_or_assign(std::move(name), std::move(provider));
}

Result<SharedKeyProvider> find_managed_symmetric_key_provider(const ManagedSymmetricKeyProviderRegistry& registry,
                                                              std::optional<std::string_view> provider_name) {
  if (provider_name) {
    const auto found = registry.find(*provider_name);
    if (found == registry.end()) {
      return fail(ErrorKind::InvalidInput,
                  "managed symmetric key provider " + support::quoted(*provider_name) + " is not registered");
    }
    return found->second;
  }
  // Without a name, an empty registry and one with two or more entries are both refused, so a
  // provider is never guessed.
  if (registry.empty()) {
    return fail(ErrorKind::InvalidInput,
                "managed key execution requires a registered symmetric key provider, but none were configured");
  }
  if (registry.size() > 1) {
    return fail(ErrorKind::InvalidInput,
                "multiple managed symmetric key providers are registered; specify provider_name in the key source");
  }
  return registry.begin()->second;
}

}  // namespace mervok::local
