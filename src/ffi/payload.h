#pragma once
// Base64 members of the argument documents, decoded by the strict decoder.

#include <string>
#include <string_view>

#include "support/sdk_error.h"

namespace mervok::ffi {

// The decoded bytes (no length rule: the empty text gives no bytes), or
// "invalid base64 for <member>: <decoder text>".
Result<std::string> decode_base64_member(std::string_view member, std::string_view text);

}  // namespace mervok::ffi
