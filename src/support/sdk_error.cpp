/*
 * Builds error values from operating-system codes and renders any error as its kind prefix and
 * message.
 */
#include "support/sdk_error.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "support/file_limit.h"

namespace mervok {

namespace {
// Indexed by the ErrorKind value, so this order must follow the enum's.
constexpr std::string_view kPrefixes[] = {
    "IO error: ", "Invalid input: ", "Connection error: ", "Server error: ", "Serialization error: ",
};
}  // namespace

SdkError SdkError::os(int code) {
  char buffer[256];
  // This form of strerror_r returns the text, which may or may not be in buffer, so the pointer is
  // used.
  const char* description = strerror_r(code, buffer, sizeof buffer);
  std::string message = std::string(description) + " (os error " + std::to_string(code) + ")";
  if (code == EMFILE) message.append(": ").append(support::open_file_limit_text());
  return {ErrorKind::Io, std::move(message)};
}

std::string SdkError::text() const {
  const std::string_view prefix = kPrefixes[static_cast<std::size_t>(kind_)];
  std::string out;
  out.reserve(prefix.size() + message_.size());
  out.append(prefix).append(message_);
  return out;
}

}  // namespace mervok
