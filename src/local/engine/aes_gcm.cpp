#include "local/engine/aes_gcm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>

#include "support/base64.h"
#include "support/out_of_memory.h"

namespace mervok::local {

namespace {

// Inputs beyond what GCM may encrypt under one nonce are refused.
constexpr std::uint64_t kMaxGcmInput = std::uint64_t{1} << 36;

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Sizes text to n bytes that fill() writes in full, without zero-filling them first.
template <class Fill>
void uninitialized_resize(std::string& text, std::size_t n, Fill fill) {
#if defined(__cpp_lib_string_resize_and_overwrite)
  // The size passed to the callback is not n with every library version.
  text.resize_and_overwrite(n, [&](char* data, std::size_t) {
    fill(data);
    return n;
  });
#else
  text.resize(n);
  fill(text.data());
#endif
}

AesGcmError crypt_error(std::string detail) { return AesGcmError{AesGcmError::Stage::Crypt, std::move(detail)}; }

// Feeds data in pieces that fit the int lengths of the cipher interface.
template <class Update>
bool update_in_pieces(std::string_view data, unsigned char* out, Update update) {
  std::size_t done = 0;
  while (done < data.size()) {
    const int piece = static_cast<int>(std::min<std::size_t>(data.size() - done, INT_MAX / 2));
    int written = 0;
    if (update(out == nullptr ? nullptr : out + done, &written, bytes(data) + done, piece) != 1) return false;
    done += static_cast<std::size_t>(piece);
  }
  return true;
}

expected<CipherContext, AesGcmError> start(const support::SecretKey& key, const GcmNonce& nonce, bool encrypt) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) support::throw_out_of_memory();
  const int ok = encrypt ? EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data())
                         : EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  // With a 32-byte key and a 12-byte nonce only the cipher state's allocation can fail.
  if (ok != 1) support::throw_out_of_memory();
  return context;
}

}  // namespace

GcmNonce random_gcm_nonce() {
  GcmNonce nonce{};
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    // A thread's random generator is set up on first use, which can run out of memory.
    support::throw_if_openssl_ran_out_of_memory();
    std::abort();
  }
  return nonce;
}

expected<void, AesGcmError> aes256_gcm_encrypt_pieces(const support::SecretKey& key, const GcmNonce& nonce,
                                                      std::string_view aad, std::string_view plaintext,
                                                      const std::function<void(std::string_view)>& take) {
  if (plaintext.size() > kMaxGcmInput || aad.size() > kMaxGcmInput) return unexpected(crypt_error("input too long"));
  auto context = start(key, nonce, true);
  if (!context) return unexpected(std::move(context).error());
  EVP_CIPHER_CTX* ctx = context->get();
  const auto encrypt_update = [ctx](unsigned char* o, int* n, const unsigned char* in, int len) {
    return EVP_EncryptUpdate(ctx, o, n, in, len);
  };
  if (!update_in_pieces(aad, nullptr, encrypt_update)) return unexpected(crypt_error("encryption failed"));
  // One piece of output at a time, the tag after the last, all in one cipher context.
  const auto scratch = std::make_unique_for_overwrite<unsigned char[]>(kGcmPieceSize + kGcmTagSize);
  std::size_t done = 0;
  for (;;) {
    const std::size_t piece = std::min(plaintext.size() - done, kGcmPieceSize);
    if (!update_in_pieces(plaintext.substr(done, piece), scratch.get(), encrypt_update))
      return unexpected(crypt_error("encryption failed"));
    done += piece;
    if (done == plaintext.size()) {
      int final_length = 0;
      if (EVP_EncryptFinal_ex(ctx, scratch.get() + piece, &final_length) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), scratch.get() + piece) != 1) {
        return unexpected(crypt_error("encryption failed"));
      }
      take(std::string_view(reinterpret_cast<const char*>(scratch.get()), piece + kGcmTagSize));
      return {};
    }
    take(std::string_view(reinterpret_cast<const char*>(scratch.get()), piece));
  }
}

expected<void, AesGcmError> write_encrypted_base64(platform::JsonWriter& w, const support::SecretKey& key,
                                                   const GcmNonce& nonce, std::string_view aad,
                                                   std::string_view plaintext,
                                                   const std::function<void(std::size_t)>& reserve) {
  support::ByteBuffer& out = w.buffer();
  reserve(support::base64_encoded_length(plaintext.size() + kGcmTagSize) + 2);
  out.push_back('"');
  auto sealed = aes256_gcm_encrypt_pieces(key, nonce, aad, plaintext,
                                          [&](std::string_view piece) { support::base64_encode_append(piece, out); });
  if (!sealed) return sealed;
  out.push_back('"');
  return {};
}

expected<std::string, AesGcmError> aes256_gcm_encrypt(const support::SecretKey& key, const GcmNonce& nonce,
                                                      std::string_view aad, std::string_view plaintext) {
  std::string out;
  out.reserve(plaintext.size() + kGcmTagSize);
  auto sealed =
      aes256_gcm_encrypt_pieces(key, nonce, aad, plaintext, [&](std::string_view piece) { out.append(piece); });
  if (!sealed) return unexpected(std::move(sealed).error());
  return out;
}

expected<std::string, AesGcmError> aes256_gcm_decrypt(const support::SecretKey& key, const GcmNonce& nonce,
                                                      std::string_view aad, std::string_view ciphertext_and_tag) {
  if (ciphertext_and_tag.size() < kGcmTagSize) return unexpected(crypt_error("authentication failed"));
  auto context = start(key, nonce, false);
  if (!context) return unexpected(std::move(context).error());
  EVP_CIPHER_CTX* ctx = context->get();
  const std::string_view ciphertext = ciphertext_and_tag.substr(0, ciphertext_and_tag.size() - kGcmTagSize);
  std::string tag(ciphertext_and_tag.substr(ciphertext.size()));
  const auto decrypt_update = [ctx](unsigned char* o, int* n, const unsigned char* in, int len) {
    return EVP_DecryptUpdate(ctx, o, n, in, len);
  };
  bool authentic = false;
  std::string scratch;
  uninitialized_resize(scratch, ciphertext.size(), [&](char* data) {
    auto* out_bytes = reinterpret_cast<unsigned char*>(data);
    int final_length = 0;
    authentic = update_in_pieces(aad, nullptr, decrypt_update) &&
                update_in_pieces(ciphertext, out_bytes, decrypt_update) &&
                EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) == 1 &&
                EVP_DecryptFinal_ex(ctx, out_bytes + ciphertext.size(), &final_length) == 1;
  });
  if (!authentic) {
    support::wipe_bytes(scratch.data(), scratch.size());
    return unexpected(crypt_error("authentication failed"));
  }
  return scratch;
}

SdkError cipher_error(const AesGcmError& error, std::string_view setup_prefix, std::string_view crypt_prefix) {
  if (error.stage == AesGcmError::Stage::Setup)
    return SdkError::invalid_input(std::string(setup_prefix) + error.detail);
  return SdkError::server(std::string(crypt_prefix) + error.detail);
}

Result<SealedPart> decode_sealed_part(std::string_view nonce_b64, std::string_view ciphertext_b64,
                                      std::string_view subject) {
  const std::string what(subject);
  auto nonce = support::base64_decode(nonce_b64);
  if (!nonce) return fail(ErrorKind::Serialization, "failed to decode " + what + " nonce: " + nonce.error().text);
  auto ciphertext = support::base64_decode(ciphertext_b64);
  if (!ciphertext) {
    return fail(ErrorKind::Serialization, "failed to decode " + what + " ciphertext: " + ciphertext.error().text);
  }
  if (nonce->size() != kGcmNonceSize) return fail(ErrorKind::Serialization, what + " nonce must be 12 bytes");
  SealedPart sealed{{}, std::move(*ciphertext)};
  std::copy(nonce->begin(), nonce->end(), sealed.nonce.begin());
  return sealed;
}

}  // namespace mervok::local
