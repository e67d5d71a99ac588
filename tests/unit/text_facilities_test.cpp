/*
 * Checks the text helpers against exact expected output. check_utf8 and is_utf8 must report the
 * index and length of the first error, and measure_utf8_c_string must agree with measuring a
 * string and then checking it. utf8_lossy must replace bad sequences, quoted and append_quoted
 * must escape only what would hide or confuse, and the white space test must follow the Unicode
 * property. The inputs stress range boundaries, positions around the blocks of the ASCII fast
 * path, and embedded NUL bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "support/quoted_text.h"
#include "support/unicode_tables.h"
#include "support/utf8.h"

namespace mervok::support {
namespace {

using namespace std::string_literals;

// Returns the text of the first error, or "valid" when check_utf8 finds none.
std::string error_text(std::string_view bytes) {
  const auto error = check_utf8(bytes);
  return error ? error->text() : "valid";
}

TEST(Utf8Check, AcceptsEveryBoundaryOfTheValidRanges) {
  // The "\0"s literal keeps its NUL as one byte of text; a plain literal would stop at the NUL and
  // give empty text.
  const std::string valid[] = {
      "",
      "plain ascii \x7F",
      "\0"s,
      "\xC2\x80",
      "\xDF\xBF",
      "\xE0\xA0\x80",
      "\xED\x9F\xBF",      // last scalar value before the surrogates
      "\xEE\x80\x80",      // first after them
      "\xEF\xBF\xBF",
      "\xF0\x90\x80\x80",  // first four-byte scalar value
      "\xF4\x8F\xBF\xBF",  // U+10FFFF
      "a\xC3\xA9z \xE6\x97\xA5 \xF0\x9F\x98\x80!",
  };
  for (const auto& bytes : valid) {
    EXPECT_EQ(error_text(bytes), "valid") << testing::PrintToString(bytes);
    EXPECT_TRUE(is_utf8(bytes)) << testing::PrintToString(bytes);
  }
}

// The reported length counts the bytes of a sequence that came before the byte that broke it. In
// E1 80 41 the first two bytes fit, so it reads 2 bytes from index 0, while a lead byte whose next
// byte is already out of range reads 1. Input that ends partway through a sequence is reported as
// incomplete, but only when every byte present fits.
TEST(Utf8Check, DescribesTheFirstErrorExactly) {
  const struct {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"abcde\xFFx", "invalid utf-8 sequence of 1 bytes from index 5"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong lead bytes
      {"\xC1\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xC2\x41", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\xE0\x9F\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong three-byte form
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xE1\x80\x41", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x8F\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong four-byte form
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
      {"\xF0\x90\x41", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF1\x80\x80\xC0", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xC3\xA9\xE2\x82\xAC\xFF", "invalid utf-8 sequence of 1 bytes from index 5"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xC2", "incomplete utf-8 byte sequence from index 0"},
      {"\xF4\x8F\xBF", "incomplete utf-8 byte sequence from index 0"},
      // A bad byte before the end makes the sequence invalid, not incomplete.
      {"\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF0\x90\x41", "invalid utf-8 sequence of 2 bytes from index 0"},
      {std::string(100'000, 'a') + "\xE2\x82\xAC" + std::string(5'000, 'b') + "\xFE",
       "invalid utf-8 sequence of 1 bytes from index 105003"},
      {std::string(70'001, ' ') + "\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 70001"},
  };
  // The failure message prints at most the first 16 bytes because two inputs run to thousands.
  // Their expected indexes are 100000 + 3 + 5000 = 105003 and 70001.
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.bytes), c.text) << testing::PrintToString(c.bytes.substr(0, 16));
    EXPECT_FALSE(is_utf8(c.bytes));
  }
}

// The ASCII fast path works on blocks; a high byte must be found wherever it falls within or after them.
TEST(Utf8Check, FindsErrorsAtEveryOffsetAroundTheBlockSizes) {
  // Offsets 0 to 199 put each error at every position across several blocks.
  for (std::size_t offset = 0; offset < 200; ++offset) {
    const std::string ascii(offset, 'a');
    const std::string index = std::to_string(offset);
    EXPECT_EQ(error_text(ascii + "\xFF" + std::string(130, 'b')),
              "invalid utf-8 sequence of 1 bytes from index " + index);
    EXPECT_EQ(error_text(ascii + "\xE2\x82"), "incomplete utf-8 byte sequence from index " + index);
    EXPECT_EQ(error_text(ascii + "\xE2\x82\xAC" + ascii + "\xE2\x82\xAC"), "valid") << offset;
    // The two-byte sequence at the front moves the stray continuation byte to offset + 2, for
    // example 7 when offset is 5.
    EXPECT_EQ(error_text("\xC3\xA9" + ascii + "\x80"),
              "invalid utf-8 sequence of 1 bytes from index " + std::to_string(offset + 2));
  }
}

// The one-pass form of an argument must agree with measuring it and then
// checking it, wherever the text starts relative to the block alignment and
// wherever its NUL falls, inside a sequence included.
TEST(Utf8Check, MeasuringACStringAgreesWithCheckingItsBytes) {
  const std::string texts[] = {
      "",
      "plain ascii \x7F",
      "a\xC3\xA9z \xE6\x97\xA5 \xF0\x9F\x98\x80!",
      "abcde\xFFx",
      "x\xC2\x41",
      "\xE1\x80\x41",
      "ab\xE2\x82",
      "ab\xE2\x82\0\xAC"s,  // the NUL ends the text inside a sequence
      "ab\xE2\0\x82\xAC"s,
      "before\0\xFF after"s,
      std::string(100, 'a') + "\xF4\x8F\xBF",
      std::string(70, 'b') + "\xC3\xA9" + std::string(40, 'c') + "\xFE",
  };
  for (const std::string& text : texts) {
    // Expected results come from the text up to its first NUL, the same stopping point
    // measure_utf8_c_string must find by itself. In "ab\xE2\0..." that leaves ab and a lone lead
    // byte, which is incomplete at index 2.
    const std::string_view expected_text(text.c_str());
    const auto expected_error = check_utf8(expected_text);
    // Shifts of 0 to 31 start the text at every alignment within a 32-byte span.
    for (std::size_t shift = 0; shift < 32; ++shift) {
      const std::string shifted = std::string(shift, ' ') + text;
      const MeasuredText measured = measure_utf8_c_string(shifted.c_str() + shift);
      EXPECT_EQ(measured.error, expected_error) << testing::PrintToString(text) << " shift " << shift;
      // The measured text is compared only on success, so nothing is expected of it after an
      // error.
      if (!expected_error) {
        EXPECT_EQ(measured.text, expected_text) << testing::PrintToString(text);
      }
    }
  }
}

// Each maximal invalid prefix becomes one U+FFFD and the byte that broke it is read again, so F0
// 90 41 gives one replacement and then A. A byte that can never start a valid sequence is replaced
// on its own.
TEST(Utf8Lossy, ReplacesEachInvalidSequenceWithOneReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"valid \xE2\x82\xAC text", "valid \xE2\x82\xAC text"},
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xF0\x90\x41", fffd + "A"},                  // the byte that broke the sequence starts over
      {"\xF1\x80\x80\x41", fffd + "A"},
      {"\xED\xA0\x80", fffd + fffd + fffd},          // surrogate: each byte fails on its own
      {"\xC0\x80", fffd + fffd},
      {"\xE2\x82\xE2\x82\xAC", fffd + "\xE2\x82\xAC"},
      {"ab\xE2\x82", "ab" + fffd},                   // an incomplete tail is one replacement
      {"\xFF\xF1\x80\x80", fffd + fffd},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.expected) << testing::PrintToString(c.bytes);
}

TEST(QuotedText, EscapesExactlyTheCharactersThatWouldHideOrConfuse) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"it's", R"("it's")"},
      {"\t\r\n", R"("\t\r\n")"},
      {"a\0b"s, R"("a\0b")"},
      {"\x01\x1B\x7F", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},                        // C1 control
      {"\xC2\xAD", R"("\u{ad}")"},                        // soft hyphen, a format character
      {"\xC2\xA0|\xE3\x80\x80| ", "\"\\u{a0}|\\u{3000}| \""},  // only U+0020 prints among the spaces
      {"\xE2\x80\x8B\xE2\x80\x8D\xEF\xBB\xBF", R"("\u{200b}\u{200d}\u{feff}")"},
      {"\xE2\x80\xA8", R"("\u{2028}")"},
      {"\xEE\x80\x80", R"("\u{e000}")"},                  // private use
      {"\xCD\xB8", R"("\u{378}")"},                       // unassigned
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},
      {"e\xCC\x81", R"("e\u{301}")"},                     // combining acute accent
      {"\xE2\x9D\xA4\xEF\xB8\x8F", R"("❤\u{fe0f}")"},     // variation selector
      {"\xF3\xA0\x84\x80", R"("\u{e0100}")"},
      {"\xE0\xA4\x95\xE0\xA4\x83", R"("कः")"},            // a spacing mark is not Grapheme_Extend
      {"é ÿ ¡ 日本 😀 \xEF\xBF\xBD", R"("é ÿ ¡ 日本 😀 �")"},
      {std::string(300, 'x') + "\"" + std::string(300, 'y'),
       "\"" + std::string(300, 'x') + "\\\"" + std::string(300, 'y') + "\""},
  };
  // The 600-character case checks an escape in the middle of long text.
  for (const auto& c : cases) EXPECT_EQ(support::quoted(c.text), c.expected) << testing::PrintToString(c.text);
}

TEST(QuotedText, ShowsBytesThatAreNotUtf8AsHexAndAppends) {
  std::string out = "value ";
  // Bytes that do not decode as UTF-8 are shown one at a time as \x{hex}, each byte of the
  // truncated tail included, and the quoted result is appended after the existing text.
  append_quoted(out, "a\xFF" "b\xE2\x82");
  EXPECT_EQ(out, R"(value "a\x{ff}b\x{e2}\x{82}")");
}

// Membership follows the White_Space property: U+0085 and the no-break spaces count, while U+180E,
// U+200B, U+2060 and U+FEFF do not.
TEST(UnicodeTables, WhiteSpaceFollowsThePropertyNotTheCategory) {
  for (const char32_t c : {U'\t', U'\n', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                           U'\u2028', U'\u2029', U'\u202F', U'\u3000'})
    EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  for (const char32_t c : {U'a', U'\0', U'\u180E', U'\u200B', U'\u2060', U'\uFEFF', U'\U0010FFFF'})
    EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace mervok::support
