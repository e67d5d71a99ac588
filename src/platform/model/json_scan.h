#pragma once
// Finds the next byte of a JSON string body that needs attention: a quote, a
// backslash or a control byte. String bodies can be many megabytes of base64,
// so this runs 64 bytes per step rather than a branch per byte, and a reader
// that checks UTF-8 does so in the same pass.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "support/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mervok::platform::json {

constexpr bool is_string_special(unsigned char c) noexcept { return c == '"' || c == '\\' || c < 0x20; }

// Whether text is written as it stands between quotes.
constexpr bool needs_no_escape(std::string_view text) noexcept {
  for (const char c : text) {
    if (is_string_special(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

namespace detail {

// The first byte at or after p that needs attention, or end; with
// StopAtNonAscii, a byte of 0x80 and above needs attention too.
template <bool StopAtNonAscii>
inline const char* find_string_byte(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  auto special = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max);
    const __m128i found = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
    // Only the top bit of each byte is looked at, which v itself holds for non-ASCII bytes.
    if constexpr (StopAtNonAscii) return _mm_or_si128(found, v);
    return found;
  };
  auto first_of = [](const char* at, unsigned mask) { return at + __builtin_ctz(mask); };
  if (end - p < 16) {
    // Short text, mostly names and identifiers: one block, padded with a byte
    // that needs nothing, rather than a branch per byte.
    const auto n = static_cast<unsigned>(end - p);
    if (n == 0) return end;
    alignas(16) char block[16];
    std::memset(block, 'a', sizeof block);
    std::memcpy(block, p, n);
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special(block))) & ((1u << n) - 1);
    return mask != 0 ? first_of(p, mask) : end;
  }
  // One block first: most strings end within it.
  if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special(p))); mask != 0) return first_of(p, mask);
  p += 16;
  while (end - p >= 64) {
    const __m128i any = _mm_or_si128(_mm_or_si128(special(p), special(p + 16)),
                                     _mm_or_si128(special(p + 32), special(p + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    p += 64;
  }
  while (end - p >= 16) {
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special(p)));
    if (mask != 0) return first_of(p, mask);
    p += 16;
  }
  if (p == end) return end;
  // The last bytes: the block that ends at end, less the bytes already checked.
  const auto checked = static_cast<unsigned>(16 - (end - p));
  const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special(end - 16))) >> checked;
  return mask != 0 ? first_of(p, mask) : end;
#else
  while (p < end && !is_string_special(static_cast<unsigned char>(*p)) &&
         !(StopAtNonAscii && static_cast<unsigned char>(*p) >= 0x80)) {
    ++p;
  }
  return p;
#endif
}

}  // namespace detail

inline const char* find_string_special(const char* p, const char* end) noexcept {
  return detail::find_string_byte<false>(p, end);
}

// The same, stopping also at the first byte of 0x80 and above.
inline const char* find_string_special_or_non_ascii(const char* p, const char* end) noexcept {
  return detail::find_string_byte<true>(p, end);
}

// The same as find_string_special, checking as UTF-8 the bytes it passes over
// on the way: valid turns false at the first sequence that is not valid, and
// the rest is only scanned. A sequence is checked against the input that
// follows it; one cut short by the byte found is not valid, as no byte that
// needs attention continues a sequence.
inline const char* find_string_special_checking_utf8(const char* p, const char* end, bool& valid) noexcept {
  for (;;) {
    p = find_string_special_or_non_ascii(p, end);
    if (p == end || static_cast<unsigned char>(*p) < 0x80) return p;
    const std::size_t sequences =
        support::valid_non_ascii_prefix(std::string_view(p, static_cast<std::size_t>(end - p)));
    if (sequences == 0) {
      valid = false;
      return find_string_special(p, end);
    }
    p += sequences;
  }
}

}  // namespace mervok::platform::json
