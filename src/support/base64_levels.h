#pragma once
// The base64 codec at a chosen instruction-set level, for tests, fuzzing and benchmarks that
// hold each level against the portable code. The public functions use the widest level.

#include <cstddef>
#include <span>
#include <string_view>

#include "support/base64.h"

namespace mervok::support {

enum class Base64Level { portable, avx2, avx512vbmi };

// The levels this CPU runs, portable first and widest last; detected once.
std::span<const Base64Level> base64_levels();
std::string_view base64_level_name(Base64Level level);

// base64_encode_into and base64_decode_into at one of base64_levels().
void base64_encode_into_at(Base64Level level, std::string_view bytes, char* out);
[[nodiscard]] expected<std::size_t, Base64Error> base64_decode_into_at(Base64Level level, std::string_view text,
                                                                       char* out);

}  // namespace mervok::support
