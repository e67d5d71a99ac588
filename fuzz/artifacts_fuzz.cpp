// Artifacts, manifests and request documents from any input: each reader
// either fails with a placed message or yields a record whose written bytes
// read back to the same record and the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local/artifacts/detached_signature_artifact.h"
#include "local/artifacts/envelope_artifact.h"
#include "local/artifacts/protection_request.h"
#include "local/artifacts/tdf_artifact.h"
#include "support/utf8.h"

namespace mervok::local {
namespace {

template <class T, class Parse>
void check_round_trip(std::string_view input, Parse parse) {
  auto first = parse(input);
  if (!first) {
    if (first.error().line == 0) std::abort();  // every failure carries a position
    return;
  }
  const auto written = platform::write_json(*first);
  auto second = parse(written.view());
  if (!second || !(*second == *first) || platform::write_json(*second).view() != written.view()) std::abort();
}

}  // namespace
}  // namespace mervok::local

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mervok::local;
  using mervok::platform::read_json_text;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_round_trip<LocalEnvelopeArtifact>(input, parse_local_envelope_artifact);
  check_round_trip<LocalTdfArtifact>(input, parse_local_tdf_artifact);
  check_round_trip<LocalTdfManifest>(input, parse_local_tdf_manifest);
  check_round_trip<LocalDetachedSignatureArtifact>(input, parse_local_detached_signature_artifact);
  // Request documents arrive as text, which the interface has already checked as UTF-8.
  if (mervok::support::is_utf8(input)) {
    check_round_trip<LocalProtectionRequest>(input, read_json_text<LocalProtectionRequest>);
    check_round_trip<LocalAttributeEdit>(input, read_json_text<LocalAttributeEdit>);
  }
  return 0;
}
