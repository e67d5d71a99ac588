#include "support/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/base64_levels.h"

namespace mervok::support {
namespace {

using namespace std::string_literals;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
  return bytes;
}

std::string openssl_encode(std::string_view bytes) {
  std::string text(base64_encoded_length(bytes.size()) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// Runs both decoding entry points and checks they agree; returns the error text or the bytes.
struct Outcome {
  bool ok;
  std::string value;
};

Outcome decode(std::string_view text) {
  ByteBuffer buffer;
  const auto appended = base64_decode_append(text, buffer);
  const auto decoded = base64_decode(text);
  if (appended.has_value() != decoded.has_value()) {
    ADD_FAILURE() << "entry points disagree on " << text;
    return {false, "disagreement"};
  }
  if (!decoded) {
    EXPECT_EQ(appended.error().text, decoded.error().text);
    return {false, decoded.error().text};
  }
  EXPECT_EQ(buffer.view(), *decoded);
  return {true, *decoded};
}

std::string error_of(std::string_view text) {
  const Outcome outcome = decode(text);
  EXPECT_FALSE(outcome.ok) << "decoded: " << text;
  return outcome.value;
}

TEST(Base64, Rfc4648VectorsBothWays) {
  const struct {
    const char* bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    const Outcome outcome = decode(c.text);
    EXPECT_TRUE(outcome.ok) << c.text << ": " << outcome.value;
    EXPECT_EQ(outcome.value, c.bytes);
  }
}

TEST(Base64, WholeAlphabetAndExtremeBytes) {
  const std::string all_ones(48, '\xff');
  EXPECT_EQ(base64_encode(all_ones), std::string(64, '/'));
  EXPECT_EQ(base64_encode("\xfb\xff"s), "+/8=");
  EXPECT_EQ(base64_encode("\0\0\0"s), "AAAA");
  const Outcome outcome = decode(kAlphabet);
  ASSERT_TRUE(outcome.ok) << outcome.value;
  EXPECT_EQ(base64_encode(outcome.value), kAlphabet);
}

// Every error text and which error wins when several apply.
TEST(Base64, DecodeErrorsAndTheirPrecedence) {
  const std::string key = base64_encode(random_bytes(32, 7));
  ASSERT_EQ(key.size(), 44u);
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"**", "Invalid symbol 42, offset 0."},
      {key + "\n", "Invalid symbol 10, offset 44."},
      {key.substr(0, 43), "Invalid padding"},
      {"QQQQQ", "Invalid input length: 5"},
      {"QQQQQQQQQ", "Invalid input length: 9"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"QUJ=", "Invalid last symbol 74, offset 2."},
      {"QQ==QQ==", "Invalid symbol 61, offset 2."},
      {"Q===", "Invalid symbol 61, offset 1."},
      {"====", "Invalid symbol 61, offset 0."},
      {"QQQQ=", "Invalid symbol 61, offset 4."},
      {"QQQ==", "Invalid symbol 61, offset 3."},
      {"QQ=", "Invalid padding"},
      {"QQ", "Invalid padding"},
      {"QQQ", "Invalid padding"},
      {"Q", "Invalid input length: 1"},
      {"=", "Invalid symbol 61, offset 0."},
      {"\n", "Invalid symbol 10, offset 0."},
      // A stray last byte after a 4n+1 text is named before earlier faults.
      {"*QQQ\n", "Invalid symbol 10, offset 4."},
      // ...but a valid last byte there lets the body be checked first.
      {"*QQQQ", "Invalid symbol 42, offset 0."},
      // Body faults come before tail faults, and '=' is not allowed in the body.
      {"Q*QQQR==", "Invalid symbol 42, offset 1."},
      {"QQ=QQQ==", "Invalid symbol 61, offset 2."},
      {"QUJD REVG", "Invalid symbol 32, offset 4."},
      {"\xffUJDQUJD", "Invalid symbol 255, offset 0."},
      // Tail: the first fault walking forward wins; data after '=' blames the '='.
      {"QUJD\377EVG", "Invalid symbol 255, offset 4."},
      {"QUJD\0UJD"s, "Invalid symbol 0, offset 4."},
      {"QQQ*", "Invalid symbol 42, offset 3."},
      {"QQ=Q", "Invalid symbol 61, offset 2."},
      {"QQ=*", "Invalid symbol 61, offset 2."},
      {"=QQQ", "Invalid symbol 61, offset 0."},
      {"Q*==", "Invalid symbol 42, offset 1."},
      {"QR=", "Invalid padding"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << "input: " << c.text;
}

TEST(Base64, EmptyTextDecodesToNothing) {
  const Outcome outcome = decode("");
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.value, "");
}

// Errors far into a long text: inside the block loop, in its leftover groups, and in the tail.
TEST(Base64, ErrorsDeepInLongTextNameTheFirstBadByte) {
  const std::string valid = base64_encode(random_bytes(3000, 11));
  ASSERT_EQ(valid.size(), 4000u);
  const struct {
    std::vector<std::pair<std::size_t, char>> edits;
    std::string error;
  } cases[] = {
      {{{2999, '*'}}, "Invalid symbol 42, offset 2999."},
      {{{1500, '*'}, {100, '-'}}, "Invalid symbol 45, offset 100."},
      {{{2003, '*'}, {2001, '='}}, "Invalid symbol 61, offset 2001."},
      {{{3990, '.'}}, "Invalid symbol 46, offset 3990."},
      {{{3995, '\n'}}, "Invalid symbol 10, offset 3995."},
      {{{3996, '*'}}, "Invalid symbol 42, offset 3996."},
      {{{3997, 'R'}, {3998, '='}, {3999, '='}}, "Invalid last symbol 82, offset 3997."},
  };
  for (const auto& c : cases) {
    std::string text = valid;
    for (const auto& [offset, byte] : c.edits) text[offset] = byte;
    EXPECT_EQ(error_of(text), c.error);
  }
  EXPECT_EQ(error_of(valid + "A"), "Invalid input length: 4001");
  EXPECT_EQ(error_of(valid.substr(0, 3999)), "Invalid padding");
}

// Each byte value at each position of a block-sized body: alphabet decodes, the rest is named.
TEST(Base64, EveryByteAtEveryBlockPosition) {
  const std::string valid = "QUJDREVGR0hJSktMTU5PUFFS";
  for (std::size_t position = 0; position < 20; ++position) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string text = valid;
      text[position] = static_cast<char>(byte);
      const Outcome outcome = decode(text);
      if (kAlphabet.find(static_cast<char>(byte)) != std::string_view::npos) {
        ASSERT_TRUE(outcome.ok) << position << " " << byte << ": " << outcome.value;
        EXPECT_EQ(base64_encode(outcome.value), text);
      } else {
        EXPECT_EQ(outcome.value,
                  "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(position) + ".");
      }
    }
  }
}

// Only a last symbol whose unused low bits are zero is canonical.
TEST(Base64, TrailingBitsMustBeZero) {
  for (std::size_t v = 0; v < 64; ++v) {
    const char symbol = kAlphabet[v];
    const std::string one_byte = "QQQQ"s + "Q" + symbol + "==";
    const std::string two_bytes = "QQQQ"s + "QQ" + symbol + "=";
    const std::string expect_one = "Invalid last symbol " + std::to_string(symbol) + ", offset 5.";
    const std::string expect_two = "Invalid last symbol " + std::to_string(symbol) + ", offset 6.";
    const Outcome first = decode(one_byte);
    const Outcome second = decode(two_bytes);
    EXPECT_EQ(first.ok, (v & 0xF) == 0) << one_byte;
    EXPECT_EQ(second.ok, (v & 0x3) == 0) << two_bytes;
    if (!first.ok) {
      EXPECT_EQ(first.value, expect_one);
    }
    if (!second.ok) {
      EXPECT_EQ(second.value, expect_two);
    }
  }
}

TEST(Base64, RoundTripMatchesOpenSsl) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 100; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {1000, 4096, 4097, 65537});
  for (const std::size_t n : lengths) {
    const std::string bytes = random_bytes(n, static_cast<std::uint32_t>(n));
    const std::string text = base64_encode(bytes);
    ASSERT_EQ(text, openssl_encode(bytes)) << n;
    ASSERT_EQ(text.size(), base64_encoded_length(n));
    const Outcome outcome = decode(text);
    ASSERT_TRUE(outcome.ok) << n << ": " << outcome.value;
    ASSERT_EQ(outcome.value, bytes) << n;
    ASSERT_LE(outcome.value.size(), base64_decoded_max_length(text.size()));
  }
}

TEST(Base64, EncodeIntoWritesExactlyTheEncodedLength) {
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string bytes = random_bytes(n, 3);
    std::string out(base64_encoded_length(n) + 16, '#');
    base64_encode_into(bytes, out.data());
    EXPECT_EQ(out.substr(base64_encoded_length(n)), std::string(16, '#')) << n;
  }
}

TEST(Base64, AppendKeepsExistingContent) {
  ByteBuffer buffer;
  buffer.append("head:");
  base64_encode_append("foobar", buffer);
  EXPECT_EQ(buffer.view(), "head:Zm9vYmFy");
  ASSERT_TRUE(base64_decode_append("Zm9vYg==", buffer));
  EXPECT_EQ(buffer.view(), "head:Zm9vYmFyfoob");
}

// Decoded bytes may be key material: a failed decode must neither grow the buffer nor
// leave what it already decoded in the storage behind it.
class Base64Failure : public ::testing::Test {
 protected:
  static constexpr std::string_view kPrefix = "kept";
  void SetUp() override { buffer_.append(kPrefix); }
  std::string_view storage_past_prefix(std::size_t n) const { return {buffer_.data() + kPrefix.size(), n}; }
  ByteBuffer buffer_;
};

TEST_F(Base64Failure, LeavesSizeAndWipesDecodedBytes) {
  const std::string secret(3000, '\x5a');
  std::string text = base64_encode(secret);
  text.back() = '*';  // fails in the tail, after the whole body was decoded
  const auto result = base64_decode_append(text, buffer_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Invalid symbol 42, offset 3999.");
  EXPECT_EQ(buffer_.view(), kPrefix);
  EXPECT_EQ(storage_past_prefix(2997).find('\x5a'), std::string_view::npos);
}

TEST_F(Base64Failure, FailureInsideTheBodyAlsoWipes) {
  std::string text = base64_encode(std::string(3000, '\x5a'));
  text[3000] = '!';
  const auto result = base64_decode_append(text, buffer_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Invalid symbol 33, offset 3000.");
  EXPECT_EQ(buffer_.view(), kPrefix);
  EXPECT_EQ(storage_past_prefix(2200).find('\x5a'), std::string_view::npos);
}

// Every instruction-set level this CPU runs must match the portable code byte for byte and
// text for text: the vector kernels take whole blocks of plain symbols and must leave every
// fault, and which one is named, to the portable code. Texts span several vector blocks.
class Base64AtLevel : public ::testing::TestWithParam<Base64Level> {
 protected:
  static constexpr char kUntouched = '\xa5';
  static constexpr std::size_t kGuard = 64;

  // Decodes into a buffer with guard bytes: an accepted text must touch nothing past its
  // bytes, and a failure must leave nothing it decoded (wiped bytes are zero).
  static Outcome decode_at(Base64Level level, std::string_view text) {
    std::string out(base64_decoded_max_length(text.size()) + kGuard, kUntouched);
    const auto decoded = base64_decode_into_at(level, text, out.data());
    if (!decoded) {
      EXPECT_EQ(out.find_first_not_of(std::string{kUntouched, '\0'}), std::string::npos) << "not wiped: " << text;
      return {false, decoded.error().text};
    }
    EXPECT_EQ(out.find_first_not_of(kUntouched, *decoded), std::string::npos) << "wrote past the end: " << text;
    out.resize(*decoded);
    return {true, out};
  }

  void expect_as_portable(std::string_view text) const {
    const Outcome expected = decode_at(Base64Level::portable, text);
    const Outcome actual = decode_at(GetParam(), text);
    EXPECT_EQ(actual.ok, expected.ok) << text;
    EXPECT_EQ(actual.value, expected.value) << text;
  }
};

TEST_P(Base64AtLevel, EncodesExactlyAsPortable) {
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {4095, 4096, 4097, 65536 + 7});
  for (const std::size_t n : lengths) {
    const std::string bytes = random_bytes(n, static_cast<std::uint32_t>(n) + 100);
    std::string expected(base64_encoded_length(n) + kGuard, kUntouched);
    std::string actual = expected;
    base64_encode_into_at(Base64Level::portable, bytes, expected.data());
    base64_encode_into_at(GetParam(), bytes, actual.data());
    ASSERT_EQ(actual, expected) << n;
    const Outcome decoded = decode_at(GetParam(), expected.substr(0, base64_encoded_length(n)));
    ASSERT_TRUE(decoded.ok) << n << ": " << decoded.value;
    ASSERT_EQ(decoded.value, bytes) << n;
  }
}

// Past 16 MiB of text the encoder writes whole cache lines; the output may start anywhere.
TEST_P(Base64AtLevel, EncodesLongPayloadsAtAnyAlignment) {
  const std::string bytes = random_bytes((std::size_t{12} << 20) + 2, 31);
  std::string expected(base64_encoded_length(bytes.size()), '\0');
  base64_encode_into_at(Base64Level::portable, bytes, expected.data());
  std::string out(expected.size() + 128 + kGuard, kUntouched);
  char* const line = out.data() + (64 - reinterpret_cast<std::uintptr_t>(out.data()) % 64) % 64;
  for (const std::size_t offset : {0, 1, 4, 60}) {
    std::fill(out.begin(), out.end(), kUntouched);
    char* const start = line + offset;
    base64_encode_into_at(GetParam(), bytes, start);
    const auto before = static_cast<std::size_t>(start - out.data());
    EXPECT_EQ(out.find_first_not_of(kUntouched), before) << offset;
    EXPECT_TRUE(std::string_view(start, expected.size()) == expected) << offset;
    EXPECT_EQ(out.find_first_not_of(kUntouched, before + expected.size()), std::string::npos) << offset;
  }
}

// One fault of each kind at every position of texts of every length up to a few blocks,
// then pairs of faults, so the named one shows the precedence.
TEST_P(Base64AtLevel, DecodeFaultsMatchPortable) {
  // The next test tries every byte value; these stand for ASCII, padding and non-ASCII.
  const char faults[] = {'*', '=', '\xff'};
  std::mt19937 rng(17);
  for (std::size_t n = 0; n <= 160; ++n) {
    const std::string text = base64_encode(random_bytes(n, static_cast<std::uint32_t>(n)));
    for (std::size_t position = 0; position < text.size(); ++position) {
      for (const char fault : faults) {
        std::string faulty = text;
        faulty[position] = fault;
        expect_as_portable(faulty);
      }
    }
    for (int pair = 0; pair < 40 && text.size() > 1; ++pair) {
      std::string faulty = text;
      faulty[rng() % text.size()] = faults[rng() % std::size(faults)];
      faulty[rng() % text.size()] = faults[rng() % std::size(faults)];
      expect_as_portable(faulty);
      expect_as_portable(faulty + "\n");
    }
    // Lengths and last symbols: a stray or missing character, unused bits set, and either
    // of those behind a fault in the body.
    std::string late_fault = text;
    if (!text.empty()) late_fault[text.size() / 2] = '*';
    for (const std::string& base : {text, late_fault}) {
      expect_as_portable(base + "Q");
      expect_as_portable(base + "\n");
      expect_as_portable(base.substr(0, base.size() - std::min<std::size_t>(base.size(), 1)));
      expect_as_portable(base.substr(0, base.size() - std::min<std::size_t>(base.size(), 2)));
      const std::size_t last = base.find('=') == std::string::npos ? base.size() : base.find('=');
      if (last != 0 && last != base.size()) {
        std::string stray_bits = base;
        stray_bits[last - 1] = 'B';
        expect_as_portable(stray_bits);
      }
    }
  }
}

// Every byte value at each place of the first blocks, where the kernels classify symbols.
TEST_P(Base64AtLevel, EveryByteInsideTheBlocksMatchesPortable) {
  const std::string text = base64_encode(random_bytes(200, 23));
  for (std::size_t position = 0; position < 136; ++position) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string changed = text;
      changed[position] = static_cast<char>(byte);
      expect_as_portable(changed);
    }
  }
}

// Faults deep in a long text, at and around block edges, keep offsets from its start.
TEST_P(Base64AtLevel, FaultsDeepInLongTextMatchPortable) {
  const std::string text = base64_encode(random_bytes(48 * 1024, 29));
  expect_as_portable(text);
  for (std::size_t edge = 64; edge < text.size(); edge += 64 * 97) {
    for (std::size_t position = edge - 2; position < edge + 2; ++position) {
      std::string faulty = text;
      faulty[position] = '-';
      expect_as_portable(faulty);
    }
  }
}

// The vector levels only; a CPU without them runs none.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Base64AtLevel);
INSTANTIATE_TEST_SUITE_P(CpuLevels, Base64AtLevel, ::testing::ValuesIn(base64_levels().subspan(1)),
                         [](const auto& info) { return std::string{base64_level_name(info.param)}; });

}  // namespace
}  // namespace mervok::support
