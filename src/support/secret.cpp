#include "support/secret.h"

#include <utility>

#include "support/base64.h"
#include "support/byte_buffer.h"

namespace mervok::support {

expected<SecretKey, SecretKeyTextError> secret_key_from_base64(std::string_view text) {
  ByteBuffer decoded(base64_decoded_max_length(text.size()) + 1);
  if (auto outcome = base64_decode_append(text, decoded); !outcome) {
    return unexpected(SecretKeyTextError{SecretKeyTextError::Kind::InvalidBase64, std::move(outcome.error().text)});
  }
  if (decoded.size() != SecretKey::size()) {
    wipe_bytes(decoded.data(), decoded.size());
    return unexpected(SecretKeyTextError{SecretKeyTextError::Kind::WrongLength, {}});
  }
  SecretKey key(reinterpret_cast<const std::uint8_t*>(decoded.data()));
  wipe_bytes(decoded.data(), decoded.size());
  return key;
}

}  // namespace mervok::support
