#pragma once
// What the benchmarks that drive the C interface share: the single-threaded
// OpenSSL passes a protect or an access of a payload cannot do without, on
// warm buffers (the floor their calls are compared with).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstddef>
#include <string_view>
#include <vector>

namespace mervok::bench {

// Warm buffers for the OpenSSL passes over payloads of one size.
class OpenSslPasses {
 public:
  explicit OpenSslPasses(std::size_t payload)
      : payload_(payload), a(2 * payload + 64), b(2 * payload + 64), c(2 * payload + 64) {}
  ~OpenSslPasses() { EVP_CIPHER_CTX_free(cipher); }
  OpenSslPasses(const OpenSslPasses&) = delete;
  OpenSslPasses& operator=(const OpenSslPasses&) = delete;

  static std::size_t decode(unsigned char* out, std::string_view text) {
    const int n =
        EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = text.size() > 1 && text[text.size() - 2] == '=' ? 2 : 1;
    return static_cast<std::size_t>(n) - pad;
  }
  static std::size_t encode(unsigned char* out, const unsigned char* in, std::size_t n) {
    return static_cast<std::size_t>(EVP_EncodeBlock(out, in, static_cast<int>(n)));
  }
  static void sha256(const unsigned char* in, std::size_t n) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(in, n, digest);
    benchmark::DoNotOptimize(digest);
  }
  std::size_t gcm(const unsigned char* in, std::size_t n, unsigned char* out, bool encrypt) {
    static const unsigned char key[32] = {};
    static const unsigned char nonce[12] = {};
    int written = 0;
    EVP_CipherInit_ex(cipher, EVP_aes_256_gcm(), nullptr, key, nonce, encrypt ? 1 : 0);
    EVP_CipherUpdate(cipher, nullptr, &written, key, 32);  // associated data
    EVP_CipherUpdate(cipher, out, &written, in, static_cast<int>(n));
    if (encrypt) {
      EVP_CipherFinal_ex(cipher, out + n, &written);
      EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_GET_TAG, 16, out + n);
      return n + 16;
    }
    return n;  // the tag is not checked: only the pass over the bytes counts
  }

  // Decode the plaintext, hash it, encrypt it, encode the ciphertext, hash
  // that text as the artifact and encode it for the result.
  void protect(std::string_view plaintext_b64) {
    const std::size_t n = decode(a.data(), plaintext_b64);
    sha256(a.data(), n);
    const std::size_t sealed = gcm(a.data(), n, b.data(), true);
    const std::size_t text = encode(c.data(), b.data(), sealed);
    sha256(c.data(), text);
    encode(a.data(), c.data(), text);
  }
  // Decode the artifact, hash it, decode its ciphertext, decrypt, hash the
  // content and encode it for the result.
  void access(std::string_view artifact_b64, std::size_t ciphertext_b64_at) {
    const std::size_t n = decode(a.data(), artifact_b64);
    sha256(a.data(), n);
    const std::string_view ciphertext_b64(reinterpret_cast<const char*>(a.data()) + ciphertext_b64_at,
                                          4 * ((payload_ + 16 + 2) / 3));
    const std::size_t sealed = decode(b.data(), ciphertext_b64);
    const std::size_t content = gcm(b.data(), sealed - 16, c.data(), false);
    sha256(c.data(), content);
    encode(a.data(), c.data(), content);
  }

 private:
  std::size_t payload_;
  std::vector<unsigned char> a, b, c;
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
};

}  // namespace mervok::bench
