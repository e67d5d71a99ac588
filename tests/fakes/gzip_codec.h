#pragma once
// gzip framing (RFC 1952) over zlib, for answers the fake sends with
// Content-Encoding: gzip and for tests that look inside them.

#include <optional>
#include <string>
#include <string_view>

namespace mervok::test {

std::string gzip_compress(std::string_view data);

// Empty when the input is not one complete gzip member.
std::optional<std::string> gzip_decompress(std::string_view data);

}  // namespace mervok::test
