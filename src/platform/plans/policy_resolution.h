/*
 * Declares the records of the policy-resolve answer and their member tables for the record
 * mapping. The answer holds the caller context, the platform's summary of the request, a decision
 * with allow and the enforcement mode, and handling guidance for local protection, then domain
 * plans and warnings. It has no execution plan and so no key transport guidance, unlike the
 * protection and key-access answers.
 */
#pragma once
// The answer of POST /v1/sdk/policy-resolve, with its request summary, policy
// decision and handling guidance.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/model/descriptors.h"
#include "platform/model/enums.h"
#include "platform/model/record_mapping.h"

namespace mervok::platform {

// The platform's flattened account of the request it resolved; passed through.
struct PolicyRequestSummary {
  // Uses ProtectionOperation, as the protection-plan summary does, and has no artifact profile or
  // key-reference flag.
  ProtectionOperation operation = ProtectionOperation::Protect;
  std::string workload_application;
  std::optional<std::string> workload_environment;
  std::optional<std::string> workload_component;
  std::string resource_kind;
  std::optional<std::string> resource_id;
  std::optional<std::string> mime_type;
  bool content_digest_present = false;
  // Optional, unlike the counts: an absent size stays nullopt while a reported zero is a present
  // 0, and operator== tells the two apart.
  std::optional<std::uint64_t> content_size_bytes;
  std::optional<std::string> purpose;
  std::uint64_t label_count = 0;
  std::uint64_t attribute_count = 0;
  bool operator==(const PolicyRequestSummary&) const = default;
};

// Value-initialised, allow is false, so the gate fails until a decoded answer sets it.
struct PolicyResolutionDecision {
  // Gated: must be true.
  bool allow = false;
  std::string enforcement_mode;
  std::vector<std::string> required_scopes;
  std::vector<std::string> policy_inputs;
  std::vector<std::string> required_actions;
  bool operator==(const PolicyResolutionDecision&) const = default;
};

struct PolicyHandlingGuidance {
  // Gated: must be true.
  bool protect_locally = false;
  // Gated: must be exactly "forbidden_by_default"; otherwise free text.
  std::string plaintext_transport;
  // Copied in order into the binding targets of a new artifact binding.
  std::vector<std::string> bind_policy_to;
  // Defaulted in the table below, like bind_policy_to, so an absent list decodes empty.
  std::vector<std::string> evidence_expected;
  bool operator==(const PolicyHandlingGuidance&) const = default;
};

struct SdkPolicyResolveResponse {
  std::string service;
  std::string status;
  RequestContext caller;
  PolicyRequestSummary request_summary;
  PolicyResolutionDecision decision;
  PolicyHandlingGuidance handling;
  std::vector<PlatformDomainPlan> platform_domains;
  std::vector<std::string> warnings;
  bool operator==(const SdkPolicyResolveResponse&) const = default;
};

// Element order of the array form: content_size_bytes follows content_digest_present and purpose
// is tenth, ahead of the two CountCodec counts.
template <>
struct RecordTraits<PolicyRequestSummary> {
  using R = PolicyRequestSummary;
  static constexpr std::string_view name = "PolicyRequestSummary";
  static constexpr MemberInfo members[] = {
      required<&R::operation>("operation"),
      required<&R::workload_application>("workload_application"),
      optional<&R::workload_environment>("workload_environment"),
      optional<&R::workload_component>("workload_component"),
      required<&R::resource_kind>("resource_kind"),
      optional<&R::resource_id>("resource_id"),
      optional<&R::mime_type>("mime_type"),
      required<&R::content_digest_present>("content_digest_present"),
      optional<&R::content_size_bytes>("content_size_bytes"),
      optional<&R::purpose>("purpose"),
      required<&R::label_count, CountCodec>("label_count"),
      required<&R::attribute_count, CountCodec>("attribute_count"),
  };
};

template <>
struct RecordTraits<PolicyResolutionDecision> {
  using R = PolicyResolutionDecision;
  static constexpr std::string_view name = "PolicyResolutionDecision";
  // enforcement_mode is the only required string; the three lists after it are defaulted and may
  // be omitted.
  static constexpr MemberInfo members[] = {
      required<&R::allow>("allow"),
      required<&R::enforcement_mode>("enforcement_mode"),
      defaulted<&R::required_scopes>("required_scopes"),
      defaulted<&R::policy_inputs>("policy_inputs"),
      defaulted<&R::required_actions>("required_actions"),
  };
};

template <>
struct RecordTraits<PolicyHandlingGuidance> {
  using R = PolicyHandlingGuidance;
  static constexpr std::string_view name = "PolicyHandlingGuidance";
  // plaintext_transport is a plain string rather than optional, so the exact-match gate always has
  // a value to compare; an empty one, or one differing only in case, fails it.
  static constexpr MemberInfo members[] = {
      required<&R::protect_locally>("protect_locally"),
      required<&R::plaintext_transport>("plaintext_transport"),
      defaulted<&R::bind_policy_to>("bind_policy_to"),
      defaulted<&R::evidence_expected>("evidence_expected"),
  };
};

template <>
struct RecordTraits<SdkPolicyResolveResponse> {
  using R = SdkPolicyResolveResponse;
  static constexpr std::string_view name = "SdkPolicyResolveResponse";
  // Same top-level layout as the other plan answers, with handling in the place of execution.
  static constexpr MemberInfo members[] = {
      required<&R::service>("service"),
      required<&R::status>("status"),
      required<&R::caller>("caller"),
      required<&R::request_summary>("request_summary"),
      required<&R::decision>("decision"),
      required<&R::handling>("handling"),
      defaulted<&R::platform_domains>("platform_domains"),
      defaulted<&R::warnings>("warnings"),
  };
};

}  // namespace mervok::platform
