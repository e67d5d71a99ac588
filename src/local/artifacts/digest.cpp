#include "local/artifacts/digest.h"

#include <openssl/evp.h>

#include <algorithm>

#include "support/fork_gate.h"
#include "support/out_of_memory.h"

namespace mervok::local {

namespace {

std::string digest_text(const unsigned char* digest, unsigned int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(kDigestPrefix);
  text.reserve(kDigestTextLength);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xF]);
  }
  return text;
}

// Fetched once: fetching the digest on every call costs more than hashing a small record.
const EVP_MD* sha256() {
  static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

EVP_MD_CTX* context_of(void* context) { return static_cast<EVP_MD_CTX*>(context); }

}  // namespace

std::string sha256_digest(std::string_view bytes) {
  Sha256Digest digest;
  digest.update(bytes);
  return digest.text();
}

Sha256Digest::Sha256Digest() {
  const support::OpenSslWork work;
  context_ = EVP_MD_CTX_new();
  // SHA-256 over memory has no failure mode of its own but its context's allocation.
  if (context_ == nullptr || EVP_DigestInit_ex(context_of(context_), sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context_of(context_));
    support::throw_out_of_memory();
  }
}

Sha256Digest::~Sha256Digest() {
  const support::OpenSslWork work;
  EVP_MD_CTX_free(context_of(context_));
}

// Long input goes in slices, between which a waiting fork goes first.
void Sha256Digest::update(std::string_view bytes) {
  support::OpenSslWork work;
  for (;;) {
    const std::size_t slice = std::min(bytes.size(), support::kOpenSslSlice);
    if (EVP_DigestUpdate(context_of(context_), bytes.data(), slice) != 1) support::throw_out_of_memory();
    bytes.remove_prefix(slice);
    if (bytes.empty()) return;
    work.pause();
  }
}

std::string Sha256Digest::text() {
  const support::OpenSslWork work;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_of(context_), digest, &length) != 1 || length != 32) support::throw_out_of_memory();
  return digest_text(digest, length);
}

}  // namespace mervok::local
