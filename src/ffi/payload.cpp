#include "ffi/payload.h"

#include "support/base64.h"

namespace mervok::ffi {

namespace {

template <class T>
Result<T> member_decoded(std::string_view member, expected<T, support::Base64Error> decoded) {
  if (!decoded) {
    return fail(ErrorKind::InvalidInput, "invalid base64 for " + std::string(member) + ": " + decoded.error().text);
  }
  return std::move(*decoded);
}

}  // namespace

Result<std::string> decode_base64_member(std::string_view member, std::string_view text) {
  return member_decoded(member, support::base64_decode(text));
}

Result<local::PlaintextInput> decode_plaintext_member(std::string_view member, std::string_view text) {
  return member_decoded(member, local::PlaintextInput::decode_staged(text));
}

}  // namespace mervok::ffi
