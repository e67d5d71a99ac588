#pragma once
// Base64 members of the argument documents, decoded by the strict decoder.

#include <string>
#include <string_view>

#include "local/engine/plaintext_input.h"
#include "support/sdk_error.h"

namespace mervok::ffi {

// The decoded bytes (no length rule: the empty text gives no bytes), or
// "invalid base64 for <member>: <decoder text>".
Result<std::string> decode_base64_member(std::string_view member, std::string_view text);
// The same rules and failure, for a protect's plaintext: decoded straight into
// the storage of the result document.
Result<local::PlaintextInput> decode_plaintext_member(std::string_view member, std::string_view text);

}  // namespace mervok::ffi
