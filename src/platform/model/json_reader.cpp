/*
 * Reads JSON from the byte range [begin_, end_) by advancing cur_, with typed reads for strings,
 * booleans, numbers and null, and separate steps that callers chain to walk arrays and objects. A
 * failure stores one Fault with an offset and returns false; take_error later turns that offset
 * into a line and a 1-based column. Strings with no escape are returned as views into the input
 * rather than copied. Containers read through the typed steps count against remaining_depth_,
 * while skip_value walks any nesting with its own stack. With redact_values_ set, error messages
 * name a value's type but not its content.
 */
#include "platform/model/json_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/model/json_scan.h"
#include "support/quoted_text.h"

namespace mervok::platform {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Returns -1 for any non-hex byte, which decode_hex4 turns into "invalid escape".
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one scalar value as UTF-8; e.g. U+20AC gives E2 82 AC. Callers never pass a surrogate,
// because parse_unicode_escape rejects lone ones and combines pairs first.
template <class Text>
void append_utf8(Text& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Whether significand * 10 + digit leaves the range of an unsigned 64-bit value.
bool grows_past_u64(std::uint64_t significand, unsigned digit) noexcept {
  // The limit is 18446744073709551615, so 1844674407370955161 followed by digit 5 still fits and
  // the same prefix followed by 6 does not.
  return significand > kU64Max / 10 || (significand == kU64Max / 10 && digit > kU64Max % 10);
}

// Powers of ten from 1e0 to 1e308, each the double nearest to it.
const std::array<double, 309>& powers_of_ten() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (int k = 0; k < 309; ++k) {
      char text[8];
      text[0] = '1';
      text[1] = 'e';
      auto [end, ec] = std::to_chars(text + 2, text + sizeof text, k);
      (void)ec;
      // The from_chars result is not checked, because every "1eK" text up to 1e308 is in range.
      std::from_chars(text, end, t[static_cast<std::size_t>(k)]);
    }
    return t;
  }();
  return table;
}

// Shortest text that reads back as the same double, always with a fraction or
// an exponent: 1.5, 100.0, -0.0, 1e100, 1.5e-7.
std::string format_float(double value) {
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  value = std::fabs(value);
  // Zero has no significant digits for the later steps, so both zeros are written directly, the
  // sign having been added already.
  if (value == 0) return out + "0.0";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e_pos = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // The '+' is skipped because std::from_chars for integers does not accept a leading plus sign.
  std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // the value is 0.digits * 10^kk
  const int k = kk - length;
  // An integer of up to 16 digits is written out with zero padding: 1e15 has kk 16 and gives
  // "1000000000000000.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string describe_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      return "integer `" + std::to_string(n.u) + "`";
    case JsonNumber::Kind::Negative:
      return "integer `" + std::to_string(n.i) + "`";
    case JsonNumber::Kind::Float:
      break;
  }
  // Floats are printed through format_float so that a whole number such as 2.0 still reads as
  // floating point, not as an integer.
  return "floating point `" + format_float(n.f) + "`";
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  support::append_quoted(out, s);
  return out;
}

std::string JsonReader::describe(const JsonNumber& n) const {
  // With redaction on, only the kind is named ("integer" or "floating point"), never the digits.
  if (!redact_values_) return describe_number(n);
  return n.kind == JsonNumber::Kind::Float ? "floating point" : "integer";
}

Status JsonReader::fail_at(std::size_t offset, std::string message) {
  fault_ = Fault{std::move(message), offset, true};
  return false;
}

// Records the offset one past the peeked byte, so the reported column is that byte's own 1-based
// column: in `[1,x]` the fault at `x` reports column 4. At the end of input the offset is the
// input's length.
Status JsonReader::fail_peek(std::string message) {
  return fail_at(offset() + (at_end() ? 0 : 1), std::move(message));
}

Status JsonReader::fail_here(std::string message) { return fail_at(offset(), std::move(message)); }

// Leaves the fault without a position; take_error uses the cursor at that moment unless
// place_fault_here pins it first.
Status JsonReader::fail_unplaced(std::string message) {
  fault_ = Fault{std::move(message), 0, false};
  return false;
}

// Only an unplaced fault is moved, so an earlier, more precise position is never overwritten.
void JsonReader::place_fault_here() noexcept {
  if (fault_ && !fault_->placed) {
    fault_->offset = offset();
    fault_->placed = true;
  }
}

JsonError JsonReader::take_error() const {
  JsonError error;
  if (!fault_) return error;
  error.message = fault_->message;
  const std::size_t at = fault_->placed ? fault_->offset : offset();
  const std::string_view before(begin_, at);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const auto lines = std::count(begin_, begin_ + line_start, '\n');
  error.line = 1 + static_cast<std::size_t>(lines);
  error.column = at - line_start;
  return error;
}

Status JsonReader::enter_nested() {
  // The counter is decremented before the check, so a starting value of N admits N-1 open
  // containers. A failure does not restore it.
  if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
  return true;
}

const char* JsonReader::find_string_special(const char* p, bool& utf8_valid) const noexcept {
  // UTF-8 is checked only while it is enabled and still valid; after the first invalid byte the
  // plain scan is used and the cleared flag is reported when the string closes.
  if (validate_utf8_ && utf8_valid) return json::find_string_special_checking_utf8(p, end_, utf8_valid);
  return json::find_string_special(p, end_);
}

Status JsonReader::close_string(bool utf8_valid) {
  // The quote is consumed first, so an invalid-UTF-8 failure is reported at the closing quote's
  // column.
  ++cur_;
  if (!utf8_valid) return fail_here("invalid unicode code point");
  return true;
}

template <class Text>
Status JsonReader::parse_string_body_into(Text& out) {
  std::string_view borrowed;
  bool is_borrowed = false;
  if (!parse_string_text(borrowed, out, is_borrowed)) return false;
  // Copies only on the fast path; after escapes, `out` already holds the decoded text.
  if (is_borrowed) out.assign(borrowed);
  return true;
}

Status JsonReader::parse_string_body(std::string& out) { return parse_string_body_into(out); }
Status JsonReader::parse_string_body(support::SecretString& out) { return parse_string_body_into(out); }

// `borrowed` points into the input and is valid only as long as it is. `out` is filled only when
// the string had escapes, and `is_borrowed` says which of the two holds the text.
Status JsonReader::parse_string_body_ref(std::string_view& borrowed, std::string& out, bool& is_borrowed) {
  return parse_string_text(borrowed, out, is_borrowed);
}
Status JsonReader::parse_string_body_ref(std::string_view& borrowed, support::SecretString& out,
                                         bool& is_borrowed) {
  return parse_string_text(borrowed, out, is_borrowed);
}

template <class Text>
Status JsonReader::parse_string_text(std::string_view& borrowed, Text& out, bool& is_borrowed) {
  // Cleared even on the fast path, so a reused target never keeps text from an earlier string.
  out.clear();
  // Every run between escapes is UTF-8 exactly when the whole text is: an
  // escape yields whole sequences, and no run can complete a sequence of another.
  bool utf8_valid = true;
  const char* start = cur_;
  cur_ = find_string_special(cur_, utf8_valid);
  // With no escape before the closing quote, the text is returned as a view of the input with no
  // copy.
  if (cur_ != end_ && *cur_ == '"') {
    borrowed = std::string_view(start, static_cast<std::size_t>(cur_ - start));
    is_borrowed = true;
    return close_string(utf8_valid);
  }
  is_borrowed = false;
  for (;;) {
    cur_ = find_string_special(cur_, utf8_valid);
    if (cur_ == end_) return fail_here("EOF while parsing a string");
    const char c = *cur_;
    // Runs are appended by pointer and length: built with clang, libstdc++'s
    // append of a pointer pair copies the whole text so far on every call.
    const auto run = static_cast<std::size_t>(cur_ - start);
    if (c == '"') {
      out.append(start, run);
      return close_string(utf8_valid);
    }
    if (c == '\\') {
      out.append(start, run);
      ++cur_;
      // parse_escape appends the decoded text and leaves cur_ after the escape, where the next run
      // starts.
      if (!parse_escape(out)) return false;
      start = cur_;
      continue;
    }
    // The control byte is consumed before failing, so fail_here reports its own column.
    ++cur_;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// Called with cur_ just past the backslash, and it consumes the escape letter whether or not it is
// valid.
template <class Text>
Status JsonReader::parse_escape(Text& out) {
  if (at_end()) return fail_here("EOF while parsing a string");
  const char c = *cur_++;
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': return parse_unicode_escape(out);
    default: return fail_here("invalid escape");
  }
}

Status JsonReader::decode_hex4(std::uint16_t& out) {
  if (end_ - cur_ < 4) {
    cur_ = end_;
    return fail_here("EOF while parsing a string");
  }
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    // The digit is consumed before it is checked, so a bad digit is reported at its own column.
    // Digits are combined high first: "00e9" gives 0xE9.
    const int digit = hex_value(*cur_++);
    if (digit < 0) return fail_here("invalid escape");
    value = (value << 4) | static_cast<unsigned>(digit);
  }
  out = static_cast<std::uint16_t>(value);
  return true;
}

template <class Text>
Status JsonReader::parse_unicode_escape(Text& out) {
  std::uint16_t first = 0;
  if (!decode_hex4(first)) return false;
  // A trailing surrogate cannot start a pair.
  if (first >= 0xDC00 && first <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (first < 0xD800 || first > 0xDBFF) {
    append_utf8(out, first);
    return true;
  }
  // A leading surrogate must be followed by the escape of a trailing one.
  for (const char expected : {'\\', 'u'}) {
    if (at_end()) return fail_here("EOF while parsing a string");
    if (*cur_++ != expected) return fail_here("unexpected end of hex escape");
  }
  std::uint16_t second = 0;
  if (!decode_hex4(second)) return false;
  if (second < 0xDC00 || second > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(first - 0xD800) << 10) | (second - 0xDC00u)));
  return true;
}

// The caller has consumed the first letter; each following byte is consumed before it is compared,
// so "nulx" fails at the `x` and "nul" at the end reports EOF.
Status JsonReader::parse_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (at_end()) return fail_here("EOF while parsing a value");
    if (*cur_++ != expected) return fail_here("expected ident");
  }
  return true;
}

// The sign must already be consumed. A leading zero may not be followed by a digit. A number with
// no fraction or exponent becomes Unsigned or Negative when it fits in 64 bits, and Float
// otherwise.
Status JsonReader::parse_number(bool negative, JsonNumber& out) {
  if (at_end()) return fail_here("EOF while parsing a value");
  const char first = *cur_++;
  std::uint64_t significand = 0;
  std::int64_t exponent = 0;
  bool is_float = false;
  if (first == '0') {
    // Rejects "01" at the second digit.
    if (!at_end() && is_digit(peek())) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (!at_end() && is_digit(peek())) {
      const unsigned digit = static_cast<unsigned>(peek() - '0');
      if (grows_past_u64(significand, digit)) {
        // Too long for 64 bits: the remaining digits only scale the value.
        is_float = true;
        while (!at_end() && is_digit(peek())) {
          eat();
          ++exponent;
        }
        break;
      }
      eat();
      significand = significand * 10 + digit;
    }
  } else {
    return fail_here("invalid number");
  }
  if (!at_end() && peek() == '.') {
    eat();
    is_float = true;
    bool any_digit = false;
    while (!at_end() && is_digit(peek())) {
      const unsigned digit = static_cast<unsigned>(peek() - '0');
      any_digit = true;
      if (grows_past_u64(significand, digit)) {
        while (!at_end() && is_digit(peek())) eat();
        break;
      }
      eat();
      significand = significand * 10 + digit;
      // Each fraction digit kept scales the value down: "1.25" becomes significand 125 with
      // exponent -2.
      --exponent;
    }
    // "1." and "1.e5" fail here: a point needs at least one digit after it.
    if (!any_digit) return fail_peek(at_end() ? "EOF while parsing a value" : "invalid number");
  }
  // An exponent always makes the number Float, so "1e2" reads as 100.0 and not as an integer.
  if (!at_end() && (peek() == 'e' || peek() == 'E')) return parse_exponent(negative, significand, exponent, out);
  if (!is_float) {
    if (!negative) {
      out = {JsonNumber::Kind::Unsigned, significand, 0, 0};
    } else if (significand == 0 || significand > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      // "-0" and integers below the signed 64-bit range are floating point.
      out = {JsonNumber::Kind::Float, 0, 0, -static_cast<double>(significand)};
    } else {
      // 0 - significand is computed in unsigned arithmetic, so -9223372036854775808, whose
      // significand is one past the int64 maximum, converts to the int64 minimum without signed
      // overflow.
      out = {JsonNumber::Kind::Negative, 0, static_cast<std::int64_t>(0 - significand), 0};
    }
    return true;
  }
  return parse_exponent(negative, significand, exponent, out);
}

Status JsonReader::parse_exponent(bool negative, std::uint64_t significand, std::int64_t exponent, JsonNumber& out) {
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    eat();
    bool positive_exponent = true;
    if (!at_end() && (peek() == '+' || peek() == '-')) positive_exponent = *cur_++ == '+';
    if (at_end()) return fail_here("EOF while parsing a value");
    const char c = *cur_++;
    if (!is_digit(c)) return fail_here("invalid number");
    std::int64_t value = c - '0';
    constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
    while (!at_end() && is_digit(peek())) {
      const int digit = *cur_++ - '0';
      // Exponent digits stop adding at the int32 limit. A positive overflow with a nonzero
      // significand fails, while a negative one, or a zero significand, reads as a signed zero.
      if (value > kI32Max / 10 || (value == kI32Max / 10 && digit > kI32Max % 10)) {
        if (significand != 0 && positive_exponent) return fail_here("number out of range");
        while (!at_end() && is_digit(peek())) eat();
        out = {JsonNumber::Kind::Float, 0, 0, negative ? -0.0 : 0.0};
        return true;
      }
      value = value * 10 + digit;
    }
    exponent = positive_exponent ? exponent + value : exponent - value;
    // The clamp keeps the combined exponent within int32, so the index computed below always fits.
    exponent = std::clamp<std::int64_t>(exponent, std::numeric_limits<std::int32_t>::min(), kI32Max);
  }
  // Scale by powers of ten the way the value was written; beyond the double
  // range the literal is refused rather than read as infinity.
  const auto& pow10 = powers_of_ten();
  double f = static_cast<double>(significand);
  for (;;) {
    const std::uint64_t index = exponent < 0 ? static_cast<std::uint64_t>(-exponent) : static_cast<std::uint64_t>(exponent);
    // In the table's range, one multiply or divide by a correctly rounded power finishes the
    // value; an infinite product fails rather than yielding infinity.
    if (index < pow10.size()) {
      if (exponent >= 0) {
        f *= pow10[index];
        if (std::isinf(f)) return fail_here("number out of range");
      } else {
        f /= pow10[index];
      }
      break;
    }
    if (f == 0) break;
    if (exponent >= 0) return fail_here("number out of range");
    // A negative exponent beyond -308 is applied in steps: "1e-320" divides by 1e308 and then by
    // 1e12, giving a subnormal.
    f /= 1e308;
    exponent += 308;
  }
  // The sign is applied last, so "-0.0" and underflowing negatives give -0.0.
  out = {JsonNumber::Kind::Float, 0, 0, negative ? -f : f};
  return true;
}

template <class Text>
Status JsonReader::read_string_into(Text& out) {
  skip_whitespace();
  if (at_end()) return fail_peek("EOF while parsing a value");
  // invalid_type reads past the value it finds, so the error quotes that value and reports the
  // column where it ends.
  if (peek() != '"') return invalid_type("a string");
  eat();
  return parse_string_body_into(out);
}

Status JsonReader::read_string(std::string& out) { return read_string_into(out); }
Status JsonReader::read_string(support::SecretString& out) { return read_string_into(out); }

// Borrows from the input when the string has no escapes; otherwise the decoded text is in `owned`,
// as `is_borrowed` reports.
Status JsonReader::read_string_ref(std::string_view& borrowed, support::SecretString& owned,
                                   bool& is_borrowed) {
  skip_whitespace();
  if (at_end()) return fail_peek("EOF while parsing a value");
  if (peek() != '"') return invalid_type("a string");
  eat();
  return parse_string_body_ref(borrowed, owned, is_borrowed);
}

Status JsonReader::read_bool(bool& out) {
  skip_whitespace();
  if (at_end()) return fail_peek("EOF while parsing a value");
  if (peek() == 't') {
    eat();
    out = true;
    return parse_ident("rue");
  }
  if (peek() == 'f') {
    eat();
    out = false;
    return parse_ident("alse");
  }
  return invalid_type("a boolean");
}

// Accepts only an Unsigned number no larger than `max`. With max 255, "300" and "-1" fail as
// invalid values; "1.0" and "-0", which read as Float, fail as an invalid type.
Status JsonReader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expecting) {
  skip_whitespace();
  if (at_end()) return fail_peek("EOF while parsing a value");
  const char c = peek();
  if (c != '-' && !is_digit(c)) return invalid_type(expecting);
  const bool negative = c == '-';
  if (negative) eat();
  JsonNumber n;
  if (!parse_number(negative, n)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned:
      if (n.u > max) return fail_here("invalid value: " + describe(n) + ", expected " + std::string(expecting));
      out = n.u;
      return true;
    case JsonNumber::Kind::Negative:
      return fail_here("invalid value: " + describe(n) + ", expected " + std::string(expecting));
    case JsonNumber::Kind::Float:
      break;
  }
  return fail_here("invalid type: " + describe(n) + ", expected " + std::string(expecting));
}

// Consumes a scalar so it can be named in the error, and a malformed one fails with its own error
// instead. Brackets are named but left unconsumed.
Status JsonReader::invalid_type(std::string_view expecting) {
  if (at_end()) return fail_peek("expected value");
  std::string unexpected;
  switch (peek()) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      unexpected = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      unexpected = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      unexpected = "boolean `false`";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const bool negative = peek() == '-';
      if (negative) eat();
      JsonNumber n;
      if (!parse_number(negative, n)) return false;
      unexpected = describe(n);
      break;
    }
    case '"': {
      eat();
      std::string s;
      if (!parse_string_body(s)) return false;
      // The text of a string is left out when redaction is on.
      unexpected = redact_values_ ? "string" : describe_string(s);
      break;
    }
    case '[':
      unexpected = "sequence";
      break;
    case '{':
      unexpected = "map";
      break;
    default:
      return fail_peek("expected value");
  }
  return fail_here("invalid type: " + unexpected + ", expected " + std::string(expecting));
}

// Returns false both when there is no `n` and when the word is malformed; only the second case
// records a fault and moves the cursor.
bool JsonReader::read_null_if_present() {
  skip_whitespace();
  if (at_end() || peek() != 'n') return false;
  eat();
  return static_cast<bool>(parse_ident("ull"));
}

// `first` must start true. A `]` is reported as absent without being consumed, leaving it for
// end_array.
Status JsonReader::next_element(bool& first, bool& present) {
  skip_whitespace();
  if (at_end()) return fail_peek("EOF while parsing a list");
  if (peek() == ']') {
    present = false;
    return true;
  }
  if (!first) {
    if (peek() != ',') return fail_peek("expected `,` or `]`");
    eat();
    skip_whitespace();
    if (at_end()) return fail_peek("EOF while parsing a value");
    // "[1,]" fails here, at the bracket.
    if (peek() == ']') return fail_peek("trailing comma");
  }
  first = false;
  present = true;
  return true;
}

Status JsonReader::next_key(bool& first, bool& present, std::string& key) {
  if (!key_start(first, present)) return false;
  // key_start has already consumed the opening quote, so only the body is read here.
  return !present || parse_string_body(key);
}

Status JsonReader::next_key(bool& first, bool& present, std::string_view& key, std::string& scratch) {
  if (!key_start(first, present)) return false;
  if (!present) return true;
  bool is_borrowed = false;
  if (!parse_string_text(key, scratch, is_borrowed)) return false;
  // After escapes the view points into `scratch` and is valid only until `scratch` is next
  // written.
  if (!is_borrowed) key = scratch;
  return true;
}

// Consumes the opening quote of a key but leaves a closing `}` for end_object. "{,}" fails as a
// non-string key, because the comma check applies only after the first member.
Status JsonReader::key_start(bool& first, bool& present) {
  skip_whitespace();
  if (at_end()) return fail_peek("EOF while parsing an object");
  if (peek() == '}') {
    present = false;
    return true;
  }
  if (!first) {
    if (peek() != ',') return fail_peek("expected `,` or `}`");
    eat();
    skip_whitespace();
    if (at_end()) return fail_peek("EOF while parsing a value");
  }
  first = false;
  if (peek() == '"') {
    eat();
    present = true;
    return true;
  }
  if (peek() == '}') return fail_peek("trailing comma");
  return fail_peek("key must be a string");
}

Status JsonReader::expect_colon() {
  skip_whitespace();
  if (at_end()) return fail_peek("EOF while parsing an object");
  if (peek() != ':') return fail_peek("expected `:`");
  eat();
  return true;
}

// When an element loop has reached its end, the `]` is simply consumed. A caller that stops early
// gets "trailing characters" at the next element, or "trailing comma" when only `,]` remains.
Status JsonReader::end_array() {
  skip_whitespace();
  if (at_end()) return fail_peek("EOF while parsing a list");
  if (peek() == ']') {
    eat();
    return true;
  }
  if (peek() == ',') {
    eat();
    skip_whitespace();
    if (!at_end() && peek() == ']') return fail_peek("trailing comma");
  }
  return fail_peek("trailing characters");
}

Status JsonReader::end_object() {
  skip_whitespace();
  if (at_end()) return fail_peek("EOF while parsing an object");
  if (peek() == '}') {
    eat();
    return true;
  }
  if (peek() == ',') return fail_peek("trailing comma");
  return fail_peek("trailing characters");
}

// Consumes a `]`, or a `,` and the whitespace after it; anything else stays. The recorded fault is
// not changed.
void JsonReader::settle_array_after_failure() noexcept {
  skip_whitespace();
  if (at_end()) return;
  if (peek() == ']') {
    eat();
  } else if (peek() == ',') {
    eat();
    skip_whitespace();
  }
}

void JsonReader::settle_object_after_failure() noexcept {
  skip_whitespace();
  if (!at_end() && peek() == '}') eat();
}

Status JsonReader::skip_string_body() {
  for (;;) {
    cur_ = json::find_string_special(cur_, end_);
    if (cur_ == end_) return fail_here("EOF while parsing a string");
    const char c = *cur_;
    if (c == '"') {
      ++cur_;
      return true;
    }
    if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    ++cur_;
    if (at_end()) return fail_here("EOF while parsing a string");
    switch (*cur_++) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u': {
        std::uint16_t ignored = 0;
        if (!decode_hex4(ignored)) return false;
        break;
      }
      default:
        return fail_here("invalid escape");
    }
  }
}

// Follows the same grammar as parse_number without range checks, so "1e999" is skipped without
// error. A sign must already be consumed.
Status JsonReader::skip_number() {
  const char first = at_end() ? '\0' : *cur_;
  if (first == '0') {
    eat();
    if (!at_end() && is_digit(peek())) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    eat();
    while (!at_end() && is_digit(peek())) eat();
  } else {
    // The bad byte is consumed so the error is reported at its own column.
    if (!at_end()) eat();
    return fail_here("invalid number");
  }
  if (!at_end() && peek() == '.') {
    eat();
    bool any_digit = false;
    while (!at_end() && is_digit(peek())) {
      eat();
      any_digit = true;
    }
    if (!any_digit) return fail_peek("invalid number");
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    eat();
    if (!at_end() && (peek() == '+' || peek() == '-')) eat();
    const char c = at_end() ? '\0' : *cur_;
    if (!at_end()) eat();
    if (!is_digit(c)) return fail_here("invalid number");
    while (!at_end() && is_digit(peek())) eat();
  }
  return true;
}

// Walks nested values iteratively, so deep input cannot exhaust the call stack. This walk does not
// count against remaining_depth_.
Status JsonReader::skip_value() {
  // One bit per open container: set for an object, clear for an array.
  std::vector<std::uint64_t> frames;
  std::size_t depth = 0;
  auto push = [&](bool object) {
    // A new 64-bit word is added each time depth reaches a multiple of 64: depth 64 uses bit 0 of
    // frames[1].
    if (depth / 64 == frames.size()) frames.push_back(0);
    const std::uint64_t bit = std::uint64_t{1} << (depth % 64);
    frames[depth / 64] = object ? (frames[depth / 64] | bit) : (frames[depth / 64] & ~bit);
    ++depth;
  };
  auto top_is_object = [&] { return ((frames[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1) != 0; };

  for (;;) {
    // A value.
    skip_whitespace();
    if (at_end()) return fail_peek("EOF while parsing a value");
    bool opened = false;
    switch (peek()) {
      case 'n': eat(); if (!parse_ident("ull")) return false; break;
      case 't': eat(); if (!parse_ident("rue")) return false; break;
      case 'f': eat(); if (!parse_ident("alse")) return false; break;
      case '-': eat(); if (!skip_number()) return false; break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!skip_number()) return false;
        break;
      case '"': eat(); if (!skip_string_body()) return false; break;
      case '[': case '{':
        push(peek() == '{');
        eat();
        opened = true;
        break;
      default:
        return fail_peek("expected value");
    }
    if (depth == 0) return true;
    // Close finished containers until another value is due.
    bool accept_comma = !opened;
    for (;;) {
      skip_whitespace();
      const bool object = top_is_object();
      if (at_end()) return fail_peek(object ? "EOF while parsing an object" : "EOF while parsing a list");
      const char c = peek();
      if (accept_comma && c == ',') {
        eat();
        break;
      }
      // A close must match the innermost container: in "[}" the brace is refused as "expected `,`
      // or `]`" or "expected value".
      if ((c == ']' && !object) || (c == '}' && object)) {
        eat();
        if (--depth == 0) return true;
        accept_comma = true;
        continue;
      }
      if (accept_comma) return fail_peek(object ? "expected `,` or `}`" : "expected `,` or `]`");
      break;
    }
    // Inside an object each value needs a string key and a colon first, including after the comma
    // that follows an earlier member.
    if (top_is_object()) {
      skip_whitespace();
      if (at_end()) return fail_peek("EOF while parsing an object");
      if (peek() != '"') return fail_peek("key must be a string");
      eat();
      if (!skip_string_body()) return false;
      skip_whitespace();
      if (at_end()) return fail_peek("EOF while parsing an object");
      if (peek() != ':') return fail_peek("expected `:`");
      eat();
    }
  }
}

Status JsonReader::finish() {
  skip_whitespace();
  // Only whitespace may follow the top-level value.
  if (!at_end()) return fail_peek("trailing characters");
  return true;
}

}  // namespace mervok::platform
