#pragma once
// Base64 through OpenSSL's block codec, for tests, benchmarks and fuzz targets
// that must check the library's texts without using its own codec.

#include <optional>
#include <string>
#include <string_view>

namespace mervok::test {

std::string openssl_base64(std::string_view bytes);
// Nothing when the text is not padded base64.
std::optional<std::string> openssl_unbase64(std::string_view text);

}  // namespace mervok::test
