/*
 * Encodes and decodes base64 with OpenSSL's EVP block functions. Each output buffer is sized for
 * the worst case and then cut to the length the call reports.
 */
#include "fakes/openssl_base64.h"

#include <openssl/evp.h>

namespace mervok::test {

std::string openssl_base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes after them; e.g. 5 bytes give 4*((5+2)/3)+1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::optional<std::string> openssl_unbase64(std::string_view text) {
  // Only whole four-character groups are accepted, so unpadded text is refused here.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(3 * (text.size() / 4) + 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // The block decoder counts the bytes the padding stands for.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  // E.g. a four-character text ending in "==" is reported as 3 bytes, and 1 is kept.
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

}  // namespace mervok::test
