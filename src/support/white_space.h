#pragma once
#include <string_view>

namespace mervok::support {

// The text without Unicode White_Space at either end (text must be UTF-8).
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

}  // namespace mervok::support
