/*
 * Trims Unicode White_Space from both ends of UTF-8 text: decoding forward from the front, and
 * from the back finding each last character's lead byte.
 */
#include "support/white_space.h"

#include "support/unicode_tables.h"
#include "support/utf8.h"

namespace mervok::support {

namespace {

// Length of the white-space character that ends text, or 0.
std::size_t trailing_space_length(std::string_view text) noexcept {
  std::size_t start = text.size();
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80 && text.size() - start < 3) --start;
  if (start == 0) return 0;
  --start;
  const auto decoded = decode_utf8_char(text.substr(start));
  if (!decoded || start + decoded->length != text.size() || !is_unicode_white_space(decoded->value)) return 0;
  return decoded->length;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  while (!text.empty()) {
    const auto decoded = decode_utf8_char(text);
    // A byte that does not decode ends the trim, like any character that is not white space.
    if (!decoded || !is_unicode_white_space(decoded->value)) break;
    text.remove_prefix(decoded->length);
  }
  for (std::size_t n; (n = trailing_space_length(text)) != 0;) text.remove_suffix(n);
  return text;
}

}  // namespace mervok::support
