#pragma once
// The digest text used for every content, manifest, artifact, AAD and binding
// digest and for signer key ids: "sha256:" and 64 lower-case hex digits.
// Stored digests are compared with these texts byte for byte, never parsed.

#include <cstddef>
#include <string>
#include <string_view>

namespace mervok::local {

inline constexpr std::string_view kDigestPrefix = "sha256:";
inline constexpr std::size_t kDigestTextLength = 71;

// SHA-256 of the bytes as digest text; the empty input included.
std::string sha256_digest(std::string_view bytes);

// The same digest taken over bytes that arrive in pieces.
class Sha256Digest {
 public:
  Sha256Digest();
  ~Sha256Digest();
  Sha256Digest(const Sha256Digest&) = delete;
  Sha256Digest& operator=(const Sha256Digest&) = delete;
  void update(std::string_view bytes);
  std::string text();

 private:
  void* context_ = nullptr;  // EVP_MD_CTX
};

}  // namespace mervok::local
