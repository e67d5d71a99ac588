#pragma once
// A provider holding a fixed table of keys given in the client options.

#include <map>
#include <span>
#include <string>
#include <vector>

#include "local/keys/key_provider.h"

namespace mervok::local {

class InMemoryManagedSymmetricKeyProvider final : public ManagedSymmetricKeyProvider {
 public:
  // Key reference to key material, in ascending byte order of the reference;
  // every key is wiped when the table is released.
  using KeyTable = std::map<std::string, support::SecretKey>;

  InMemoryManagedSymmetricKeyProvider(std::string name, std::vector<KeyTransportMode> modes, KeyTable keys)
      : name_(std::move(name)), modes_(std::move(modes)), keys_(std::move(keys)) {}
  InMemoryManagedSymmetricKeyProvider(InMemoryManagedSymmetricKeyProvider&&) noexcept = default;
  InMemoryManagedSymmetricKeyProvider& operator=(InMemoryManagedSymmetricKeyProvider&&) noexcept = default;

  std::string_view name() const noexcept override { return name_; }
  const std::vector<KeyTransportMode>& supported_transport_modes() const noexcept override { return modes_; }
  Result<support::SecretKey> resolve(const ManagedSymmetricKeyReference& reference) const override;

  friend InMemoryManagedSymmetricKeyProvider in_memory_provider_with_transport_modes(
      InMemoryManagedSymmetricKeyProvider provider, std::span<const KeyTransportMode> modes);

 private:
  std::string name_;
  std::vector<KeyTransportMode> modes_;
  KeyTable keys_;
};

// The provider with its modes replaced by the given ones, consecutive repeats removed.
InMemoryManagedSymmetricKeyProvider in_memory_provider_with_transport_modes(
    InMemoryManagedSymmetricKeyProvider provider, std::span<const KeyTransportMode> modes);

}  // namespace mervok::local
