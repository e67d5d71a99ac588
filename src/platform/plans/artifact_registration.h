/*
 * Declares the three records of the registration answer together with their member tables.
 * SdkArtifactRegisterResponse nests the summary and the plan as required members, beside the
 * caller's RequestContext and lists of PlatformDomainPlan and warnings. The generic record reader
 * fills each nested record through its own table. Defaulted lists stay empty when they are absent,
 * and every record is written back in table order.
 */
#pragma once
// The answer of POST /v1/sdk/artifact-register: the platform's summary of the
// registration request and its verdict on the registration.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/model/descriptors.h"
#include "platform/model/enums.h"
#include "platform/model/record_mapping.h"

namespace mervok::platform {

// Passed through; `purpose` stands before the counts, as in the request.
struct ArtifactRegistrationSummary {
  ProtectionOperation operation = ProtectionOperation::Protect;
  std::string workload_application;
  std::optional<std::string> workload_environment;
  std::optional<std::string> workload_component;
  std::string resource_kind;
  std::optional<std::string> resource_id;
  std::optional<std::string> mime_type;
  ArtifactProfile artifact_profile = ArtifactProfile::Tdf;
  std::string artifact_digest;
  // The three flags are bools read by Codec<bool> and marked required, so each appears as true or
  // false.
  bool artifact_locator_present = false;
  bool decision_id_present = false;
  bool key_reference_present = false;
  std::optional<std::string> purpose;
  // Uses CountCodec: the same range as a u64, but type errors call it "usize".
  std::uint64_t label_count = 0;
  std::uint64_t attribute_count = 0;
  bool operator==(const ArtifactRegistrationSummary&) const = default;
};

struct ArtifactRegistrationPlan {
  // Gated: must be true.
  bool accepted = false;
  // Defaulted: an absent list stays empty.
  std::vector<std::string> required_scopes;
  std::string artifact_transport;
  // Gated: must be false.
  bool send_plaintext_to_platform = false;
  std::vector<std::string> catalog_actions;
  std::vector<std::string> evidence_expected;
  bool operator==(const ArtifactRegistrationPlan&) const = default;
};

// Top-level record: read_json reads a body into a default-constructed value and returns the
// JsonError on failure.
struct SdkArtifactRegisterResponse {
  std::string service;
  std::string status;
  RequestContext caller;
  ArtifactRegistrationSummary request_summary;
  ArtifactRegistrationPlan registration;
  // Defaulted; each element is read through the PlatformDomainPlan table.
  std::vector<PlatformDomainPlan> platform_domains;
  std::vector<std::string> warnings;
  bool operator==(const SdkArtifactRegisterResponse&) const = default;
};

// Fifteen entries; purpose comes after the presence flags and before the counts, which is the
// order the writer uses.
template <>
struct RecordTraits<ArtifactRegistrationSummary> {
  using R = ArtifactRegistrationSummary;
  static constexpr std::string_view name = "ArtifactRegistrationSummary";
  static constexpr MemberInfo members[] = {
      required<&R::operation>("operation"),
      required<&R::workload_application>("workload_application"),
      optional<&R::workload_environment>("workload_environment"),
      optional<&R::workload_component>("workload_component"),
      required<&R::resource_kind>("resource_kind"),
      optional<&R::resource_id>("resource_id"),
      optional<&R::mime_type>("mime_type"),
      required<&R::artifact_profile>("artifact_profile"),
      required<&R::artifact_digest>("artifact_digest"),
      required<&R::artifact_locator_present>("artifact_locator_present"),
      required<&R::decision_id_present>("decision_id_present"),
      required<&R::key_reference_present>("key_reference_present"),
      optional<&R::purpose>("purpose"),
      required<&R::label_count, CountCodec>("label_count"),
      required<&R::attribute_count, CountCodec>("attribute_count"),
  };
};

template <>
struct RecordTraits<ArtifactRegistrationPlan> {
  using R = ArtifactRegistrationPlan;
  static constexpr std::string_view name = "ArtifactRegistrationPlan";
  // Only the two gated booleans and artifact_transport are required; the three lists are
  // defaulted.
  static constexpr MemberInfo members[] = {
      required<&R::accepted>("accepted"),
      defaulted<&R::required_scopes>("required_scopes"),
      required<&R::artifact_transport>("artifact_transport"),
      required<&R::send_plaintext_to_platform>("send_plaintext_to_platform"),
      defaulted<&R::catalog_actions>("catalog_actions"),
      defaulted<&R::evidence_expected>("evidence_expected"),
  };
};

template <>
struct RecordTraits<SdkArtifactRegisterResponse> {
  using R = SdkArtifactRegisterResponse;
  static constexpr std::string_view name = "SdkArtifactRegisterResponse";
  static constexpr MemberInfo members[] = {
      required<&R::service>("service"),
      required<&R::status>("status"),
      required<&R::caller>("caller"),
      required<&R::request_summary>("request_summary"),
      required<&R::registration>("registration"),
      defaulted<&R::platform_domains>("platform_domains"),
      defaulted<&R::warnings>("warnings"),
  };
};

}  // namespace mervok::platform
