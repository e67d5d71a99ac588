#include "support/sdk_error.h"

#include <cstring>
#include <string_view>

namespace mervok {

namespace {
constexpr std::string_view kPrefixes[] = {
    "IO error: ", "Invalid input: ", "Connection error: ", "Server error: ", "Serialization error: ",
};
}  // namespace

SdkError SdkError::os(int code) {
  char buffer[256];
  const char* description = strerror_r(code, buffer, sizeof buffer);
  return {ErrorKind::Io, std::string(description) + " (os error " + std::to_string(code) + ")"};
}

std::string SdkError::text() const {
  const std::string_view prefix = kPrefixes[static_cast<std::size_t>(kind_)];
  std::string out;
  out.reserve(prefix.size() + message_.size());
  out.append(prefix).append(message_);
  return out;
}

}  // namespace mervok
