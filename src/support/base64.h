#pragma once
// Strict base64 with the standard alphabet: canonical "=" padding, no whitespace,
// no stray trailing bits, and exact failure texts that name the offending byte.

#include <cstddef>
#include <string>
#include <string_view>

#include "support/byte_buffer.h"
#include "support/expected.h"

namespace mervok::support {

// Decoder failure, e.g. "Invalid symbol 42, offset 0.".
struct Base64Error {
  std::string text;
};

// 4 * ceil(n / 3).
std::size_t base64_encoded_length(std::size_t n);

// Writes exactly base64_encoded_length(bytes.size()) characters, "=" padded.
void base64_encode_into(std::string_view bytes, char* out);
void base64_encode_append(std::string_view bytes, ByteBuffer& out);
std::string base64_encode(std::string_view bytes);

// Room the decoder needs for n characters of text: 3 * ceil(n / 4).
std::size_t base64_decoded_max_length(std::size_t n);

// Decodes into out, which has room for base64_decoded_max_length(text.size()) bytes, and
// returns how many it wrote; an accepted text touches no byte past them. On failure every
// byte it wrote is wiped. A long text may be decoded piece by piece, each piece but the last
// a multiple of 4 characters; a failed piece's error names offsets within that piece and
// need not be the whole text's (a stray last byte is named first), so decode the whole text
// once for the exact error.
[[nodiscard]] expected<std::size_t, Base64Error> base64_decode_into(std::string_view text, char* out);
// Appends the decoded bytes to out. On failure out keeps its old size and every
// byte written past it is wiped, since decoded data may be key material.
[[nodiscard]] expected<void, Base64Error> base64_decode_append(std::string_view text, ByteBuffer& out);
// Same rules; the partial result is wiped on failure.
[[nodiscard]] expected<std::string, Base64Error> base64_decode(std::string_view text);

}  // namespace mervok::support
