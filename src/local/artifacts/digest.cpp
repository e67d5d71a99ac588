#include "local/artifacts/digest.h"

#include <openssl/evp.h>

#include "support/out_of_memory.h"

namespace mervok::local {

std::string sha256_digest(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 over memory has no failure mode of its own but its context's allocation.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32) {
    support::throw_out_of_memory();
  }
  std::string text(kDigestPrefix);
  text.reserve(kDigestTextLength);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xF]);
  }
  return text;
}

}  // namespace mervok::local
