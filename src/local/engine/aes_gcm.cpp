#include "local/engine/aes_gcm.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>

#include "local/artifacts/digest.h"
#include "support/base64.h"
#include "support/fork_gate.h"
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

AesGcmError crypt_error(std::string detail) { return AesGcmError{std::move(detail)}; }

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

// Associated data goes in slices too, between which a waiting fork goes first.
template <class Update>
bool update_associated_data(std::string_view aad, support::OpenSslWork& work, Update update) {
  while (aad.size() > support::kOpenSslSlice) {
    if (!update_in_pieces(aad.substr(0, support::kOpenSslSlice), nullptr, update)) return false;
    aad.remove_prefix(support::kOpenSslSlice);
    work.pause();
  }
  return update_in_pieces(aad, nullptr, update);
}

// Fetched once: fetching the cipher on every call costs more than sealing a small payload.
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return fetched != nullptr ? fetched : EVP_aes_256_gcm();
}

expected<CipherContext, AesGcmError> start(const support::SecretKey& key, const GcmNonce& nonce, bool encrypt) {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) support::throw_out_of_memory();
  const int ok = encrypt ? EVP_EncryptInit_ex(context.get(), aes_256_gcm(), nullptr, key.data(), nonce.data())
                         : EVP_DecryptInit_ex(context.get(), aes_256_gcm(), nullptr, key.data(), nonce.data());
  // With a 32-byte key and a 12-byte nonce only the cipher state's allocation can fail.
  if (ok != 1) support::throw_out_of_memory();
  return context;
}

// Bytes straight from the kernel's random source, which keeps no state in the
// process: no allocation, and nothing that threads or a fork could share.
bool system_random_bytes(std::uint8_t* out, std::size_t size) noexcept {
  while (size != 0) {
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

GcmNonce random_gcm_nonce() {
  GcmNonce nonce{};
  const support::OpenSslWork work;
  // OpenSSL sets up a thread's generator on its first draw, which allocates
  // and may fail, queuing one error, several or none. The system's source
  // needs no memory: only when it cannot deliver either is there no nonce.
  ERR_set_mark();
  const bool drawn = RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) == 1;
  ERR_pop_to_mark();
  if (!drawn && !system_random_bytes(nonce.data(), nonce.size())) std::abort();
  return nonce;
}

expected<void, AesGcmError> aes256_gcm_encrypt_pieces(const support::SecretKey& key, const GcmNonce& nonce,
                                                      std::string_view aad, std::string_view plaintext,
                                                      const std::function<void(std::string_view)>& take) {
  if (plaintext.size() > kMaxGcmInput || aad.size() > kMaxGcmInput) return unexpected(crypt_error("input too long"));
  // Held around the context's whole life, and given to a waiting fork between pieces.
  support::OpenSslWork work;
  auto context = start(key, nonce, true);
  if (!context) return unexpected(std::move(context).error());
  EVP_CIPHER_CTX* ctx = context->get();
  const auto encrypt_update = [ctx](unsigned char* o, int* n, const unsigned char* in, int len) {
    return EVP_EncryptUpdate(ctx, o, n, in, len);
  };
  if (!update_associated_data(aad, work, encrypt_update)) return unexpected(crypt_error("encryption failed"));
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
    work.pause();
  }
}

expected<void, AesGcmError> write_encrypted_base64(platform::JsonWriter& w, const support::SecretKey& key,
                                                   const GcmNonce& nonce, std::string_view aad,
                                                   PlaintextInput& plaintext,
                                                   const std::function<void(std::size_t)>& reserve) {
  support::ByteBuffer& out = w.buffer();
  const std::size_t text_size = support::base64_encoded_length(plaintext.size() + kGcmTagSize);
  reserve(text_size + 2);
  out.push_back('"');
  const std::string_view bytes = plaintext.bytes_past(out.size() + text_size + 1);
  auto sealed = aes256_gcm_encrypt_pieces(key, nonce, aad, bytes,
                                          [&](std::string_view piece) { support::base64_encode_append(piece, out); });
  if (!sealed) {
    plaintext.wipe_from(0);
    return sealed;
  }
  out.push_back('"');
  // Staged plaintext stands in a result document, which goes on from here
  // with no gap to the artifact's base64, over 4/3 of this text long.
  plaintext.wipe_from(out.size() + text_size / 3 * 4);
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

expected<void, AesGcmError> aes256_gcm_decrypt_pieces(const support::SecretKey& key, const GcmNonce& nonce,
                                                      std::string_view aad, std::string_view ciphertext_and_tag,
                                                      const std::function<void(std::string_view)>& take) {
  if (ciphertext_and_tag.size() < kGcmTagSize) return unexpected(crypt_error("authentication failed"));
  support::OpenSslWork work;
  auto context = start(key, nonce, false);
  if (!context) return unexpected(std::move(context).error());
  EVP_CIPHER_CTX* ctx = context->get();
  const std::string_view ciphertext = ciphertext_and_tag.substr(0, ciphertext_and_tag.size() - kGcmTagSize);
  std::array<unsigned char, kGcmTagSize> tag{};
  std::copy_n(bytes(ciphertext_and_tag) + ciphertext.size(), kGcmTagSize, tag.begin());
  const auto decrypt_update = [ctx](unsigned char* o, int* n, const unsigned char* in, int len) {
    return EVP_DecryptUpdate(ctx, o, n, in, len);
  };
  const auto scratch = std::make_unique_for_overwrite<unsigned char[]>(kGcmPieceSize);
  bool authentic = update_associated_data(aad, work, decrypt_update);
  for (std::size_t done = 0; authentic && done < ciphertext.size();) {
    const std::size_t piece = std::min(ciphertext.size() - done, kGcmPieceSize);
    authentic = update_in_pieces(ciphertext.substr(done, piece), scratch.get(), decrypt_update);
    if (authentic) take(std::string_view(reinterpret_cast<const char*>(scratch.get()), piece));
    done += piece;
    work.pause();
  }
  int final_length = 0;
  authentic = authentic &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx, scratch.get(), &final_length) == 1;
  support::wipe_bytes(scratch.get(), kGcmPieceSize);
  if (!authentic) return unexpected(crypt_error("authentication failed"));
  return {};
}

expected<support::ByteBuffer, AesGcmError> aes256_gcm_decrypt(const support::SecretKey& key, const GcmNonce& nonce,
                                                               std::string_view aad,
                                                               std::string_view ciphertext_and_tag) {
  support::ByteBuffer plaintext;
  plaintext.hold_secrets();
  plaintext.reserve(ciphertext_and_tag.size());
  auto opened = aes256_gcm_decrypt_pieces(key, nonce, aad, ciphertext_and_tag,
                                          [&](std::string_view piece) { plaintext.append(piece); });
  if (!opened) return unexpected(std::move(opened).error());
  return plaintext;
}

SdkError cipher_error(const AesGcmError& error, std::string_view crypt_prefix) {
  return SdkError::server(std::string(crypt_prefix) + error.detail);
}

Result<GcmNonce> decode_sealed_part_into(std::string_view nonce_b64, std::string_view ciphertext_b64,
                                         std::string_view subject, support::ByteBuffer& out) {
  const std::string what(subject);
  auto nonce = support::base64_decode(nonce_b64);
  if (!nonce) return fail(ErrorKind::Serialization, "failed to decode " + what + " nonce: " + nonce.error().text);
  if (auto ciphertext = support::base64_decode_append(ciphertext_b64, out); !ciphertext) {
    return fail(ErrorKind::Serialization, "failed to decode " + what + " ciphertext: " + ciphertext.error().text);
  }
  if (nonce->size() != kGcmNonceSize) return fail(ErrorKind::Serialization, what + " nonce must be 12 bytes");
  GcmNonce decoded{};
  std::copy(nonce->begin(), nonce->end(), decoded.begin());
  return decoded;
}

Result<SealedPart> decode_sealed_part(std::string_view nonce_b64, std::string_view ciphertext_b64,
                                      std::string_view subject) {
  support::ByteBuffer ciphertext;
  auto nonce = decode_sealed_part_into(nonce_b64, ciphertext_b64, subject, ciphertext);
  if (!nonce) return unexpected(std::move(nonce).error());
  return SealedPart{*nonce, std::move(ciphertext)};
}

std::size_t decrypted_base64_room(std::size_t ciphertext_b64_size) {
  const std::size_t ciphertext_max = support::base64_decoded_max_length(ciphertext_b64_size);
  return std::max(support::base64_encoded_length(ciphertext_max), ciphertext_max) + kDecodeSlack + kOpenedTailRoom;
}

Result<OpenedContent> write_decrypted_base64(platform::JsonWriter& w, const support::SecretKey& key,
                                             std::string_view nonce_b64, std::string_view ciphertext_b64,
                                             std::string_view aad, std::string_view subject,
                                             SdkError (*cipher_error)(const AesGcmError&)) {
  support::ByteBuffer& out = w.buffer();
  // The ciphertext is decoded into the far end of the room its plaintext's
  // base64 will take: that text, written from the front, never reaches the
  // bytes still to be read (it grows by 4/3 of what was read, and starts that
  // much more than the whole plaintext's third, plus slack, behind).
  const std::size_t ciphertext_max = support::base64_decoded_max_length(ciphertext_b64.size());
  const std::size_t room = decrypted_base64_room(ciphertext_b64.size()) - kOpenedTailRoom;
  const std::size_t start = out.size();
  out.reserve(start + room + kOpenedTailRoom);
  out.commit(room - ciphertext_max);
  auto nonce = decode_sealed_part_into(nonce_b64, ciphertext_b64, subject, out);
  if (!nonce) {
    out.resize_down(start);
    return unexpected(std::move(nonce).error());
  }
  const std::string_view ciphertext(out.data() + start + room - ciphertext_max,
                                    out.size() - (start + room - ciphertext_max));
  out.resize_down(start);
  out.push_back('"');
  Sha256Digest digest;
  std::uint64_t size = 0;
  const char* const block = out.data();
  auto opened = aes256_gcm_decrypt_pieces(key, *nonce, aad, ciphertext, [&](std::string_view piece) {
    digest.update(piece);
    size += piece.size();
    support::base64_encode_append(piece, out);
    // The ciphertext still to be read stands past the document's end, so
    // the document must never have moved: the room above is reserved for it.
    if (out.data() != block) std::abort();
  });
  if (!opened) {
    support::wipe_bytes(out.data() + start, out.size() - start);  // text of plaintext that did not authenticate
    out.resize_down(start);
    return unexpected(cipher_error(opened.error()));
  }
  out.push_back('"');
  return OpenedContent{digest.text(), size};
}

}  // namespace mervok::local
