#pragma once
// What the host asks a local protection to be for, and how it asks to change
// the attributes of a TDF artifact. Both are read from the host's JSON text
// and never written back whole.

#include <concepts>
#include <optional>
#include <string>
#include <vector>

#include "platform/model/descriptors.h"
#include "platform/model/enums.h"
#include "platform/model/record_mapping.h"

namespace mervok::local {

using platform::ArtifactProfile;
using platform::ResourceDescriptor;
using platform::TextMap;
using platform::WorkloadDescriptor;

struct LocalProtectionRequest {
  WorkloadDescriptor workload;
  ResourceDescriptor resource;
  std::optional<ArtifactProfile> preferred_artifact_profile;
  std::optional<std::string> purpose;
  std::vector<std::string> labels;
  TextMap attributes;
  bool operator==(const LocalProtectionRequest&) const = default;
};

// Anything that says what a protection is for: a request, an artifact that
// carries its descriptors, or a TDF manifest.
template <class Source>
concept DescribesProtection = requires(const Source& s) {
  { s.workload } -> std::convertible_to<const WorkloadDescriptor&>;
  { s.resource } -> std::convertible_to<const ResourceDescriptor&>;
  { s.purpose } -> std::convertible_to<const std::optional<std::string>&>;
  { s.labels } -> std::convertible_to<const std::vector<std::string>&>;
  { s.attributes } -> std::convertible_to<const TextMap&>;
};

// A view of those five members of one source, which must outlive the view;
// every binding and platform request is built from one.
struct ProtectionSubject {
  template <DescribesProtection Source>
  ProtectionSubject(const Source& s)  // NOLINT(google-explicit-constructor): a view, like std::string_view
      : workload(s.workload), resource(s.resource), purpose(s.purpose), labels(s.labels), attributes(s.attributes) {}

  const WorkloadDescriptor& workload;
  const ResourceDescriptor& resource;
  const std::optional<std::string>& purpose;
  const std::vector<std::string>& labels;
  const TextMap& attributes;
};

struct LocalAttributeEdit {
  TextMap set;
  std::vector<std::string> remove;
  bool operator==(const LocalAttributeEdit&) const = default;
};

// Removals go first, so a key that is both removed and set ends up set.
inline TextMap edited_attributes(TextMap attributes, const LocalAttributeEdit& edit) {
  for (const std::string& key : edit.remove) attributes.erase(key);
  for (const auto& [key, value] : edit.set) attributes.insert_or_assign(key, value);
  return attributes;
}

}  // namespace mervok::local

namespace mervok::platform {

template <>
struct RecordTraits<local::LocalProtectionRequest> {
  using R = local::LocalProtectionRequest;
  static constexpr std::string_view name = "LocalProtectionRequest";
  static constexpr MemberInfo members[] = {
      required<&R::workload>("workload"),
      required<&R::resource>("resource"),
      optional<&R::preferred_artifact_profile>("preferred_artifact_profile"),
      optional<&R::purpose>("purpose"),
      defaulted<&R::labels>("labels"),
      defaulted<&R::attributes>("attributes"),
  };
};

template <>
struct RecordTraits<local::LocalAttributeEdit> {
  using R = local::LocalAttributeEdit;
  static constexpr std::string_view name = "LocalAttributeEdit";
  static constexpr MemberInfo members[] = {
      defaulted<&R::set>("set"),
      defaulted<&R::remove>("remove"),
  };
};

}  // namespace mervok::platform
