// Decoding is strict, so anything it accepts is the canonical text of its bytes and must
// re-encode to exactly the input; any bytes must also survive an encode-decode round trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/base64.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_decoded_reencodes(input);
  check_round_trip(input);
  return 0;
}
