// The host's argument documents from any input: each reads or fails with a
// positioned message, never anything else.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ffi/client_options.h"
#include "ffi/request_documents.h"
#include "support/utf8.h"

namespace {

// The document is read and dropped. Only a failure without a line number aborts, so success needs
// no further check.
template <class Document>
void read_as(std::string_view input) {
  auto document = mervok::platform::read_json_text<Document>(input);
  if (!document && document.error().line == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Non-UTF-8 input is skipped, since these documents are read only through read_json_text.
  if (!mervok::support::is_utf8(input)) return 0;
  using namespace mervok::ffi;
  // The same input is read separately as each of the nine document types.
  read_as<FfiClientOptions>(input);
  read_as<FfiEnvelopeAccessRequest>(input);
  read_as<FfiEnvelopeProtectRequest>(input);
  read_as<FfiEnvelopeRewrapRequest>(input);
  read_as<FfiTdfSetAttributesRequest>(input);
  read_as<FfiTdfEditAttributesRequest>(input);
  read_as<FfiPrepareLocalProtectionRequest>(input);
  read_as<FfiDetachedSignatureSignRequest>(input);
  read_as<FfiDetachedSignatureVerifyRequest>(input);
  return 0;
}
