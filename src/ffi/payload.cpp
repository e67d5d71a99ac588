/*
 * Decodes the base64 members of argument documents into byte buffers or staged inputs. Every
 * decoder failure becomes one InvalidInput error that names the member. The content variant marks
 * its buffer to hold secrets before any byte is decoded.
 */
#include "ffi/payload.h"

#include "support/base64.h"

namespace mervok::ffi {

namespace {

// The member name leads the text so that a caller with several base64 members can tell which one
// failed.
SdkError member_error(std::string_view member, const support::Base64Error& error) {
  return SdkError(ErrorKind::InvalidInput, "invalid base64 for " + std::string(member) + ": " + error.text);
}

template <class T>
Result<T> member_decoded(std::string_view member, expected<T, support::Base64Error> decoded) {
  if (!decoded) return unexpected(member_error(member, decoded.error()));
  return std::move(*decoded);
}

// The buffer is taken by value so the caller can prepare it before decoding appends into it. On
// failure the buffer and any bytes already appended are dropped with it.
Result<support::ByteBuffer> decoded_into(std::string_view member, std::string_view text, support::ByteBuffer bytes) {
  if (auto decoded = support::base64_decode_append(text, bytes); !decoded) {
    return unexpected(member_error(member, decoded.error()));
  }
  return bytes;
}

}  // namespace

Result<support::ByteBuffer> decode_base64_member(std::string_view member, std::string_view text) {
  return decoded_into(member, text, support::ByteBuffer());
}

Result<support::ByteBuffer> decode_content_member(std::string_view member, std::string_view text) {
  support::ByteBuffer bytes;
  // Marked before decoding, so even bytes decoded before a failure sit in storage that is wiped.
  bytes.hold_secrets();
  return decoded_into(member, text, std::move(bytes));
}

Result<local::ArtifactInput> decode_artifact_member(std::string_view member, std::string_view text) {
  return member_decoded(member, local::ArtifactInput::decode_staged(text));
}

Result<local::PlaintextInput> decode_plaintext_member(std::string_view member, std::string_view text) {
  return member_decoded(member, local::PlaintextInput::decode_staged(text));
}

}  // namespace mervok::ffi
