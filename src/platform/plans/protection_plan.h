/*
 * Declares the records of the protection-plan answer and their member tables for the record
 * mapping. The answer carries the caller context, the platform's summary of the request, a
 * decision whose allow and plaintext_transport are gated, and an execution plan for protecting
 * content locally, followed by domain plans and warnings. The execution plan's optional
 * key_transport is the same guidance type as in the key-access plan and is mapped through
 * key_transport_member.
 */
#pragma once
// The answer of POST /v1/sdk/protection-plan: the platform's summary of the
// request, its decision, and the execution plan for a local protection.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/model/descriptors.h"
#include "platform/model/enums.h"
#include "platform/model/record_mapping.h"
#include "platform/plans/key_transport.h"

namespace mervok::platform {

// Passed through; `purpose` stands last here, after the counts.
struct ProtectionPlanSummary {
  ProtectionOperation operation = ProtectionOperation::Protect;
  std::string workload_application;
  std::optional<std::string> workload_environment;
  std::optional<std::string> workload_component;
  std::string resource_kind;
  std::optional<std::string> resource_id;
  std::optional<std::string> mime_type;
  // Named preferred_artifact_profile here; nothing in these records ties it to the execution
  // plan's artifact_profile, which is decoded separately.
  ArtifactProfile preferred_artifact_profile = ArtifactProfile::Tdf;
  bool content_digest_present = false;
  // Optional: absent stays nullopt, distinct from a reported size of 0 under operator==.
  std::optional<std::uint64_t> content_size_bytes;
  std::uint64_t label_count = 0;
  std::uint64_t attribute_count = 0;
  std::optional<std::string> purpose;
  bool operator==(const ProtectionPlanSummary&) const = default;
};

struct ProtectionPlanDecision {
  // Gated: must be true.
  bool allow = false;
  std::vector<std::string> required_scopes;
  // Required free string; the decision's other string, plaintext_transport, is the one held to an
  // exact value.
  std::string handling_mode;
  // Gated: must be exactly "forbidden_by_default".
  std::string plaintext_transport;
  bool operator==(const ProtectionPlanDecision&) const = default;
};

struct ProtectionExecutionPlan {
  // Gated: must be true.
  bool protect_locally = false;
  std::string local_enforcement_library;
  // Gated: must be false.
  bool send_plaintext_to_platform = false;
  std::vector<std::string> send_only;
  // Carries no gate mark here, unlike the artifact_profile of the key-access execution plan.
  ArtifactProfile artifact_profile = ArtifactProfile::Tdf;
  std::string key_strategy;
  std::string policy_resolution;
  // Optional last member, so absence, null or a seven-element array form ending at
  // policy_resolution all leave it none.
  std::optional<KeyTransportGuidance> key_transport;
  bool operator==(const ProtectionExecutionPlan&) const = default;
};

struct SdkProtectionPlanResponse {
  std::string service;
  std::string status;
  RequestContext caller;
  ProtectionPlanSummary request_summary;
  ProtectionPlanDecision decision;
  ProtectionExecutionPlan execution;
  std::vector<PlatformDomainPlan> platform_domains;
  std::vector<std::string> warnings;
  bool operator==(const SdkProtectionPlanResponse&) const = default;
};

// Element order of the array form: purpose is thirteenth and last, after the two CountCodec
// counts.
template <>
struct RecordTraits<ProtectionPlanSummary> {
  using R = ProtectionPlanSummary;
  static constexpr std::string_view name = "ProtectionPlanSummary";
  static constexpr MemberInfo members[] = {
      required<&R::operation>("operation"),
      required<&R::workload_application>("workload_application"),
      optional<&R::workload_environment>("workload_environment"),
      optional<&R::workload_component>("workload_component"),
      required<&R::resource_kind>("resource_kind"),
      optional<&R::resource_id>("resource_id"),
      optional<&R::mime_type>("mime_type"),
      required<&R::preferred_artifact_profile>("preferred_artifact_profile"),
      required<&R::content_digest_present>("content_digest_present"),
      optional<&R::content_size_bytes>("content_size_bytes"),
      required<&R::label_count, CountCodec>("label_count"),
      required<&R::attribute_count, CountCodec>("attribute_count"),
      optional<&R::purpose>("purpose"),
  };
};

template <>
struct RecordTraits<ProtectionPlanDecision> {
  using R = ProtectionPlanDecision;
  static constexpr std::string_view name = "ProtectionPlanDecision";
  // plaintext_transport is required and a plain string, so the exact-match gate always compares a
  // value; an empty one fails.
  static constexpr MemberInfo members[] = {
      required<&R::allow>("allow"),
      defaulted<&R::required_scopes>("required_scopes"),
      required<&R::handling_mode>("handling_mode"),
      required<&R::plaintext_transport>("plaintext_transport"),
  };
};

template <>
struct RecordTraits<ProtectionExecutionPlan> {
  using R = ProtectionExecutionPlan;
  static constexpr std::string_view name = "ProtectionExecutionPlan";
  // send_only is the only defaulted list of the eight entries; key_transport_member stays last so
  // that the shorter array form ending at policy_resolution decodes.
  static constexpr MemberInfo members[] = {
      required<&R::protect_locally>("protect_locally"),
      required<&R::local_enforcement_library>("local_enforcement_library"),
      required<&R::send_plaintext_to_platform>("send_plaintext_to_platform"),
      defaulted<&R::send_only>("send_only"),
      required<&R::artifact_profile>("artifact_profile"),
      required<&R::key_strategy>("key_strategy"),
      required<&R::policy_resolution>("policy_resolution"),
      key_transport_member<&R::key_transport>(),
  };
};

template <>
struct RecordTraits<SdkProtectionPlanResponse> {
  using R = SdkProtectionPlanResponse;
  static constexpr std::string_view name = "SdkProtectionPlanResponse";
  // Same layout as the key-access answer: platform_domains and warnings are defaulted, so an
  // answer without them decodes with both lists empty.
  static constexpr MemberInfo members[] = {
      required<&R::service>("service"),
      required<&R::status>("status"),
      required<&R::caller>("caller"),
      required<&R::request_summary>("request_summary"),
      required<&R::decision>("decision"),
      required<&R::execution>("execution"),
      defaulted<&R::platform_domains>("platform_domains"),
      defaulted<&R::warnings>("warnings"),
  };
};

}  // namespace mervok::platform
