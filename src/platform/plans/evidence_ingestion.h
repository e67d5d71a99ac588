/*
 * Declares the three records of the evidence answer together with their member tables.
 * SdkEvidenceIngestResponse nests the summary and the ingestion plan as required members, beside
 * the caller's RequestContext and defaulted lists of domain plans and warnings. The generic record
 * reader fills each nested record through its own table, and each record is written back in the
 * order its table gives.
 */
#pragma once
// The answer of POST /v1/sdk/evidence: the platform's summary of the evidence
// request and its verdict on the ingestion.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/model/descriptors.h"
#include "platform/model/enums.h"
#include "platform/model/record_mapping.h"

namespace mervok::platform {

// Passed through.
struct EvidenceIngestSummary {
  EvidenceEventType event_type = EvidenceEventType::Protect;
  std::string workload_application;
  std::optional<std::string> workload_environment;
  std::optional<std::string> workload_component;
  std::string resource_kind;
  std::optional<std::string> resource_id;
  std::optional<std::string> mime_type;
  // Unlike the registration summary, the profile here is optional: it is null or a spelling.
  std::optional<ArtifactProfile> artifact_profile;
  bool artifact_digest_present = false;
  bool decision_id_present = false;
  std::optional<std::string> outcome;
  // Carried as plain optional text, with no time parsing.
  std::optional<std::string> occurred_at;
  std::optional<std::string> purpose;
  // Uses CountCodec, so type errors call it "usize", not "u64".
  std::uint64_t label_count = 0;
  std::uint64_t attribute_count = 0;
  bool operator==(const EvidenceIngestSummary&) const = default;
};

struct EvidenceIngestionPlan {
  // Gated: must be true.
  bool accepted = false;
  std::vector<std::string> required_scopes;
  // Gated: must be exactly "forbidden_by_default"; otherwise free text.
  std::string plaintext_transport;
  // Defaulted lists: they stay empty when absent.
  std::vector<std::string> send_only;
  std::vector<std::string> correlate_by;
  bool operator==(const EvidenceIngestionPlan&) const = default;
};

struct SdkEvidenceIngestResponse {
  std::string service;
  std::string status;
  RequestContext caller;
  EvidenceIngestSummary request_summary;
  EvidenceIngestionPlan ingestion;
  std::vector<PlatformDomainPlan> platform_domains;
  std::vector<std::string> warnings;
  bool operator==(const SdkEvidenceIngestResponse&) const = default;
};

// Fifteen entries, within the reader's 64-member mask; this summary has digest and decision
// presence flags but no key-reference flag.
template <>
struct RecordTraits<EvidenceIngestSummary> {
  using R = EvidenceIngestSummary;
  static constexpr std::string_view name = "EvidenceIngestSummary";
  static constexpr MemberInfo members[] = {
      required<&R::event_type>("event_type"),
      required<&R::workload_application>("workload_application"),
      optional<&R::workload_environment>("workload_environment"),
      optional<&R::workload_component>("workload_component"),
      required<&R::resource_kind>("resource_kind"),
      optional<&R::resource_id>("resource_id"),
      optional<&R::mime_type>("mime_type"),
      optional<&R::artifact_profile>("artifact_profile"),
      required<&R::artifact_digest_present>("artifact_digest_present"),
      required<&R::decision_id_present>("decision_id_present"),
      optional<&R::outcome>("outcome"),
      optional<&R::occurred_at>("occurred_at"),
      optional<&R::purpose>("purpose"),
      required<&R::label_count, CountCodec>("label_count"),
      required<&R::attribute_count, CountCodec>("attribute_count"),
  };
};

template <>
struct RecordTraits<EvidenceIngestionPlan> {
  using R = EvidenceIngestionPlan;
  static constexpr std::string_view name = "EvidenceIngestionPlan";
  // Only the gated accepted and plaintext_transport are required; the three lists are defaulted.
  static constexpr MemberInfo members[] = {
      required<&R::accepted>("accepted"),
      defaulted<&R::required_scopes>("required_scopes"),
      required<&R::plaintext_transport>("plaintext_transport"),
      defaulted<&R::send_only>("send_only"),
      defaulted<&R::correlate_by>("correlate_by"),
  };
};

template <>
struct RecordTraits<SdkEvidenceIngestResponse> {
  using R = SdkEvidenceIngestResponse;
  static constexpr std::string_view name = "SdkEvidenceIngestResponse";
  // Seven entries, with the same layout as the registration response except that ingestion
  // replaces registration.
  static constexpr MemberInfo members[] = {
      required<&R::service>("service"),
      required<&R::status>("status"),
      required<&R::caller>("caller"),
      required<&R::request_summary>("request_summary"),
      required<&R::ingestion>("ingestion"),
      defaulted<&R::platform_domains>("platform_domains"),
      defaulted<&R::warnings>("warnings"),
  };
};

}  // namespace mervok::platform
