#include "support/base64_x86.h"

#if MERVOK_BASE64_X86
#include <immintrin.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace mervok::support::base64_x86 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Symbol values for the 128 ASCII codes, 0x80 for anything else.
constexpr std::array<std::uint8_t, 128> make_ascii_values() {
  std::array<std::uint8_t, 128> table{};
  for (auto& v : table) v = 0x80;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kAsciiValues = make_ascii_values();

// Byte permutations of 64-byte vectors: which input byte each output byte takes.
using ByteOrder = std::array<std::uint8_t, 64>;

// Groups of three input bytes b0 b1 b2 spread to 32 bits as b1 b0 b2 b1.
constexpr ByteOrder make_spread() {
  constexpr std::uint8_t kFrom[4] = {1, 0, 2, 1};
  ByteOrder order{};
  for (std::uint8_t j = 0; j < 64; ++j) order[j] = 3 * (j / 4) + kFrom[j % 4];
  return order;
}
alignas(64) constexpr ByteOrder kSpread = make_spread();

// The three bytes of each 24-bit number, high first, gathered from its 32-bit word.
constexpr ByteOrder make_gather() {
  ByteOrder order{};
  for (std::uint8_t j = 0; j < 48; ++j) order[j] = 4 * (j / 3) + 2 - j % 3;
  return order;
}
alignas(64) constexpr ByteOrder kGather = make_gather();

// The same 16-byte table in both 128-bit lanes, since AVX2 byte shuffles stay within a lane.
[[gnu::target("avx2")]] __m256i both_lanes(const __m128i lane) { return _mm256_broadcastsi128_si256(lane); }

// Each 32-bit group b1 b0 b2 b1 (bytes in memory order) of three input bytes b0 b1 b2
// becomes its four 6-bit indices, one per byte: the 16-bit halves b0b1 and b1b2 hold the
// indices at bits 10, 4 and 6, 0, which one high and one low multiply move into place.
[[gnu::target("avx2")]] __m256i indices_avx2(const __m256i groups) {
  const __m256i first_third =
      _mm256_mulhi_epu16(_mm256_and_si256(groups, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
  const __m256i second_fourth =
      _mm256_mullo_epi16(_mm256_and_si256(groups, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(first_third, second_fourth);
}

// Index to character by adding the distance to its range of the alphabet: A-Z, a-z, then
// 0-9, "+" and "/" each get their own slot of a 16-entry table.
[[gnu::target("avx2")]] __m256i ascii_avx2(const __m256i indices) {
  const __m256i distances = both_lanes(_mm_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0));
  __m256i slot = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
  slot = _mm256_sub_epi8(slot, _mm256_cmpgt_epi8(indices, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(indices, _mm256_shuffle_epi8(distances, slot));
}

// Four 6-bit values per 32-bit group (in memory order) packed into one 24-bit number.
[[gnu::target("avx2")]] __m256i merge_avx2(const __m256i values) {
  const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
  return _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
}

// 24 bytes to 32 characters; each lane takes 12 bytes from a 16-byte load, so it reads 28.
[[gnu::target("avx2")]] __m256i encode_step_avx2(const unsigned char* in) {
  const __m256i spread = both_lanes(_mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
  const __m256i bytes = _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
  return ascii_avx2(indices_avx2(_mm256_shuffle_epi8(bytes, spread)));
}

// Unmasked byte permutes and shifts: GCC 12 takes the plain forms' undefined pass-through
// operand for an uninitialized read, and a full mask compiles to the same instruction.
constexpr __mmask64 kAllBytes = ~__mmask64{0};

[[gnu::target("avx512vbmi,avx512bw,avx512f")]] __m512i permute_bytes(const __m512i indices, const __m512i table) {
  return _mm512_maskz_permutexvar_epi8(kAllBytes, indices, table);
}

[[gnu::target("avx512vbmi,avx512bw,avx512f")]] __m512i shift_bytes(const __m512i offsets, const __m512i words) {
  return _mm512_maskz_multishift_epi64_epi8(kAllBytes, offsets, words);
}

// 48 bytes to 64 characters; reads 64 bytes.
[[gnu::target("avx512vbmi,avx512bw,avx512f")]] __m512i encode_step_avx512(const unsigned char* in) {
  const __m512i spread = _mm512_load_si512(kSpread.data());
  // Bit offsets of the four indices in each 32-bit group b1 b0 b2 b1, two groups per word.
  const __m512i offsets = _mm512_set1_epi64(0x3036242A1016040A);
  const __m512i indices = shift_bytes(offsets, permute_bytes(spread, _mm512_loadu_si512(in)));
  // The lookup uses only the low 6 bits of each index, so the 2 stray bits above need no mask.
  return permute_bytes(indices, _mm512_loadu_si512(kAlphabet));
}

// 64 symbols to 48 bytes, in the low 48 of the vector; reads 64 bytes.
struct Decoded {
  __m512i bytes;
  bool valid;  // every byte was a symbol of the alphabet
};

[[gnu::target("avx512vbmi,avx512bw,avx512f")]] Decoded decode_step_avx512(const unsigned char* in) {
  const __m512i text = _mm512_loadu_si512(in);
  const __m512i values = _mm512_permutex2var_epi8(_mm512_loadu_si512(kAsciiValues.data()), text,
                                                  _mm512_loadu_si512(kAsciiValues.data() + 64));
  // Top bit set: a non-ASCII byte or an ASCII byte outside the alphabet.
  const bool valid = _mm512_movepi8_mask(_mm512_or_si512(values, text)) == 0;
  const __m512i pairs = _mm512_maddubs_epi16(values, _mm512_set1_epi32(0x01400140));
  const __m512i merged = _mm512_madd_epi16(pairs, _mm512_set1_epi32(0x00011000));
  return {permute_bytes(_mm512_load_si512(kGather.data()), merged), valid};
}

// Text of 16 MiB or more is unlikely to stay in cache until it is read again, so the encoder
// writes it with streaming stores, which skip reading each cache line before overwriting it.
// Streaming stores are weakly ordered, so a fence finishes them before the caller publishes
// the text. (Decoding gains little from them: its larger stream is the one it reads.)
constexpr std::size_t kStreamingText = std::size_t{16} << 20;

}  // namespace

bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

bool cpu_has_avx512vbmi() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi");
}

[[gnu::target("avx2")]] std::size_t encode_avx2(const unsigned char* in, std::size_t n, char* out) {
  std::size_t done = 0;
  const auto misalignment = static_cast<int>(reinterpret_cast<std::uintptr_t>(out) % 32);
  if (n / 3 * 4 >= kStreamingText && misalignment % 4 == 0) {
    // A first step of up to 7 groups brings out to a 32-byte boundary, as streaming stores need.
    const int groups = (32 - misalignment) % 32 / 4;
    const __m256i first = _mm256_cmpgt_epi32(_mm256_set1_epi32(groups), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    _mm256_maskstore_epi32(reinterpret_cast<int*>(out), first, encode_step_avx2(in));
    done = 3 * static_cast<std::size_t>(groups);
    out += 4 * groups;
    for (; n - done >= 28; done += 24, out += 32) {
      _mm256_stream_si256(reinterpret_cast<__m256i*>(out), encode_step_avx2(in + done));
    }
    _mm_sfence();
  }
  for (; n - done >= 28; done += 24, out += 32) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), encode_step_avx2(in + done));
  }
  return done;
}

[[gnu::target("avx2")]] std::size_t decode_avx2(const unsigned char* in, std::size_t n, char* out) {
  // A byte is outside the alphabet when the classes of its low and high nibble overlap.
  const __m256i low_classes = both_lanes(
      _mm_setr_epi8(0x0B, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x07, 0x15, 0x17, 0x17, 0x17, 0x15));
  const __m256i high_classes = both_lanes(
      _mm_setr_epi8(0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01));
  // Distance from a symbol to its value by high nibble; "/" borrows slot 1 from "+".
  const __m256i distances = both_lanes(_mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m256i gather = both_lanes(_mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  const __m256i join_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  std::size_t done = 0;
  for (; n - done >= 32; done += 32, out += 24) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i low = _mm256_and_si256(text, nibble);
    const __m256i invalid =
        _mm256_and_si256(_mm256_shuffle_epi8(low_classes, low), _mm256_shuffle_epi8(high_classes, high));
    if (!_mm256_testz_si256(invalid, invalid)) break;
    const __m256i slot = _mm256_add_epi8(high, _mm256_cmpeq_epi8(text, _mm256_set1_epi8('/')));
    const __m256i values = _mm256_add_epi8(text, _mm256_shuffle_epi8(distances, slot));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(merge_avx2(values), gather), join_lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return done;
}

[[gnu::target("avx512vbmi,avx512bw,avx512f")]] std::size_t encode_avx512vbmi(const unsigned char* in, std::size_t n,
                                                                             char* out) {
  std::size_t done = 0;
  const auto misalignment = reinterpret_cast<std::uintptr_t>(out) % 64;
  if (n / 3 * 4 >= kStreamingText && misalignment % 4 == 0) {
    // A first step of up to 15 groups brings out to a cache line, as streaming stores need.
    const std::size_t groups = (64 - misalignment) % 64 / 4;
    _mm512_mask_storeu_epi8(out, (__mmask64{1} << (4 * groups)) - 1, encode_step_avx512(in));
    done = 3 * groups;
    out += 4 * groups;
    for (; n - done >= 64; done += 48, out += 64) {
      _mm512_stream_si512(reinterpret_cast<__m512i*>(out), encode_step_avx512(in + done));
    }
    _mm_sfence();
  }
  for (; n - done >= 64; done += 48, out += 64) _mm512_storeu_si512(out, encode_step_avx512(in + done));
  return done;
}

[[gnu::target("avx512vbmi,avx512bw,avx512f")]] std::size_t decode_avx512vbmi(const unsigned char* in, std::size_t n,
                                                                             char* out) {
  std::size_t done = 0;
  // Two steps per test; the first one's whole-vector store is overwritten by the second's.
  for (; n - done >= 128; done += 128, out += 96) {
    const Decoded first = decode_step_avx512(in + done);
    const Decoded second = decode_step_avx512(in + done + 64);
    if (!(first.valid && second.valid)) break;
    _mm512_storeu_si512(out, first.bytes);
    _mm512_mask_storeu_epi8(out + 48, (__mmask64{1} << 48) - 1, second.bytes);
  }
  constexpr __mmask64 kOutput = (__mmask64{1} << 48) - 1;
  for (; n - done >= 64; done += 64, out += 48) {
    const Decoded decoded = decode_step_avx512(in + done);
    if (!decoded.valid) break;
    _mm512_mask_storeu_epi8(out, kOutput, decoded.bytes);
  }
  return done;
}

}  // namespace mervok::support::base64_x86
#endif
