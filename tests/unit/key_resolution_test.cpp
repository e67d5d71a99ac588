// Reconciling key inputs with the key transport guidance.
#include <gtest/gtest.h>

#include "local/engine/key_resolution.h"
#include "local/keys/in_memory_provider.h"

namespace mervok::local {
namespace {

using platform::KeyTransportGuidance;
using platform::KeyTransportMode;

// Every one of the 32 bytes is `fill`, so the first byte of whichever key resolution returns shows
// its source: 'i' for the inline key built per row, 'm' for the key in the provider's table.
support::SecretKey key_of(char fill) {
  const std::string bytes(32, fill);
  return support::SecretKey(reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

// One provider, named "vault", that supports only the given transport modes and holds a single key
// under the reference "ref"; the registry is returned by value, so each test builds its own.
ManagedSymmetricKeyProviderRegistry one_provider(std::vector<KeyTransportMode> modes) {
  InMemoryManagedSymmetricKeyProvider::KeyTable keys;
  keys.emplace("ref", key_of('m'));
  ManagedSymmetricKeyProviderRegistry registry;
  register_managed_symmetric_key_provider(
      registry, std::make_shared<InMemoryManagedSymmetricKeyProvider>("vault", std::move(modes), std::move(keys)));
  return registry;
}

// Sets only the mode and raw_key_delivery_forbidden; the optional wrapper lets std::nullopt stand
// for a plan that gave no transport guidance at all.
std::optional<KeyTransportGuidance> guidance(KeyTransportMode mode) {
  KeyTransportGuidance g;
  g.mode = mode;
  g.raw_key_delivery_forbidden = true;
  return g;
}

// Reduces a resolution to one comparable string: the error text on failure, otherwise key_id, a
// colon and the key's first byte, so the inline key gives "local-symmetric-key:i" and the managed
// one "ref:m".
std::string resolve(const ManagedSymmetricKeyProviderRegistry& registry, const SymmetricKeyInput& input,
                    const std::optional<KeyTransportGuidance>& g) {
  auto resolved = resolve_symmetric_key_for_transport(registry, input, g, "local-symmetric-key", "local envelope access");
  if (!resolved) return resolved.error().text();
  return resolved->key_id + ":" + std::string(1, static_cast<char>(resolved->key.data()[0]));
}

TEST(KeyResolution, GuidanceDecidesInlineOrManaged) {
  const auto registry = one_provider({KeyTransportMode::AuthorizedKeyRelease});
  // A reference that names no provider; the rows show it is served by the single registered
  // provider, "vault".
  const SymmetricKeyInput managed = ManagedSymmetricKeyReference{"ref", std::nullopt};
  const struct {
    const SymmetricKeyInput* input;
    std::optional<KeyTransportGuidance> guidance;
    const char* expected;
  } cases[] = {
      {nullptr, std::nullopt, "local-symmetric-key:i"},
      {nullptr, guidance(KeyTransportMode::LocalProvided), "local-symmetric-key:i"},
      {&managed, std::nullopt,
       "Invalid input: local envelope access requires an inline symmetric key when key_transport.mode is "
       "local_provided; received managed key reference \"ref\""},
      {nullptr, guidance(KeyTransportMode::WrappedKeyReference),
       "Invalid input: local envelope access requires a managed key reference when key_transport.mode is "
       "wrapped_key_reference"},
      {&managed, guidance(KeyTransportMode::AuthorizedKeyRelease), "ref:m"},
      {&managed, guidance(KeyTransportMode::KemEncapsulatedCek),
       "Invalid input: managed symmetric key provider \"vault\" does not support key_transport.mode "
       "kem_encapsulated_cek"},
  };
  // A null input pointer selects the inline key. The expected texts show that no guidance behaves
  // like local_provided, and that a managed mode still fails when the provider does not list it.
  for (const auto& c : cases) {
    const SymmetricKeyInput inline_key = key_of('i');
    EXPECT_EQ(resolve(registry, c.input != nullptr ? *c.input : inline_key, c.guidance), c.expected);
  }
  // Naming a provider that is not registered fails even though "vault" holds "ref", and an empty
  // registry fails before any reference is looked up.
  const SymmetricKeyInput named = ManagedSymmetricKeyReference{"ref", "other"};
  EXPECT_EQ(resolve(registry, named, guidance(KeyTransportMode::AuthorizedKeyRelease)),
            "Invalid input: managed symmetric key provider \"other\" is not registered");
  EXPECT_EQ(resolve({}, managed, guidance(KeyTransportMode::AuthorizedKeyRelease)),
            "Invalid input: managed key execution requires a registered symmetric key provider, but none were "
            "configured");
}

TEST(KeyResolution, DebugTextOfAManagedReference) {
  // A quote inside the reference is written backslash-escaped, and the provider name shows as None
  // or Some(...).
  EXPECT_EQ(managed_reference_debug_text({"r\"1", std::nullopt}),
            "ManagedSymmetricKeyReference { key_reference: \"r\\\"1\", provider_name: None }");
  EXPECT_EQ(managed_reference_debug_text({"r", "p"}),
            "ManagedSymmetricKeyReference { key_reference: \"r\", provider_name: Some(\"p\") }");
}

}  // namespace
}  // namespace mervok::local
