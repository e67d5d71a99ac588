/*
 * Checks header names, header values and URLs against the characters allowed, and compares ASCII
 * text without case by folding bit 0x20.
 */
#include "platform/client/http_text.h"

#include <algorithm>
#include <cstring>

namespace mervok::platform {

namespace {

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // ORing with 0x20 maps 'A' to 'Z' onto 'a' to 'z': 'Q' (0x51) becomes 'q' (0x71).
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also matches the string's terminating NUL, so c == 0 must be excluded separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_control(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c < 0x20 || c == 0x7F;
}

bool valid_header_value(std::string_view value) {
  // Tab is the only control character a value may hold.
  return std::none_of(value.begin(), value.end(), [](char c) { return is_control(c) && c != '\t'; });
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<std::string> invalid_header(std::span<const HttpHeader> headers) {
  for (const HttpHeader& h : headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(),
                                       [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
      return std::string("invalid HTTP header name");
    }
    if (!valid_header_value(h.value)) return "invalid HTTP header value for " + h.name;
  }
  return std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

bool is_https(std::string_view url) { return istarts_with(url, "https://"); }

std::optional<std::string> invalid_url(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), is_control)) return std::string("the URL holds a control character");
  const bool absolute = is_https(url) || istarts_with(url, "http://");
  const std::size_t host_start = url.find("://") + 3;
  if (!absolute || host_start >= url.size() || url[host_start] == '/') {
    return std::string("not an absolute http or https URL");
  }
  return std::nullopt;
}

}  // namespace mervok::platform
