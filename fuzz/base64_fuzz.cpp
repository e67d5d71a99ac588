// Decoding is strict, so anything it accepts is the canonical text of its bytes and must
// re-encode to exactly the input; any bytes must also survive an encode-decode round trip.
// Every instruction-set level this CPU runs must match the portable code byte for byte and
// text for text, on the input both as text to decode and as bytes to encode.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/base64.h"
#include "support/base64_levels.h"

namespace {

using namespace mervok::support;

void check_decoded_reencodes(std::string_view input) {
  const auto decoded = base64_decode(input);
  if (!decoded) {
    if (decoded.error().text.empty()) std::abort();
    return;
  }
  if (base64_encode(*decoded) != input) std::abort();
}

void check_round_trip(std::string_view input) {
  ByteBuffer text;
  base64_encode_append(input, text);
  if (text.size() != base64_encoded_length(input.size())) std::abort();
  ByteBuffer bytes;
  if (!base64_decode_append(text.view(), bytes)) std::abort();
  if (bytes.view() != input) std::abort();
}

// Output at one level; the guard bytes past the room catch a write out of bounds.
struct LevelOutput {
  bool ok = false;
  std::string text;
};

constexpr std::size_t kGuard = 64;

LevelOutput encode_at(Base64Level level, std::string_view bytes) {
  std::string out(base64_encoded_length(bytes.size()) + kGuard, '#');
  base64_encode_into_at(level, bytes, out.data());
  return {true, out};
}

LevelOutput decode_at(Base64Level level, std::string_view text) {
  std::string out(base64_decoded_max_length(text.size()) + kGuard, '#');
  const auto decoded = base64_decode_into_at(level, text, out.data());
  if (!decoded) return {false, decoded.error().text};
  // An accepted text touches nothing past its decoded bytes.
  if (out.find_first_not_of('#', *decoded) != std::string::npos) std::abort();
  out.resize(*decoded);
  return {true, out};
}

void check_levels_agree(std::string_view input) {
  const LevelOutput encoded = encode_at(Base64Level::portable, input);
  const LevelOutput decoded = decode_at(Base64Level::portable, input);
  for (const Base64Level level : base64_levels()) {
    const LevelOutput e = encode_at(level, input);
    const LevelOutput d = decode_at(level, input);
    if (e.text != encoded.text || d.ok != decoded.ok || d.text != decoded.text) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_decoded_reencodes(input);
  check_round_trip(input);
  check_levels_agree(input);
  return 0;
}
