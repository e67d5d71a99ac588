/*
 * Each request is a plain struct paired with a RecordTraits table, and the generic read_record and
 * write_record walk that table to read or write the JSON object. In all five tables operation (or
 * event_type), workload and resource come first and are required, while labels and attributes come
 * last and are defaulted. Every std::optional member between them is written as null when it holds
 * none. The table order sets the order in which members are written.
 */
#pragma once
// The bodies of the five POST routes. The library never interprets their
// members: it reads them from the host or builds them, and writes them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/model/descriptors.h"
#include "platform/model/enums.h"
#include "platform/model/record_mapping.h"

namespace mervok::platform {

// POST /v1/sdk/policy-resolve
struct SdkPolicyResolveRequest {
  // The initializer is only what a default-constructed request holds; the table marks operation
  // required, and it is read and written as one of EnumTraits<ProtectionOperation>::spellings, by
  // variant index.
  ProtectionOperation operation = ProtectionOperation::Protect;
  WorkloadDescriptor workload;
  ResourceDescriptor resource;
  // Written as null when it holds none; a null on input resets it.
  std::optional<std::string> content_digest;
  // Accepts any unsigned value up to UINT64_MAX, and type errors call it "u64".
  std::optional<std::uint64_t> content_size_bytes;
  std::optional<std::string> purpose;
  // Defaulted: when the member is absent the vector stays empty, as the default constructor left
  // it; when present, elements are appended in input order.
  std::vector<std::string> labels;
  TextMap attributes;
  // Member-wise comparison, so the label order must also match.
  bool operator==(const SdkPolicyResolveRequest&) const = default;
};

// POST /v1/sdk/protection-plan
struct SdkProtectionPlanRequest {
  ProtectionOperation operation = ProtectionOperation::Protect;
  WorkloadDescriptor workload;
  ResourceDescriptor resource;
  // Null or an ArtifactProfile spelling; SdkArtifactRegisterRequest makes the profile required
  // instead.
  std::optional<ArtifactProfile> preferred_artifact_profile;
  std::optional<std::string> content_digest;
  std::optional<std::uint64_t> content_size_bytes;
  std::optional<std::string> purpose;
  std::vector<std::string> labels;
  TextMap attributes;
  bool operator==(const SdkProtectionPlanRequest&) const = default;
};

// POST /v1/sdk/key-access-plan; it carries no content size.
struct SdkKeyAccessPlanRequest {
  // Read against the spellings of KeyAccessOperation, not those of ProtectionOperation.
  KeyAccessOperation operation = KeyAccessOperation::Wrap;
  WorkloadDescriptor workload;
  ResourceDescriptor resource;
  std::optional<ArtifactProfile> artifact_profile;
  std::optional<std::string> key_reference;
  std::optional<std::string> content_digest;
  std::optional<std::string> purpose;
  std::vector<std::string> labels;
  TextMap attributes;
  bool operator==(const SdkKeyAccessPlanRequest&) const = default;
};

// POST /v1/sdk/artifact-register
struct SdkArtifactRegisterRequest {
  ProtectionOperation operation = ProtectionOperation::Protect;
  WorkloadDescriptor workload;
  ResourceDescriptor resource;
  // Tdf is only the default-constructed value, because the table marks this member required.
  ArtifactProfile artifact_profile = ArtifactProfile::Tdf;
  std::string artifact_digest;
  std::optional<std::string> artifact_locator;
  std::optional<std::string> decision_id;
  std::optional<std::string> key_reference;
  std::optional<std::string> purpose;
  std::vector<std::string> labels;
  TextMap attributes;
  bool operator==(const SdkArtifactRegisterRequest&) const = default;
};

// POST /v1/sdk/evidence
struct SdkEvidenceIngestRequest {
  EvidenceEventType event_type = EvidenceEventType::Protect;
  WorkloadDescriptor workload;
  ResourceDescriptor resource;
  std::optional<ArtifactProfile> artifact_profile;
  std::optional<std::string> artifact_digest;
  std::optional<std::string> decision_id;
  std::optional<std::string> outcome;
  // Free text; neither parsed nor validated.
  std::optional<std::string> occurred_at;
  std::optional<std::string> purpose;
  std::vector<std::string> labels;
  TextMap attributes;
  bool operator==(const SdkEvidenceIngestRequest&) const = default;
};

// The table is constexpr, so member() runs at compile time; a member name that needs JSON escaping
// reaches std::abort and stops the build.
template <>
struct RecordTraits<SdkPolicyResolveRequest> {
  using R = SdkPolicyResolveRequest;
  // The name the reader's messages quote; without it Codec offers no read for this record.
  static constexpr std::string_view name = "SdkPolicyResolveRequest";
  // Eight entries, within the 64 that the reader's one 64-bit seen-mask allows.
  static constexpr MemberInfo members[] = {
      required<&R::operation>("operation"),
      required<&R::workload>("workload"),
      required<&R::resource>("resource"),
      optional<&R::content_digest>("content_digest"),
      optional<&R::content_size_bytes>("content_size_bytes"),
      optional<&R::purpose>("purpose"),
      defaulted<&R::labels>("labels"),
      defaulted<&R::attributes>("attributes"),
  };
};

template <>
struct RecordTraits<SdkProtectionPlanRequest> {
  using R = SdkProtectionPlanRequest;
  static constexpr std::string_view name = "SdkProtectionPlanRequest";
  static constexpr MemberInfo members[] = {
      required<&R::operation>("operation"),
      required<&R::workload>("workload"),
      required<&R::resource>("resource"),
      optional<&R::preferred_artifact_profile>("preferred_artifact_profile"),
      optional<&R::content_digest>("content_digest"),
      optional<&R::content_size_bytes>("content_size_bytes"),
      optional<&R::purpose>("purpose"),
      defaulted<&R::labels>("labels"),
      defaulted<&R::attributes>("attributes"),
  };
};

template <>
struct RecordTraits<SdkKeyAccessPlanRequest> {
  using R = SdkKeyAccessPlanRequest;
  static constexpr std::string_view name = "SdkKeyAccessPlanRequest";
  static constexpr MemberInfo members[] = {
      required<&R::operation>("operation"),
      required<&R::workload>("workload"),
      required<&R::resource>("resource"),
      optional<&R::artifact_profile>("artifact_profile"),
      optional<&R::key_reference>("key_reference"),
      optional<&R::content_digest>("content_digest"),
      optional<&R::purpose>("purpose"),
      defaulted<&R::labels>("labels"),
      defaulted<&R::attributes>("attributes"),
  };
};

template <>
struct RecordTraits<SdkArtifactRegisterRequest> {
  using R = SdkArtifactRegisterRequest;
  static constexpr std::string_view name = "SdkArtifactRegisterRequest";
  // This is the only request that has required members after resource: artifact_profile and
  // artifact_digest.
  static constexpr MemberInfo members[] = {
      required<&R::operation>("operation"),
      required<&R::workload>("workload"),
      required<&R::resource>("resource"),
      required<&R::artifact_profile>("artifact_profile"),
      required<&R::artifact_digest>("artifact_digest"),
      optional<&R::artifact_locator>("artifact_locator"),
      optional<&R::decision_id>("decision_id"),
      optional<&R::key_reference>("key_reference"),
      optional<&R::purpose>("purpose"),
      defaulted<&R::labels>("labels"),
      defaulted<&R::attributes>("attributes"),
  };
};

template <>
struct RecordTraits<SdkEvidenceIngestRequest> {
  using R = SdkEvidenceIngestRequest;
  static constexpr std::string_view name = "SdkEvidenceIngestRequest";
  // Eleven entries; event_type takes the place of operation, and occurred_at is an ordinary
  // optional string.
  static constexpr MemberInfo members[] = {
      required<&R::event_type>("event_type"),
      required<&R::workload>("workload"),
      required<&R::resource>("resource"),
      optional<&R::artifact_profile>("artifact_profile"),
      optional<&R::artifact_digest>("artifact_digest"),
      optional<&R::decision_id>("decision_id"),
      optional<&R::outcome>("outcome"),
      optional<&R::occurred_at>("occurred_at"),
      optional<&R::purpose>("purpose"),
      defaulted<&R::labels>("labels"),
      defaulted<&R::attributes>("attributes"),
  };
};

}  // namespace mervok::platform
