#pragma once
// A protect's result document made to grow before its artifact is written:
// long labels or attributes in the request, or a long list in one of the
// platform answers that the result holds ahead of the artifact (bootstrap's
// platform_domains, the plans' warnings). A protect stages the plaintext in
// that document's spare room, so such growth is where a lost plaintext shows.
// The round-trip test and its fuzz target both grow documents through this.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fakes/fake_platform.h"

namespace mervok::test {

enum class GrowthSource : std::uint8_t {
  labels,
  attributes,
  bootstrap,
  policy_resolution,
  protection_plan,
  key_access_plan,
};
inline constexpr std::array kGrowthSources{GrowthSource::labels,          GrowthSource::attributes,
                                           GrowthSource::bootstrap,       GrowthSource::policy_resolution,
                                           GrowthSource::protection_plan, GrowthSource::key_access_plan};

// "Labels", "Attributes", "Bootstrap", ...: test names are made of these.
std::string_view name_of(GrowthSource source);

// A list of about `bytes` bytes of JSON, of distinct plain-ASCII entries.
std::string grown_labels(std::size_t bytes);      // ["...",...]
std::string grown_attributes(std::size_t bytes);  // {"...":"...",...}

struct DocumentGrowth {
  GrowthSource source = GrowthSource::labels;
  std::size_t bytes = 0;

  // A protect's "request" member: its labels or attributes grown when they
  // are the source, a label and an attribute otherwise.
  std::string request_member() const;
  // How the grown list's last entry starts wherever it is written, e.g.
  // "\"w000015"; empty when the list is empty.
  std::string last_entry() const;
  // Sets the grown answer for an answer source, and nothing for the others.
  // The key-access plan is the one for the operation ("wrap", "rewrap") and
  // artifact profile ("envelope", "tdf") given, as the workflow checks them.
  void apply(FakePlatform& platform, std::string_view operation, std::string_view artifact_profile) const;
};

}  // namespace mervok::test
