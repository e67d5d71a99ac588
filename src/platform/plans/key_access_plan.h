/*
 * Declares the records of the key-access plan answer and gives each a RecordTraits specialization
 * whose member table maps it to and from its wire form. A response nests a request summary carried
 * as received, a decision and an execution plan beside the caller context, domain plans and
 * warnings. The gated members of the decision and the execution plan are what the workflow checks
 * before acting. The execution plan's optional key_transport is mapped through the entry from
 * key_transport.h, so its absence yields none.
 */
#pragma once
// The answer of POST /v1/sdk/key-access-plan: the platform's summary of the
// request, its decision on the key operation and the execution plan, whose
// key transport guidance decides where the key comes from.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/model/descriptors.h"
#include "platform/model/enums.h"
#include "platform/model/record_mapping.h"
#include "platform/plans/key_transport.h"

namespace mervok::platform {

// Passed through; `purpose` stands before the counts here.
struct KeyAccessRequestSummary {
  KeyAccessOperation operation = KeyAccessOperation::Wrap;
  std::string workload_application;
  std::optional<std::string> workload_environment;
  std::optional<std::string> workload_component;
  std::string resource_kind;
  std::optional<std::string> resource_id;
  std::optional<std::string> mime_type;
  ArtifactProfile artifact_profile = ArtifactProfile::Tdf;
  bool key_reference_present = false;
  bool content_digest_present = false;
  std::optional<std::string> purpose;
  std::uint64_t label_count = 0;
  std::uint64_t attribute_count = 0;
  // Defaulted equality compares every member, so a summary with resource_id absent and one with an
  // empty resource_id are unequal.
  bool operator==(const KeyAccessRequestSummary&) const = default;
};

// A value-initialised decision has allow false, so it fails its own gate until a decoded answer
// sets it.
struct KeyAccessDecision {
  // Gated: must be true.
  bool allow = false;
  // Defaulted in the table below, so an answer that omits it leaves the list empty.
  std::vector<std::string> required_scopes;
  // Gated: must be the key operation the workflow expects.
  KeyAccessOperation operation = KeyAccessOperation::Wrap;
  bool key_reference_present = false;
  bool operator==(const KeyAccessDecision&) const = default;
};

struct KeyAccessExecutionPlan {
  // Gated: must be true.
  bool local_cryptographic_operation = false;
  std::string platform_role;
  // Gated: must be false.
  bool send_plaintext_to_platform = false;
  std::vector<std::string> send_only;
  // Gated: must be the profile of the artifact written or opened.
  ArtifactProfile artifact_profile = ArtifactProfile::Tdf;
  std::string authorization_strategy;
  // None counts as local_provided for key resolution.
  std::optional<KeyTransportGuidance> key_transport;
  bool operator==(const KeyAccessExecutionPlan&) const = default;
};

// service and status are plain strings that these traits do not restrict; each of the three nested
// records goes through its own table below.
struct SdkKeyAccessPlanResponse {
  std::string service;
  std::string status;
  RequestContext caller;
  KeyAccessRequestSummary request_summary;
  KeyAccessDecision decision;
  KeyAccessExecutionPlan execution;
  std::vector<PlatformDomainPlan> platform_domains;
  std::vector<std::string> warnings;
  bool operator==(const SdkKeyAccessPlanResponse&) const = default;
};

// Entry order is the element order of the array form: purpose is the eleventh element, ahead of
// label_count and attribute_count, so moving an entry shifts every later one. The two counts use
// CountCodec instead of the plain entry.
template <>
struct RecordTraits<KeyAccessRequestSummary> {
  using R = KeyAccessRequestSummary;
  static constexpr std::string_view name = "KeyAccessRequestSummary";
  static constexpr MemberInfo members[] = {
      required<&R::operation>("operation"),
      required<&R::workload_application>("workload_application"),
      optional<&R::workload_environment>("workload_environment"),
      optional<&R::workload_component>("workload_component"),
      required<&R::resource_kind>("resource_kind"),
      optional<&R::resource_id>("resource_id"),
      optional<&R::mime_type>("mime_type"),
      required<&R::artifact_profile>("artifact_profile"),
      required<&R::key_reference_present>("key_reference_present"),
      required<&R::content_digest_present>("content_digest_present"),
      optional<&R::purpose>("purpose"),
      required<&R::label_count, CountCodec>("label_count"),
      required<&R::attribute_count, CountCodec>("attribute_count"),
  };
};

template <>
struct RecordTraits<KeyAccessDecision> {
  using R = KeyAccessDecision;
  static constexpr std::string_view name = "KeyAccessDecision";
  // required_scopes is the only defaulted entry of the four and sits second, between allow and
  // operation.
  static constexpr MemberInfo members[] = {
      required<&R::allow>("allow"),
      defaulted<&R::required_scopes>("required_scopes"),
      required<&R::operation>("operation"),
      required<&R::key_reference_present>("key_reference_present"),
  };
};

template <>
struct RecordTraits<KeyAccessExecutionPlan> {
  using R = KeyAccessExecutionPlan;
  static constexpr std::string_view name = "KeyAccessExecutionPlan";
  // key_transport comes last, so a six-element array form ending at authorization_strategy still
  // decodes, with key_transport none.
  static constexpr MemberInfo members[] = {
      required<&R::local_cryptographic_operation>("local_cryptographic_operation"),
      required<&R::platform_role>("platform_role"),
      required<&R::send_plaintext_to_platform>("send_plaintext_to_platform"),
      defaulted<&R::send_only>("send_only"),
      required<&R::artifact_profile>("artifact_profile"),
      required<&R::authorization_strategy>("authorization_strategy"),
      key_transport_member<&R::key_transport>(),
  };
};

template <>
struct RecordTraits<SdkKeyAccessPlanResponse> {
  using R = SdkKeyAccessPlanResponse;
  static constexpr std::string_view name = "SdkKeyAccessPlanResponse";
  // platform_domains and warnings are defaulted and come last, so an answer without them decodes
  // with both lists empty.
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
