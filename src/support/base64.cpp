#include "support/base64.h"

#include <openssl/crypto.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <version>

#include "support/base64_levels.h"
#include "support/base64_x86.h"

namespace mervok::support {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

constexpr int symbol_value(unsigned char c) {
  for (int i = 0; i < 64; ++i) {
    if (static_cast<unsigned char>(kAlphabet[i]) == c) return i;
  }
  return -1;
}

constexpr std::array<std::int8_t, 256> make_value_table() {
  std::array<std::int8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<std::int8_t>(symbol_value(static_cast<unsigned char>(c)));
  return table;
}
constexpr auto kValue = make_value_table();

bool is_symbol(unsigned char c) { return kValue[c] >= 0; }

// A word whose bytes lie in memory in the order b0 b1 b2 b3, so one store emits them.
constexpr std::uint32_t in_memory_order(std::uint32_t b0, std::uint32_t b1, std::uint32_t b2, std::uint32_t b3) {
  if constexpr (kLittleEndian) return b0 | b1 << 8 | b2 << 16 | b3 << 24;
  return b0 << 24 | b1 << 16 | b2 << 8 | b3;
}

// Each table holds a symbol's contribution to the three output bytes of its group, already
// shifted into place, so a group decodes with four lookups and three ORs. Invalid symbols set
// the fourth byte, which valid ones never touch, so one test per block finds any of them.
constexpr std::uint32_t kInvalidMark = in_memory_order(0, 0, 0, 1);
constexpr std::uint32_t kErrorMask = in_memory_order(0, 0, 0, 0xFF);

constexpr std::uint32_t group_contribution(int position, std::uint32_t v) {
  switch (position) {
    case 0:
      return in_memory_order(v << 2, 0, 0, 0);
    case 1:
      return in_memory_order(v >> 4, (v & 0xF) << 4, 0, 0);
    case 2:
      return in_memory_order(0, v >> 2, (v & 0x3) << 6, 0);
    default:
      return in_memory_order(0, 0, v, 0);
  }
}

using DecodeTable = std::array<std::uint32_t, 256>;

constexpr DecodeTable make_decode_table(int position) {
  DecodeTable table{};
  for (int c = 0; c < 256; ++c) {
    const int v = symbol_value(static_cast<unsigned char>(c));
    table[c] = v < 0 ? kInvalidMark : group_contribution(position, static_cast<std::uint32_t>(v));
  }
  return table;
}
constexpr DecodeTable kDecode0 = make_decode_table(0);
constexpr DecodeTable kDecode1 = make_decode_table(1);
constexpr DecodeTable kDecode2 = make_decode_table(2);
constexpr DecodeTable kDecode3 = make_decode_table(3);

// 12 input bits to the two characters they encode, in memory order.
constexpr std::array<std::uint16_t, 4096> make_pair_table() {
  std::array<std::uint16_t, 4096> table{};
  for (std::uint32_t i = 0; i < 4096; ++i) {
    const auto first = static_cast<unsigned char>(kAlphabet[i >> 6]);
    const auto second = static_cast<unsigned char>(kAlphabet[i & 63]);
    table[i] = static_cast<std::uint16_t>(kLittleEndian ? first | second << 8 : first << 8 | second);
  }
  return table;
}
constexpr auto kPairs = make_pair_table();

std::uint64_t load_big_endian64(const unsigned char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (kLittleEndian) x = __builtin_bswap64(x);
  return x;
}

// Four character pairs in output order as one 8-byte word.
std::uint64_t join_pairs(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
  if constexpr (kLittleEndian) return a | b << 16 | c << 32 | d << 48;
  return a << 48 | b << 32 | c << 16 | d;
}

// Encodes 6 bytes (reading 8) into 8 characters.
void encode_six(const unsigned char* in, char* out) {
  const std::uint64_t x = load_big_endian64(in);
  const std::uint64_t word =
      join_pairs(kPairs[x >> 52], kPairs[(x >> 40) & 0xFFF], kPairs[(x >> 28) & 0xFFF], kPairs[(x >> 16) & 0xFFF]);
  std::memcpy(out, &word, sizeof word);
}

void encode_three(const unsigned char* in, char* out) {
  const std::uint32_t x = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
  std::memcpy(out, &kPairs[x >> 12], 2);
  std::memcpy(out + 2, &kPairs[x & 0xFFF], 2);
}

void encode_final(const unsigned char* in, std::size_t n, char* out) {
  const std::uint32_t x = std::uint32_t{in[0]} << 16 | (n == 2 ? std::uint32_t{in[1]} << 8 : 0);
  out[0] = kAlphabet[x >> 18];
  out[1] = kAlphabet[(x >> 12) & 63];
  out[2] = n == 2 ? kAlphabet[(x >> 6) & 63] : '=';
  out[3] = '=';
}

std::uint32_t decode_group(const unsigned char* in) {
  return kDecode0[in[0]] | kDecode1[in[1]] | kDecode2[in[2]] | kDecode3[in[3]];
}

// Each group is stored as a 4-byte word 3 bytes apart, its fourth byte landing on the next
// group's first. The body never holds the final group, so the last store's extra byte lands
// in that group's room, and an accepted text always writes that byte again.
void store_group(char* out, std::uint32_t word) { std::memcpy(out, &word, sizeof word); }

// Decodes whole groups, one error test per block of four; returns how many groups decoded
// before the first one holding an invalid symbol (all of them when there is none).
std::size_t decode_groups(const unsigned char* in, std::size_t groups, char* out) {
  std::size_t g = 0;
  for (; g + 4 <= groups; g += 4) {
    const unsigned char* p = in + 4 * g;
    const std::uint32_t w0 = decode_group(p);
    const std::uint32_t w1 = decode_group(p + 4);
    const std::uint32_t w2 = decode_group(p + 8);
    const std::uint32_t w3 = decode_group(p + 12);
    if (((w0 | w1 | w2 | w3) & kErrorMask) != 0) break;
    char* o = out + 3 * g;
    store_group(o, w0);
    store_group(o + 3, w1);
    store_group(o + 6, w2);
    store_group(o + 9, w3);
  }
  for (; g < groups; ++g) {
    const std::uint32_t w = decode_group(in + 4 * g);
    if ((w & kErrorMask) != 0) break;
    store_group(out + 3 * g, w);
  }
  return g;
}

Base64Error invalid_symbol(unsigned char byte, std::size_t offset) {
  return {"Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + "."};
}

std::size_t first_invalid_symbol(const unsigned char* in, std::size_t from, std::size_t to) {
  while (from < to && is_symbol(in[from])) ++from;
  return from;
}

// The last partial-or-final group: its data symbols and how many "=" follow them.
struct Tail {
  std::uint32_t values[4] = {};
  std::size_t data = 0;
  std::size_t padding = 0;
};

expected<Tail, Base64Error> read_tail(const unsigned char* in, std::size_t start, std::size_t end) {
  Tail tail;
  std::size_t first_pad = 0;
  for (std::size_t i = start; i < end; ++i) {
    const unsigned char c = in[i];
    if (c == '=') {
      if (i - start < 2) return unexpected(invalid_symbol('=', i));
      if (tail.padding++ == 0) first_pad = i;
      continue;
    }
    if (tail.padding > 0) return unexpected(invalid_symbol('=', first_pad));
    if (!is_symbol(c)) return unexpected(invalid_symbol(c, i));
    tail.values[tail.data++] = static_cast<std::uint32_t>(kValue[c]);
  }
  return tail;
}

// Checks the tail's length, padding and unused low bits, then writes its bytes.
expected<std::size_t, Base64Error> decode_tail(const unsigned char* in, std::size_t start, std::size_t end, char* out) {
  auto tail = read_tail(in, start, end);
  if (!tail) return unexpected(std::move(tail).error());
  const std::size_t d = tail->data;
  if (end > 0 && d < 2) return unexpected(Base64Error{"Invalid input length: " + std::to_string(start + d)});
  if ((tail->padding + d) % 4 != 0) return unexpected(Base64Error{"Invalid padding"});
  if (d == 0) return 0;
  const std::uint32_t* v = tail->values;
  const std::uint32_t unused = d == 2 ? v[1] & 0xF : d == 3 ? v[2] & 0x3 : 0;
  if (unused != 0) {
    const std::size_t last = start + d - 1;
    return unexpected(
        Base64Error{"Invalid last symbol " + std::to_string(in[last]) + ", offset " + std::to_string(last) + "."});
  }
  const std::uint32_t bits = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
  const std::size_t bytes = d * 6 / 8;
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(bits >> (16 - 8 * i));
  return bytes;
}

void wipe(char* bytes, std::size_t n) {
  if (n != 0) OPENSSL_cleanse(bytes, n);
}

struct DecodeFailure {
  Base64Error error;
  std::size_t written;  // bytes of out that may hold decoded data
};

std::size_t body_length(std::size_t len) {
  const std::size_t whole = len - len % 4;
  if (len % 4 != 0) return whole;
  return whole == 0 ? 0 : whole - 4;
}

// A level's vector kernels, each returning how much of its input it handled; the portable
// code goes on from there.
struct Kernels {
  std::size_t (*encode)(const unsigned char* in, std::size_t n, char* out);
  std::size_t (*decode)(const unsigned char* in, std::size_t n, char* out);
};

std::size_t leave_all(const unsigned char*, std::size_t, char*) { return 0; }

Kernels kernels_for(Base64Level level) {
  switch (level) {
#if MERVOK_BASE64_X86
    case Base64Level::avx2:
      return {base64_x86::encode_avx2, base64_x86::decode_avx2};
    case Base64Level::avx512vbmi:
      return {base64_x86::encode_avx512vbmi, base64_x86::decode_avx512vbmi};
#endif
    default:
      return {leave_all, leave_all};
  }
}

const Kernels& widest_kernels() {
  static const Kernels kernels = kernels_for(base64_levels().back());
  return kernels;
}

void encode_portable(const unsigned char* in, std::size_t n, char* out) {
  // The wide step reads 8 bytes to use 6, so it stops while 8 remain readable.
  for (; n >= 14; n -= 12, in += 12, out += 16) {
    encode_six(in, out);
    encode_six(in + 6, out + 8);
  }
  for (; n >= 3; n -= 3, in += 3, out += 4) encode_three(in, out);
  if (n > 0) encode_final(in, n, out);
}

void encode_with(const Kernels& kernels, std::string_view bytes, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t done = kernels.encode(in, bytes.size(), out);
  encode_portable(in + done, bytes.size() - done, out + done / 3 * 4);
}

// Decodes into out, which has room for base64_decoded_max_length(text.size()) bytes. The
// kernel only takes blocks of plain symbols from the body, so every fault is found here.
expected<std::size_t, DecodeFailure> decode_into(const Kernels& kernels, std::string_view text, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t len = text.size();
  // A lone stray last byte (often a newline) is named before anything in front of it.
  if (len % 4 == 1 && in[len - 1] != '=' && !is_symbol(in[len - 1])) {
    return unexpected(DecodeFailure{invalid_symbol(in[len - 1], len - 1), 0});
  }
  const std::size_t body = body_length(len);
  const std::size_t fast = kernels.decode(in, body, out);
  const std::size_t groups = fast / 4 + decode_groups(in + fast, (body - fast) / 4, out + fast / 4 * 3);
  const std::size_t written = groups == 0 ? 0 : 3 * groups + 1;
  if (4 * groups < body) {
    const std::size_t bad = first_invalid_symbol(in, 4 * groups, body);
    return unexpected(DecodeFailure{invalid_symbol(in[bad], bad), written});
  }
  auto tail = decode_tail(in, body, len, out + 3 * groups);
  if (!tail) return unexpected(DecodeFailure{std::move(tail).error(), written});
  return 3 * groups + *tail;
}

expected<std::size_t, Base64Error> decode_wiping(const Kernels& kernels, std::string_view text, char* out) {
  auto decoded = decode_into(kernels, text, out);
  if (decoded) return *decoded;
  wipe(out, decoded.error().written);
  return unexpected(std::move(decoded).error().error);
}

}  // namespace

std::span<const Base64Level> base64_levels() {
  struct Levels {
    std::array<Base64Level, 3> levels{};
    std::size_t count = 0;
  };
  static const Levels detected = [] {
    Levels found;
    found.levels[found.count++] = Base64Level::portable;
#if MERVOK_BASE64_X86
    if (base64_x86::cpu_has_avx2()) found.levels[found.count++] = Base64Level::avx2;
    if (base64_x86::cpu_has_avx512vbmi()) found.levels[found.count++] = Base64Level::avx512vbmi;
#endif
    return found;
  }();
  return {detected.levels.data(), detected.count};
}

std::string_view base64_level_name(Base64Level level) {
  switch (level) {
    case Base64Level::avx2:
      return "avx2";
    case Base64Level::avx512vbmi:
      return "avx512vbmi";
    default:
      return "portable";
  }
}

void base64_encode_into_at(Base64Level level, std::string_view bytes, char* out) {
  encode_with(kernels_for(level), bytes, out);
}

expected<std::size_t, Base64Error> base64_decode_into_at(Base64Level level, std::string_view text, char* out) {
  return decode_wiping(kernels_for(level), text, out);
}

std::size_t base64_encoded_length(std::size_t n) { return (n / 3 + (n % 3 != 0)) * 4; }

std::size_t base64_decoded_max_length(std::size_t n) { return (n / 4 + (n % 4 != 0)) * 3; }

void base64_encode_into(std::string_view bytes, char* out) { encode_with(widest_kernels(), bytes, out); }

void base64_encode_append(std::string_view bytes, ByteBuffer& out) {
  const std::size_t n = base64_encoded_length(bytes.size());
  base64_encode_into(bytes, out.grow_uninitialized(n));
  out.commit(n);
}

std::string base64_encode(std::string_view bytes) {
  std::string text;
  const std::size_t n = base64_encoded_length(bytes.size());
#if defined(__cpp_lib_string_resize_and_overwrite)
  text.resize_and_overwrite(n, [&](char* out, std::size_t) noexcept {
    base64_encode_into(bytes, out);
    return n;
  });
#else
  text.resize(n);
  base64_encode_into(bytes, text.data());
#endif
  return text;
}

expected<std::size_t, Base64Error> base64_decode_into(std::string_view text, char* out) {
  return decode_wiping(widest_kernels(), text, out);
}

expected<void, Base64Error> base64_decode_append(std::string_view text, ByteBuffer& out) {
  auto decoded = base64_decode_into(text, out.grow_uninitialized(base64_decoded_max_length(text.size())));
  if (!decoded) return unexpected(std::move(decoded).error());
  out.commit(*decoded);
  return {};
}

expected<std::string, Base64Error> base64_decode(std::string_view text) {
  std::string bytes;
  std::optional<Base64Error> failure;
  const auto fill = [&](char* out, std::size_t) noexcept -> std::size_t {
    auto decoded = base64_decode_into(text, out);
    if (decoded) return *decoded;
    failure = std::move(decoded).error();
    return 0;
  };
  const std::size_t max = base64_decoded_max_length(text.size());
#if defined(__cpp_lib_string_resize_and_overwrite)
  bytes.resize_and_overwrite(max, fill);
#else
  bytes.resize(max);
  bytes.resize(fill(bytes.data(), max));
#endif
  if (failure) return unexpected(std::move(*failure));
  return bytes;
}

}  // namespace mervok::support
