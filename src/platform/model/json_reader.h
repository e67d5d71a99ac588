#pragma once
// A single-pass reader over JSON input, positioned before a value. The
// primitives mirror what the record mapping needs; every failure is recorded
// once, with the position rule of the place that found it, and reading stops.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/model/json_error.h"
#include "support/secret_text.h"

namespace mervok::platform {

// A number literal as the reader saw it.
struct JsonNumber {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// Renders an unexpected value for type errors: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_number(const JsonNumber& n);
std::string describe_string(std::string_view s);

class [[nodiscard]] Status {
 public:
  constexpr Status(bool ok) : ok_(ok) {}  // NOLINT: implicit by design
  constexpr explicit operator bool() const { return ok_; }

 private:
  bool ok_;
};

class JsonReader {
 public:
  static constexpr int kDepthLimit = 128;

  JsonReader(std::string_view input, bool validate_utf8) noexcept
      : begin_(input.data()), cur_(input.data()), end_(input.data() + input.size()), validate_utf8_(validate_utf8) {}

  // Type and value errors then name only the kind of an unexpected number or
  // string, not its text: for documents that may carry secrets.
  void redact_values() noexcept { redact_values_ = true; }

  // Input inspection.
  void skip_whitespace() noexcept {
    while (cur_ < end_ && is_whitespace(*cur_)) ++cur_;
  }
  bool at_end() const noexcept { return cur_ == end_; }
  char peek() const noexcept { return *cur_; }
  void eat() noexcept { ++cur_; }
  std::size_t offset() const noexcept { return static_cast<std::size_t>(cur_ - begin_); }

  // Failures. A failure found while looking at a byte not yet taken is placed
  // just after it; one found after taking a value is placed where reading
  // stands; an unplaced one is placed by the enclosing record reader.
  Status fail_peek(std::string message);
  Status fail_here(std::string message);
  Status fail_unplaced(std::string message);
  bool failed() const noexcept { return fault_.has_value(); }
  bool fault_unplaced() const noexcept { return fault_ && !fault_->placed; }
  void place_fault_here() noexcept;
  JsonError take_error() const;

  // Nesting: entering an array or object counts against the depth limit.
  Status enter_nested();
  void leave_nested() noexcept { ++remaining_depth_; }

  // Scalars, each positioned before the value (white space allowed).
  Status read_string(std::string& out);
  Status read_string(support::SecretString& out);
  // A string that refers into the input when it holds no escape, so that
  // megabytes of base64 are not copied before they are decoded.
  Status read_string_ref(std::string_view& borrowed, support::SecretString& owned, bool& is_borrowed);
  Status read_bool(bool& out);
  Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expecting);
  // Type failure for the value at the current position (consumes scalars).
  Status invalid_type(std::string_view expecting);
  // True when the next value is the literal null (consumed); false otherwise.
  // Check failed() after a false: a misspelt null is a failure.
  bool read_null_if_present();

  // Structure helpers shared by lists, maps and records.
  // After "[" (or a previous element): true when another element follows.
  Status next_element(bool& first, bool& present);
  // After "{" (or a previous member): reads the next key into key, or sets
  // present to false at "}" (not consumed).
  Status next_key(bool& first, bool& present, std::string& key);
  // The same, with the key referring into the input when it holds no escape
  // (else into scratch).
  Status next_key(bool& first, bool& present, std::string_view& key, std::string& scratch);
  Status expect_colon();
  // Closes an array or object whose last element was read.
  Status end_array();
  Status end_object();
  // After a failure inside an array or object: takes the closing bracket the
  // way a finished reading would, so that an unplaced failure is placed after it.
  void settle_array_after_failure() noexcept;
  void settle_object_after_failure() noexcept;

  // Skips one value of any kind, checking only its syntax. Iterative: no input
  // can exhaust the stack, and no depth limit applies.
  Status skip_value();
  // The string body after its opening quote, escapes resolved.
  Status parse_string_body(std::string& out);
  Status parse_string_body(support::SecretString& out);
  // The same, but a body without escapes is only located, not copied.
  Status parse_string_body_ref(std::string_view& borrowed, std::string& owned, bool& is_borrowed);
  Status parse_string_body_ref(std::string_view& borrowed, support::SecretString& owned, bool& is_borrowed);
  // A number literal after an optional "-" that the caller consumed.
  Status parse_number(bool negative, JsonNumber& out);
  // The rest of a literal ("rue", "alse", "ull") after its first letter.
  Status parse_ident(std::string_view rest);
  // After the whole document: only white space may follow.
  Status finish();

 private:
  struct Fault {
    std::string message;
    std::size_t offset = 0;
    bool placed = false;
  };
  static bool is_whitespace(char c) noexcept { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
  Status fail_at(std::size_t offset, std::string message);
  // Up to and including the opening quote of the next key; present is false at "}".
  Status key_start(bool& first, bool& present);
  // Text is std::string or support::SecretString.
  template <class Text>
  Status read_string_into(Text& out);
  template <class Text>
  Status parse_string_body_into(Text& out);
  template <class Text>
  Status parse_string_text(std::string_view& borrowed, Text& out, bool& is_borrowed);
  template <class Text>
  Status parse_escape(Text& out);
  template <class Text>
  Status parse_unicode_escape(Text& out);
  Status decode_hex4(std::uint16_t& out);
  Status skip_string_body();
  Status skip_number();
  Status parse_exponent(bool negative, std::uint64_t significand, std::int64_t exponent, JsonNumber& out);
  // The next byte of a string body that needs attention; when strings are
  // checked as UTF-8, the bytes passed over are checked on the way.
  const char* find_string_special(const char* p, bool& utf8_valid) const noexcept;
  // Takes the closing quote; a string that is not UTF-8 fails after it.
  Status close_string(bool utf8_valid);
  std::string describe(const JsonNumber& n) const;

  const char* begin_;
  const char* cur_;
  const char* end_;
  int remaining_depth_ = kDepthLimit;
  bool validate_utf8_;
  bool redact_values_ = false;
  std::optional<Fault> fault_;
};

}  // namespace mervok::platform
