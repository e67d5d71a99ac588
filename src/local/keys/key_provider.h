#pragma once
// A source of managed symmetric keys: turns a key reference into exactly 32
// bytes of key material. Providers are built once with the client and only
// read afterwards, so one shared object serves any number of threads.

#include <algorithm>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "local/keys/symmetric_key_input.h"
#include "platform/model/enums.h"
#include "support/sdk_error.h"
#include "support/secret.h"

namespace mervok::local {

using platform::KeyTransportMode;

class ManagedSymmetricKeyProvider {
 public:
  ManagedSymmetricKeyProvider() = default;
  ManagedSymmetricKeyProvider(const ManagedSymmetricKeyProvider&) = delete;
  ManagedSymmetricKeyProvider& operator=(const ManagedSymmetricKeyProvider&) = delete;
  virtual ~ManagedSymmetricKeyProvider() = default;

  virtual std::string_view name() const noexcept = 0;
  virtual const std::vector<KeyTransportMode>& supported_transport_modes() const noexcept = 0;
  // The caller owns the returned key (it wipes itself when released).
  [[nodiscard]] virtual Result<support::SecretKey> resolve(const ManagedSymmetricKeyReference& reference) const = 0;

 protected:
  ManagedSymmetricKeyProvider(ManagedSymmetricKeyProvider&&) noexcept = default;
  ManagedSymmetricKeyProvider& operator=(ManagedSymmetricKeyProvider&&) noexcept = default;
};

using SharedKeyProvider = std::shared_ptr<const ManagedSymmetricKeyProvider>;

// The modes a provider serves unless its configuration lists others.
inline std::vector<KeyTransportMode> default_key_transport_modes() {
  return {KeyTransportMode::WrappedKeyReference, KeyTransportMode::AuthorizedKeyRelease};
}

// Drops an element equal to the one just before it; equal values that are not
// adjacent stay ([a, a, b, a] gives [a, b, a]).
inline std::vector<KeyTransportMode> without_consecutive_repeats(std::span<const KeyTransportMode> modes) {
  std::vector<KeyTransportMode> kept(modes.begin(), modes.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

}  // namespace mervok::local
