#pragma once
// Base64 members of the argument documents, decoded by the strict decoder.

#include <string>
#include <string_view>

#include "local/engine/artifact_input.h"
#include "local/engine/plaintext_input.h"
#include "support/byte_buffer.h"
#include "support/sdk_error.h"

namespace mervok::ffi {

// The decoded bytes (no length rule: the empty text gives no bytes), or
// "invalid base64 for <member>: <decoder text>".
Result<support::ByteBuffer> decode_base64_member(std::string_view member, std::string_view text);
// The same for content that is plaintext: its storage is wiped when released.
Result<support::ByteBuffer> decode_content_member(std::string_view member, std::string_view text);
// The same rules and failure, for the artifact an access opens: decoded
// straight into the storage of the result document.
Result<local::ArtifactInput> decode_artifact_member(std::string_view member, std::string_view text);
// The same rules and failure, for a protect's plaintext: decoded straight into
// the storage of the result document.
Result<local::PlaintextInput> decode_plaintext_member(std::string_view member, std::string_view text);

}  // namespace mervok::ffi
