/*
 * Resolving looks the reference up in the fixed table and returns a clone of its key, or an
 * InvalidInput failure that quotes the reference and the provider's name.
 */
#include "local/keys/in_memory_provider.h"

#include "support/quoted_text.h"

namespace mervok::local {

Result<support::SecretKey> InMemoryManagedSymmetricKeyProvider::resolve(
    const ManagedSymmetricKeyReference& reference) const {
  const auto found = keys_.find(reference.key_reference);
  if (found == keys_.end()) {
    return fail(ErrorKind::InvalidInput, "managed symmetric key reference " + support::quoted(reference.key_reference) +
                                             " is not available from provider " + support::quoted(name_));
  }
  return found->second.clone();
}

InMemoryManagedSymmetricKeyProvider in_memory_provider_with_transport_modes(
    InMemoryManagedSymmetricKeyProvider provider, std::span<const KeyTransportMode> modes) {
  // The provider comes in by value and goes back out, so a caller moves one in; modes [a, a, b]
  // become [a, b].
  provider.modes_ = without_consecutive_repeats(modes);
  return provider;
}

}  // namespace mervok::local
