// Any input read as each platform answer either fails with a positioned
// message or reads into a record whose written bytes read back and write again
// to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/model/bootstrap.h"
#include "platform/model/capabilities.h"
#include "platform/model/record_mapping.h"
#include "platform/plans/artifact_registration.h"
#include "platform/plans/evidence_ingestion.h"
#include "platform/plans/key_access_plan.h"
#include "platform/plans/policy_resolution.h"
#include "platform/plans/protection_plan.h"
#include "support/utf8.h"

namespace mervok::platform {
namespace {

template <class T>
void check_round_trip(std::string_view input, bool text) {
  auto first = text ? read_json_text<T>(input) : read_json_bytes<T>(input);
  if (!first) {
    if (first.error().line == 0) std::abort();  // every failure carries a position
    return;
  }
  const auto written = write_json(*first);
  auto second = read_json_text<T>(written.view());
  if (!second || write_json(*second).view() != written.view()) std::abort();
}

template <class... T>
void check_all(std::string_view input, bool text) {
  (check_round_trip<T>(input, text), ...);
}

}  // namespace
}  // namespace mervok::platform

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mervok::platform;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Answers arrive as text; bytes that are not UTF-8 go through the checking reader.
  check_all<SdkBootstrapResponse, SdkCapabilitiesResponse, CallerIdentityResponse, SdkPolicyResolveResponse,
            SdkProtectionPlanResponse, SdkKeyAccessPlanResponse, SdkArtifactRegisterResponse,
            SdkEvidenceIngestResponse>(input, mervok::support::is_utf8(input));
  return 0;
}
