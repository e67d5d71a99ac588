#pragma once
// The texts of a request that HTTP, and this client, allow.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/client/http_transport.h"

namespace mervok::platform {

// Header names and values HTTP does not allow are refused before sending;
// the value is never quoted, as it may be a credential.
std::optional<std::string> invalid_header(std::span<const HttpHeader> headers);

// Only absolute http and https URLs are used as they are: libcurl would guess
// a scheme for anything else, and a control character (NUL above all) would
// cut the URL short.
std::optional<std::string> invalid_url(std::string_view url);

// ASCII letters compared without case.
bool iequals(std::string_view a, std::string_view b);

bool is_https(std::string_view url);

}  // namespace mervok::platform
