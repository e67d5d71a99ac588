/*
 * Turns the host's key input into a key id and key material, according to the key-access plan's
 * transport mode. Any mode other than LocalProvided needs a managed reference, resolved through a
 * provider that lists that mode. No guidance, or LocalProvided, needs an inline key filed under
 * the workflow's default id. Each mismatch fails with InvalidInput, naming the caller's label and
 * the mode.
 */
#include "local/engine/key_resolution.h"

#include <algorithm>

#include "support/quoted_text.h"

namespace mervok::local {

namespace {

using platform::KeyTransportMode;

// The reference's provider name is passed on when present, otherwise nullopt; a lookup error is
// passed back unchanged.
Result<ResolvedSymmetricKey> resolve_managed(const ManagedSymmetricKeyProviderRegistry& providers,
                                             const ManagedSymmetricKeyReference& reference, KeyTransportMode mode) {
  auto provider = find_managed_symmetric_key_provider(
      providers, reference.provider_name ? std::optional<std::string_view>(*reference.provider_name) : std::nullopt);
  if (!provider) return unexpected(std::move(provider).error());
  const auto& modes = (*provider)->supported_transport_modes();
  // The mode is checked before resolve, so a provider that does not list the mode is never asked
  // for key material.
  if (std::find(modes.begin(), modes.end(), mode) == modes.end()) {
    return fail(ErrorKind::InvalidInput, "managed symmetric key provider " + support::quoted((*provider)->name()) +
                                             " does not support key_transport.mode " +
                                             std::string(platform::spelling(mode)));
  }
  auto key = (*provider)->resolve(reference);
  if (!key) return unexpected(std::move(key).error());
  // The key id is the reference's key_reference, not the provider's name.
  return ResolvedSymmetricKey{reference.key_reference, std::move(*key)};
}

}  // namespace

Result<ResolvedSymmetricKey> resolve_symmetric_key_for_transport(
    const ManagedSymmetricKeyProviderRegistry& providers, const SymmetricKeyInput& input,
    const std::optional<platform::KeyTransportGuidance>& guidance, std::string_view default_key_id,
    std::string_view label) {
  const auto* managed = std::get_if<ManagedSymmetricKeyReference>(&input);
  // Missing guidance falls through to the inline branch, just as LocalProvided does.
  if (guidance && guidance->mode != KeyTransportMode::LocalProvided) {
    if (managed == nullptr) {
      return fail(ErrorKind::InvalidInput, std::string(label) +
                                               " requires a managed key reference when key_transport.mode is " +
                                               std::string(platform::spelling(guidance->mode)));
    }
    return resolve_managed(providers, *managed, guidance->mode);
  }
  if (managed != nullptr) {
    return fail(ErrorKind::InvalidInput, std::string(label) +
                                             " requires an inline symmetric key when key_transport.mode is "
                                             "local_provided; received managed key reference " +
                                             support::quoted(managed->key_reference));
  }
  // An inline key always takes `default_key_id`, matching what key_reference_of reported to the
  // platform.
  return ResolvedSymmetricKey{std::string(default_key_id), std::get<support::SecretKey>(input).clone()};
}

// This gives the same id that resolve_symmetric_key_for_transport assigns to each kind of input.
std::string key_reference_of(const SymmetricKeyInput& input, std::string_view default_key_id) {
  const auto* managed = std::get_if<ManagedSymmetricKeyReference>(&input);
  return managed != nullptr ? managed->key_reference : std::string(default_key_id);
}

std::string managed_reference_debug_text(const ManagedSymmetricKeyReference& reference) {
  std::string text =
      "ManagedSymmetricKeyReference { key_reference: " + support::quoted(reference.key_reference) + ", provider_name: ";
  // A reference without a provider prints as `provider_name: None`.
  text += reference.provider_name ? "Some(" + support::quoted(*reference.provider_name) + ")" : std::string("None");
  return text + " }";
}

}  // namespace mervok::local
