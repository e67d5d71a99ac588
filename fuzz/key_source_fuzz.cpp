// Key sources from any input: read or fail with a position, and resolve
// without crashing whatever the key text holds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ffi/key_input.h"
#include "platform/model/record_mapping.h"
#include "support/utf8.h"

namespace mervok::ffi {
struct FuzzKeyedRequest {
  std::optional<FfiSymmetricKeySource> key_source;
  std::optional<std::string> key_b64;
};
}  // namespace mervok::ffi

namespace mervok::platform {
template <>
struct RecordTraits<ffi::FuzzKeyedRequest> {
  static constexpr std::string_view name = "FuzzKeyedRequest";
  static constexpr MemberInfo members[] = {
      optional<&ffi::FuzzKeyedRequest::key_source, ffi::KeySourceCodec>("key_source"),
      optional<&ffi::FuzzKeyedRequest::key_b64>("key_b64"),
  };
};
}  // namespace mervok::platform

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!mervok::support::is_utf8(input)) return 0;
  auto request = mervok::platform::read_json_text<mervok::ffi::FuzzKeyedRequest>(input);
  if (!request) {
    if (request.error().line == 0) std::abort();
    return 0;
  }
  auto key = mervok::ffi::resolve_symmetric_key_input(std::move(request->key_source), request->key_b64, "key_b64");
  if (!key && key.error().message().empty()) std::abort();
  return 0;
}
