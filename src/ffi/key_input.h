#pragma once
// Symmetric key input of the local workflow documents: a tagged key source
// (inline base64 or a managed key reference) or an older plain base64 member.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "local/keys/symmetric_key_input.h"
#include "platform/model/json_reader.h"
#include "support/sdk_error.h"
#include "support/secret.h"
#include "support/secret_text.h"

namespace mervok::ffi {

struct InlineKeySource {
  support::SecretString key_b64;  // the key itself in base64
};

using FfiSymmetricKeySource = std::variant<InlineKeySource, local::ManagedSymmetricKeyReference>;

// Codec of an optional key source member: null is an absent key source. The
// tag `kind` may stand anywhere among the members, so the value is held whole
// before the variant it names is built.
struct KeySourceCodec {
  static platform::Status read(platform::JsonReader& reader, std::optional<FfiSymmetricKeySource>& out);
};

// Exactly 32 bytes from strict base64: an AES-256 key, an Ed25519 seed or an
// Ed25519 public key; label names the input in messages.
Result<support::SecretKey> decode_key_b64(std::string_view label, std::string_view encoded);

// The key source wins over the older member; neither is an error.
Result<local::SymmetricKeyInput> resolve_symmetric_key_input(std::optional<FfiSymmetricKeySource>&& source,
                                                             std::optional<std::string_view> older,
                                                             std::string_view label);

}  // namespace mervok::ffi
