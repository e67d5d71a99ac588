#pragma once
// Finds the next byte of a JSON string body that needs attention: a quote, a
// backslash or a control byte. String bodies can be many megabytes of base64,
// so this runs 64 bytes per step rather than a branch per byte.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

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

inline const char* find_string_special(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  auto special = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max);
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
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
  while (p < end && !is_string_special(static_cast<unsigned char>(*p))) ++p;
  return p;
#endif
}

}  // namespace mervok::platform::json
