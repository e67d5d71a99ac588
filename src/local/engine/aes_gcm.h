#pragma once
// AES-256-GCM over whole byte strings: the output is the ciphertext followed
// by the 16-byte tag, and decryption takes that form back.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "local/engine/plaintext_input.h"
#include "platform/model/json_writer.h"
#include "support/expected.h"
#include "support/sdk_error.h"
#include "support/secret.h"

namespace mervok::local {

inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
using GcmNonce = std::array<std::uint8_t, kGcmNonceSize>;

// Encryption refused its input, or decryption failed to authenticate. Setting
// up the cipher with a 32-byte key fails only for want of memory, which is
// raised as such.
struct AesGcmError {
  std::string detail;
};

// Twelve bytes from the operating system's random source; a source that
// cannot deliver ends the process, as nonces must never repeat.
GcmNonce random_gcm_nonce();

// Output pieces are this size (a multiple of 3 and of the cipher block) but
// for the last, so that each piece's base64 continues the previous piece's.
inline constexpr std::size_t kGcmPieceSize = 48 * 1024;

// Encrypts in one cipher context, handing the output (ciphertext, then the
// tag) to `take` one cache-sized piece at a time, while it is still in cache.
expected<void, AesGcmError> aes256_gcm_encrypt_pieces(const support::SecretKey& key, const GcmNonce& nonce,
                                                      std::string_view aad, std::string_view plaintext,
                                                      const std::function<void(std::string_view)>& take);
// The output as a base64 JSON string at the writer's end, each piece encoded
// while it is in cache. `reserve` is called first with the string's size.
// Plaintext staged in the writer's storage is wiped where the document will
// not be written over it.
expected<void, AesGcmError> write_encrypted_base64(platform::JsonWriter& w, const support::SecretKey& key,
                                                   const GcmNonce& nonce, std::string_view aad,
                                                   PlaintextInput& plaintext,
                                                   const std::function<void(std::size_t)>& reserve);
expected<std::string, AesGcmError> aes256_gcm_encrypt(const support::SecretKey& key, const GcmNonce& nonce,
                                                      std::string_view aad, std::string_view plaintext);
// Decrypts in one cipher context, handing the plaintext to `take` one piece
// at a time. The pieces are authentic only once this succeeds: a caller that
// kept them wipes them on failure.
expected<void, AesGcmError> aes256_gcm_decrypt_pieces(const support::SecretKey& key, const GcmNonce& nonce,
                                                      std::string_view aad, std::string_view ciphertext_and_tag,
                                                      const std::function<void(std::string_view)>& take);
// The plaintext is decrypted into a buffer that is wiped whenever it is
// released, so nothing unauthenticated ever leaves and no plaintext is left
// behind in freed memory.
expected<support::ByteBuffer, AesGcmError> aes256_gcm_decrypt(const support::SecretKey& key, const GcmNonce& nonce,
                                                               std::string_view aad,
                                                               std::string_view ciphertext_and_tag);

// The workflow error for a cipher failure: Server, after crypt_prefix.
SdkError cipher_error(const AesGcmError& error, std::string_view crypt_prefix);

// A stored nonce and ciphertext, decoded: both base64 members first, then the
// nonce length. `subject` names them in messages ("local envelope").
struct SealedPart {
  GcmNonce nonce;
  support::ByteBuffer ciphertext;
};
// The same checks and texts, the ciphertext appended to out.
Result<GcmNonce> decode_sealed_part_into(std::string_view nonce_b64, std::string_view ciphertext_b64,
                                         std::string_view subject, support::ByteBuffer& out);
Result<SealedPart> decode_sealed_part(std::string_view nonce_b64, std::string_view ciphertext_b64,
                                      std::string_view subject);

// A stored nonce and ciphertext opened straight into a document: the
// plaintext as a base64 JSON string at the writer's end, with its digest
// text and size taken on the way. The decoding checks and texts are those of
// decode_sealed_part; a cipher failure is mapped by cipher_error, and the
// text of a plaintext that failed to authenticate is wiped.
struct OpenedContent {
  std::string digest;
  std::uint64_t size = 0;
};
inline constexpr std::size_t kDecodeSlack = 256;
inline constexpr std::size_t kOpenedTailRoom = 16 * 1024;
// The room write_decrypted_base64 takes after the document's end, reserved
// up front by a caller that must not see the document move.
std::size_t decrypted_base64_room(std::size_t ciphertext_b64_size);
Result<OpenedContent> write_decrypted_base64(platform::JsonWriter& w, const support::SecretKey& key,
                                             std::string_view nonce_b64, std::string_view ciphertext_b64,
                                             std::string_view aad, std::string_view subject,
                                             SdkError (*cipher_error)(const AesGcmError&));

}  // namespace mervok::local
