#pragma once
// The key a local workflow receives: 32 inline bytes, or a reference to a key
// that a managed key provider holds.

#include <optional>
#include <string>
#include <variant>

#include "support/secret.h"

namespace mervok::local {

struct ManagedSymmetricKeyReference {
  std::string key_reference;
  // None lets the workflow pick the only registered provider.
  std::optional<std::string> provider_name;
  bool operator==(const ManagedSymmetricKeyReference&) const = default;
};

using SymmetricKeyInput = std::variant<support::SecretKey, ManagedSymmetricKeyReference>;

}  // namespace mervok::local
