// Key sources from any input: read or fail with a position, and resolve
// without crashing whatever the key text holds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ffi/key_input.h"
#include "internal/keyed_request.h"
#include "platform/model/record_mapping.h"
#include "support/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!mervok::support::is_utf8(input)) return 0;
  auto request = mervok::platform::read_json_text<mervok::test::KeyedRequest>(input);
  if (!request) {
    if (request.error().line == 0) std::abort();
    return 0;
  }
  auto key = mervok::ffi::resolve_symmetric_key_input(std::move(request->key_source), request->key_b64, "key_b64");
  if (!key && key.error().message().empty()) std::abort();
  return 0;
}
