/*
 * Escapes strings and formats unsigned integers for the compact writer, appending directly into
 * its byte buffer. Text with no byte needing an escape is copied in a single step.
 */
#include "platform/model/json_writer.h"

#include <charconv>

#include "platform/model/json_scan.h"

namespace mervok::platform {

void JsonWriter::string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = text.data();
  const char* end = p + text.size();
  // When no quote, backslash or control byte occurs, the whole text goes out through plain_string
  // in one copy.
  const char* special = json::find_string_special(p, end);
  if (special == end) return plain_string(text);
  // The reserve covers the text and a few escapes; more escapes simply grow the buffer.
  out_.ensure(text.size() + 8);
  out_.push_back('"');
  for (;;) {
    out_.append(std::string_view(p, static_cast<std::size_t>(special - p)));
    if (special == end) break;
    const auto c = static_cast<unsigned char>(*special);
    switch (c) {
      case '"': out_.append("\\\""); break;
      case '\\': out_.append("\\\\"); break;
      case '\b': out_.append("\\b"); break;
      case '\t': out_.append("\\t"); break;
      case '\n': out_.append("\\n"); break;
      case '\f': out_.append("\\f"); break;
      case '\r': out_.append("\\r"); break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(std::string_view(escape, 6));
      }
    }
    p = special + 1;
    special = json::find_string_special(p, end);
  }
  out_.push_back('"');
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  char digits[20];
  // Twenty bytes hold the longest uint64 value, 18446744073709551615, so the conversion cannot run
  // short.
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  out_.append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

}  // namespace mervok::platform
