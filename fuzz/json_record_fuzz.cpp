// Any input read as a record either fails with a positioned message or reads
// into a record whose written bytes read back to the same bytes; and a string
// read from bytes, checked as UTF-8 on the way, fares as reading it unchecked
// and then checking the text read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/model/descriptors.h"
#include "platform/model/enums.h"
#include "platform/model/json_reader.h"
#include "platform/model/record_mapping.h"
#include "support/utf8.h"

namespace mervok::platform {

// The members cover scalars of several widths, optional text, enum-valued fields, nested
// descriptor records, lists and a text map, so a single input reaches many of the member kinds the
// record mapping reads and writes.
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
  // Only text is declared with required; every other member is declared defaulted or optional, so
  // a document holding just a text member is enough to read.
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

// The bytes flag picks read_json_bytes or read_json_text for the first read. A success is written,
// read back and written again, and the two written texts must match; the records themselves are
// never compared.
template <class T>
void check_round_trip(std::string_view input, bool bytes) {
  auto first = bytes ? read_json_bytes<T>(input) : read_json_text<T>(input);
  if (!first) {
    if (first.error().line == 0) std::abort();  // every failure carries a position
    return;
  }
  const auto written = write_json(*first);
  // The read-back always goes through read_json_bytes, even after a text read, so the written
  // output must also pass the reader that checks UTF-8.
  auto second = read_json_bytes<T>(written.view());
  if (!second || write_json(*second).view() != written.view()) std::abort();
}

// The readers differ only in their second argument, which turns UTF-8 checking on or off. Each
// reads one string from the same input.
void check_utf8_verdict_of_string(std::string_view input) {
  JsonReader checked(input, true);
  JsonReader unchecked(input, false);
  std::string checked_text;
  std::string unchecked_text;
  const bool checked_ok = static_cast<bool>(checked.read_string(checked_text));
  const bool unchecked_ok = static_cast<bool>(unchecked.read_string(unchecked_text));
  const std::string checked_error = checked.take_error().text();
  // If the unchecked read fails, the checked one must fail with the same text. For an unterminated
  // "\xff, the structural error is reported, not the bad byte.
  if (!unchecked_ok) {
    if (checked_ok || checked_error != unchecked.take_error().text()) std::abort();
    return;
  }
  // The offsets are compared even when the checked read failed, so rejecting bad UTF-8 must not
  // move the reader any differently.
  if (checked.offset() != unchecked.offset()) std::abort();
  // Suppose the unchecked read succeeds and yields the three bytes of "a\xffb". is_utf8 rejects
  // them, so the checked reader must fail with exactly "invalid unicode code point".
  if (support::is_utf8(unchecked_text)) {
    if (!checked_ok || checked_text != unchecked_text) std::abort();
  } else if (checked_ok || checked.take_error().message != "invalid unicode code point") {
    std::abort();
  }
}

}  // namespace mervok::platform

// Byte-mode round trips run on any input. Text-mode ones get only input that is_utf8 accepts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mervok::platform;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_round_trip<FuzzRecord>(input, true);
  // WorkloadDescriptor is also read as a top-level document, not only as a nested member of
  // FuzzRecord.
  check_round_trip<WorkloadDescriptor>(input, true);
  check_utf8_verdict_of_string(input);
  if (mervok::support::is_utf8(input)) {
    check_round_trip<FuzzRecord>(input, false);
    check_round_trip<RequestContext>(input, false);
  }
  return 0;
}
