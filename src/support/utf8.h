#pragma once
// UTF-8 validation with exact error positions, lossy conversion, and single-character decoding.
// Validation runs over whole request documents, so ASCII runs are skipped many bytes at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mervok::support {

struct Utf8Error {
  // Offset of the lead byte of the first sequence that is not valid.
  std::size_t valid_up_to = 0;
  // Bytes that make up the invalid sequence; none when the input ends inside an otherwise valid sequence.
  std::optional<std::uint8_t> error_len;

  // "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
  std::string text() const;
  friend bool operator==(const Utf8Error&, const Utf8Error&) = default;
};

// The first error in bytes, or none when they are valid UTF-8.
std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept;
bool is_utf8(std::string_view bytes) noexcept;

// For bytes that start with a byte of 0x80 or above: the length of the valid
// multi-byte sequences they start with, up to their first byte below 0x80 or
// their end; 0 when one of those sequences is not valid.
std::size_t valid_non_ascii_prefix(std::string_view bytes) noexcept;

// A NUL-terminated text measured and checked in one pass: the bytes up to the
// first NUL, or, when they are not UTF-8, the first error (text then ends there).
struct MeasuredText {
  std::string_view text;
  std::optional<Utf8Error> error;
};
MeasuredText measure_utf8_c_string(const char* text) noexcept;

// bytes with every invalid sequence (and an incomplete one at the end) replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

struct DecodedChar {
  char32_t value;
  std::uint8_t length;  // bytes consumed, 1..4
};
// The scalar value that bytes start with; none when bytes is empty or does not start with a valid sequence.
std::optional<DecodedChar> decode_utf8_char(std::string_view bytes) noexcept;

}  // namespace mervok::support
