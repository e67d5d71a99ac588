#include "ffi/payload.h"

#include "support/base64.h"

namespace mervok::ffi {

Result<std::string> decode_base64_member(std::string_view member, std::string_view text) {
  auto bytes = support::base64_decode(text);
  if (!bytes) return fail(ErrorKind::InvalidInput, "invalid base64 for " + std::string(member) + ": " + bytes.error().text);
  return std::move(*bytes);
}

}  // namespace mervok::ffi
