/*
 * Builds the request records the workflows send to the platform. Each one copies the subject's
 * workload, resource, purpose, labels and attributes beside its operation-specific fields.
 * Artifact locator, decision id and occurrence time are always left empty, and the evidence
 * outcome is always "success". register_and_report sends the registration and then the evidence,
 * each through its gate, and stops at the first failure.
 */
#include "local/engine/platform_requests.h"

#include <utility>

#include "local/engine/gates.h"

namespace mervok::local {

// The digest and size describe the content the operation concerns; the size goes to the platform
// as a 64-bit count of bytes.
platform::SdkPolicyResolveRequest policy_request(platform::ProtectionOperation operation,
                                                 const ProtectionSubject& subject, const std::string& content_digest,
                                                 std::uint64_t content_size) {
  return {.operation = operation,
          .workload = subject.workload,
          .resource = subject.resource,
          .content_digest = content_digest,
          .content_size_bytes = content_size,
          .purpose = subject.purpose,
          .labels = subject.labels,
          .attributes = subject.attributes};
}

// `profile` is only a preference here; the plan's answer decides the profile.
platform::SdkProtectionPlanRequest protection_plan_request(platform::ProtectionOperation operation,
                                                           const ProtectionSubject& subject,
                                                           std::optional<ArtifactProfile> profile,
                                                           const std::string& content_digest,
                                                           std::uint64_t content_size) {
  return {.operation = operation,
          .workload = subject.workload,
          .resource = subject.resource,
          .preferred_artifact_profile = profile,
          .content_digest = content_digest,
          .content_size_bytes = content_size,
          .purpose = subject.purpose,
          .labels = subject.labels,
          .attributes = subject.attributes};
}

// This request carries the key reference and content digest but no content size.
platform::SdkKeyAccessPlanRequest key_access_request(platform::KeyAccessOperation operation,
                                                     const ProtectionSubject& subject, ArtifactProfile profile,
                                                     std::string key_reference, const std::string& content_digest) {
  return {.operation = operation,
          .workload = subject.workload,
          .resource = subject.resource,
          .artifact_profile = profile,
          .key_reference = std::move(key_reference),
          .content_digest = content_digest,
          .purpose = subject.purpose,
          .labels = subject.labels,
          .attributes = subject.attributes};
}

// The key reference is moved in and registered beside the artifact's digest.
platform::SdkArtifactRegisterRequest register_request(platform::ProtectionOperation operation,
                                                      const ProtectionSubject& subject, ArtifactProfile profile,
                                                      const std::string& artifact_digest, std::string key_reference) {
  return {.operation = operation,
          .workload = subject.workload,
          .resource = subject.resource,
          .artifact_profile = profile,
          .artifact_digest = artifact_digest,
          .artifact_locator = std::nullopt,
          .decision_id = std::nullopt,
          .key_reference = std::move(key_reference),
          .purpose = subject.purpose,
          .labels = subject.labels,
          .attributes = subject.attributes};
}

// The event has no timestamp, so `occurred_at` is empty and the outcome is fixed at "success".
platform::SdkEvidenceIngestRequest evidence_request(platform::EvidenceEventType event, const ProtectionSubject& subject,
                                                    ArtifactProfile profile, const std::string& artifact_digest) {
  return {.event_type = event,
          .workload = subject.workload,
          .resource = subject.resource,
          .artifact_profile = profile,
          .artifact_digest = artifact_digest,
          .decision_id = std::nullopt,
          .outcome = "success",
          .occurred_at = std::nullopt,
          .purpose = subject.purpose,
          .labels = subject.labels,
          .attributes = subject.attributes};
}

// Registration comes first, and if it fails or its gate refuses, no evidence is sent. On success
// both gated answers are returned together.
Result<ArtifactReport> register_and_report(const platform::SdkClient& client, platform::ProtectionOperation operation,
                                           platform::EvidenceEventType event, const ProtectionSubject& subject,
                                           ArtifactProfile profile, const std::string& artifact_digest,
                                           std::string key_reference) {
  // gated passes back either the client's own error or the registration gate's refusal.
  auto registration = gated(client.artifact_register(register_request(operation, subject, profile, artifact_digest,
                                                                      std::move(key_reference))),
                            check_artifact_registration);
  if (!registration) return unexpected(std::move(registration).error());
  auto evidence =
      gated(client.evidence(evidence_request(event, subject, profile, artifact_digest)), check_evidence_ingestion);
  if (!evidence) return unexpected(std::move(evidence).error());
  // Both answers are moved into the report, since neither is needed here afterwards.
  return ArtifactReport{.registration = std::move(*registration), .evidence = std::move(*evidence)};
}

}  // namespace mervok::local
