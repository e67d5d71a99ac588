#include "support/utf8.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mervok::support {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// What a lead byte demands: the sequence length (0: never a lead byte) and the range of the second byte,
// which is where overlong forms, surrogates and values above U+10FFFF are ruled out.
struct LeadInfo {
  std::uint8_t length = 0;
  std::uint8_t second_min = 0;
  std::uint8_t second_max = 0;
};

constexpr LeadInfo lead_info_of(unsigned b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

constexpr std::array<LeadInfo, 256> kLeadInfo = [] {
  std::array<LeadInfo, 256> table{};
  for (unsigned b = 0; b < table.size(); ++b) table[b] = lead_info_of(b);
  return table;
}();

// Outcome for the one sequence at the start of a non-empty input.
struct SequenceCheck {
  std::uint8_t length = 0;     // bytes of the valid sequence; 0 when it is not valid
  std::uint8_t error_len = 0;  // bytes of the invalid sequence; 0 when the input ends inside a valid prefix
};

SequenceCheck check_sequence(const unsigned char* p, std::size_t available) noexcept {
  const LeadInfo lead = kLeadInfo[p[0]];
  if (lead.length == 0) return {0, 1};
  if (lead.length == 1) return {1, 0};
  if (available < 2) return {};
  if (p[1] < lead.second_min || p[1] > lead.second_max) return {0, 1};
  for (std::uint8_t k = 2; k < lead.length; ++k) {
    if (available <= k) return {};
    if ((p[k] & 0xC0) != 0x80) return {0, k};
  }
  return {lead.length, 0};
}

// Number of leading bytes below 0x80. Whole blocks are tested at once; only the block holding the first
// non-ASCII byte is looked at more closely.
std::size_t ascii_prefix(const unsigned char* p, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 64 <= n; i += 64) {
    const auto* block = reinterpret_cast<const __m128i*>(p + i);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(block), _mm_loadu_si128(block + 1)),
                                     _mm_or_si128(_mm_loadu_si128(block + 2), _mm_loadu_si128(block + 3)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; i + 16 <= n; i += 16) {
    const int high_bits = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (high_bits != 0) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(high_bits)));
  }
#else
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  for (; i + 16 <= n; i += 16) {
    std::uint64_t first;
    std::uint64_t second;
    std::memcpy(&first, p + i, 8);
    std::memcpy(&second, p + i + 8, 8);
    if (((first | second) & kHighBits) != 0) break;
  }
#endif
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Bytes before the first one that is NUL or not ASCII. Reads whole aligned
// 16-byte blocks, which never cross a page, so it may look past the NUL
// terminator but never past the page that holds it.
#if defined(__SSE2__)
__attribute__((no_sanitize_address)) std::size_t plain_ascii_prefix(const unsigned char* p) noexcept {
  std::size_t i = 0;
  while ((reinterpret_cast<std::uintptr_t>(p + i) & 15) != 0) {
    if (p[i] == 0 || p[i] >= 0x80) return i;
    ++i;
  }
  const __m128i zero = _mm_setzero_si128();
  for (;; i += 16) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, zero))));
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
  }
}
#else
std::size_t plain_ascii_prefix(const unsigned char* p) noexcept {
  std::size_t i = 0;
  while (p[i] != 0 && p[i] < 0x80) ++i;
  return i;
}
#endif

}  // namespace

std::string Utf8Error::text() const {
  if (!error_len) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      i += ascii_prefix(p + i, n - i);
      continue;
    }
    const SequenceCheck sequence = check_sequence(p + i, n - i);
    if (sequence.length == 0) {
      if (sequence.error_len == 0) return Utf8Error{i, std::nullopt};
      return Utf8Error{i, sequence.error_len};
    }
    i += sequence.length;
  }
  return std::nullopt;
}

bool is_utf8(std::string_view bytes) noexcept { return !check_utf8(bytes).has_value(); }

std::size_t valid_non_ascii_prefix(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n && p[i] >= 0x80) {
    const SequenceCheck sequence = check_sequence(p + i, n - i);
    if (sequence.length == 0) return 0;
    i += sequence.length;
  }
  return i;
}

MeasuredText measure_utf8_c_string(const char* text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  std::size_t i = 0;
  for (;;) {
    i += plain_ascii_prefix(p + i);
    if (p[i] == 0) return {std::string_view(text, i), std::nullopt};
    // A sequence ends where the text does: NUL is never a continuation byte.
    std::size_t available = 1;
    while (available < 4 && p[i + available] != 0) ++available;
    const SequenceCheck sequence = check_sequence(p + i, available);
    if (sequence.length == 0) {
      if (sequence.error_len == 0) return {std::string_view(text, i), Utf8Error{i, std::nullopt}};
      return {std::string_view(text, i), Utf8Error{i, sequence.error_len}};
    }
    i += sequence.length;
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (;;) {
    const std::optional<Utf8Error> error = check_utf8(bytes);
    if (!error) {
      out.append(bytes);
      return out;
    }
    out.append(bytes.substr(0, error->valid_up_to));
    out.append(kReplacementCharacter);
    if (!error->error_len) return out;
    bytes.remove_prefix(error->valid_up_to + *error->error_len);
  }
}

std::optional<DecodedChar> decode_utf8_char(std::string_view bytes) noexcept {
  if (bytes.empty()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const SequenceCheck sequence = check_sequence(p, bytes.size());
  switch (sequence.length) {
    case 1:
      return DecodedChar{p[0], 1};
    case 2:
      return DecodedChar{static_cast<char32_t>((p[0] & 0x1F) << 6 | (p[1] & 0x3F)), 2};
    case 3:
      return DecodedChar{static_cast<char32_t>((p[0] & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
    case 4:
      return DecodedChar{
          static_cast<char32_t>((p[0] & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)), 4};
    default:
      return std::nullopt;
  }
}

}  // namespace mervok::support
