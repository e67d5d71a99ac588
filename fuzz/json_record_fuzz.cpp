// Any input read as a record either fails with a positioned message or reads
// into a record whose written bytes read back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/model/descriptors.h"
#include "platform/model/enums.h"
#include "platform/model/record_mapping.h"
#include "support/utf8.h"

namespace mervok::platform {

struct FuzzRecord {
  std::string text;
  bool flag = false;
  std::uint64_t size = 0;
  std::uint8_t small = 0;
  std::optional<std::string> note;
  std::optional<ArtifactProfile> profile;
  std::vector<KeyTransportMode> modes;
  RequestContext caller;
  std::vector<PlatformDomainPlan> domains;
  std::optional<WorkloadDescriptor> workload;
  TextMap attributes;
};

template <>
struct RecordTraits<FuzzRecord> {
  static constexpr std::string_view name = "FuzzRecord";
  static constexpr MemberInfo members[] = {
      required<&FuzzRecord::text>("text"),
      defaulted<&FuzzRecord::flag>("flag"),
      defaulted<&FuzzRecord::size>("size"),
      defaulted<&FuzzRecord::small>("small"),
      optional<&FuzzRecord::note>("note"),
      optional<&FuzzRecord::profile>("profile"),
      defaulted<&FuzzRecord::modes>("modes"),
      defaulted<&FuzzRecord::caller>("caller"),
      defaulted<&FuzzRecord::domains>("domains"),
      optional<&FuzzRecord::workload>("workload"),
      defaulted<&FuzzRecord::attributes>("attributes"),
  };
};

template <class T>
void check_round_trip(std::string_view input, bool bytes) {
  auto first = bytes ? read_json_bytes<T>(input) : read_json_text<T>(input);
  if (!first) {
    if (first.error().line == 0) std::abort();  // every failure carries a position
    return;
  }
  const auto written = write_json(*first);
  auto second = read_json_bytes<T>(written.view());
  if (!second || write_json(*second).view() != written.view()) std::abort();
}

}  // namespace mervok::platform

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mervok::platform;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_round_trip<FuzzRecord>(input, true);
  check_round_trip<WorkloadDescriptor>(input, true);
  if (mervok::support::is_utf8(input)) {
    check_round_trip<FuzzRecord>(input, false);
    check_round_trip<RequestContext>(input, false);
  }
  return 0;
}
