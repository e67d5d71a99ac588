#include "support/quoted_text.h"

#include <array>
#include <cstdint>
#include <optional>

#include "support/unicode_tables.h"
#include "support/utf8.h"

namespace mervok::support {
namespace {

// Printable ASCII that stands for itself; everything else goes through the escaping path.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> table{};
  // Quote and backslash are left false so that they reach short_escape.
  for (unsigned b = 0x20; b < 0x7F; ++b) table[b] = b != '"' && b != '\\';
  return table;
}();

std::size_t plain_prefix(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size() && kPlainByte[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

void append_hex_escape(std::string& out, char prefix, std::uint32_t value) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  char digits[8];
  std::size_t count = 0;
  do {
    digits[count++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  out += '\\';
  out += prefix;
  out += '{';
  while (count > 0) out += digits[--count];
  out += '}';
}

// The short escape of c, or nullptr when it has none.
const char* short_escape(char32_t c) noexcept {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    case '\0':
      return "\\0";
    default:
      return nullptr;
  }
}

void append_char(std::string& out, std::string_view encoded, char32_t c) {
  if (const char* escape = short_escape(c)) {
    out += escape;
    return;
  }
  if (is_grapheme_extend(c) || !is_printable(c)) {
    append_hex_escape(out, 'u', c);
    return;
  }
  out.append(encoded);
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  // Enough for plain text; escapes may grow the string further.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  while (!text.empty()) {
    const std::size_t plain = plain_prefix(text);
    out.append(text.substr(0, plain));
    text.remove_prefix(plain);
    if (text.empty()) break;
    const std::optional<DecodedChar> decoded = decode_utf8_char(text);
    if (!decoded) {
      // Example: a lone 0xFF byte becomes \x{ff}, and decoding resumes at the next byte.
      append_hex_escape(out, 'x', static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    append_char(out, text.substr(0, decoded->length), decoded->value);
    text.remove_prefix(decoded->length);
  }
  out += '"';
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace mervok::support
