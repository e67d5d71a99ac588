/*
 * Decodes base64 text into a key, accepting only exactly a key's size of bytes.
 */
#include "support/secret.h"

#include <utility>

#include "support/base64.h"
#include "support/secret_text.h"

namespace mervok::support {

expected<SecretKey, SecretKeyTextError> secret_key_from_base64(std::string_view text) {
  // Sized for the longest possible decoding; SecretString wipes it on every return path.
  SecretString decoded(base64_decoded_max_length(text.size()), '\0');
  auto size = base64_decode_into(text, decoded.data());
  if (!size) {
    return unexpected(SecretKeyTextError{SecretKeyTextError::Kind::InvalidBase64, std::move(size.error().text)});
  }
  if (*size != SecretKey::size()) return unexpected(SecretKeyTextError{SecretKeyTextError::Kind::WrongLength, {}});
  return SecretKey(reinterpret_cast<const std::uint8_t*>(decoded.data()));
}

}  // namespace mervok::support
