#include "local/engine/platform_requests.h"

#include <utility>

#include "local/engine/gates.h"

namespace mervok::local {

platform::SdkPolicyResolveRequest policy_request(platform::ProtectionOperation operation,
                                                 const ProtectionSubject& subject, const std::string& content_digest,
                                                 std::uint64_t content_size) {
  return {operation,    subject.workload, subject.resource, content_digest,
          content_size, subject.purpose,  subject.labels,   subject.attributes};
}

platform::SdkProtectionPlanRequest protection_plan_request(platform::ProtectionOperation operation,
                                                           const ProtectionSubject& subject,
                                                           std::optional<ArtifactProfile> profile,
                                                           const std::string& content_digest,
                                                           std::uint64_t content_size) {
  return {operation,    subject.workload, subject.resource, profile,           content_digest,
          content_size, subject.purpose,  subject.labels,   subject.attributes};
}

platform::SdkKeyAccessPlanRequest key_access_request(platform::KeyAccessOperation operation,
                                                     const ProtectionSubject& subject, ArtifactProfile profile,
                                                     std::string key_reference, const std::string& content_digest) {
  return {operation,      subject.workload, subject.resource, profile,           std::move(key_reference),
          content_digest, subject.purpose,  subject.labels,   subject.attributes};
}

platform::SdkArtifactRegisterRequest register_request(platform::ProtectionOperation operation,
                                                      const ProtectionSubject& subject, ArtifactProfile profile,
                                                      const std::string& artifact_digest, std::string key_reference) {
  return {operation,    subject.workload,         subject.resource, profile,        artifact_digest,   std::nullopt,
          std::nullopt, std::move(key_reference), subject.purpose,  subject.labels, subject.attributes};
}

platform::SdkEvidenceIngestRequest evidence_request(platform::EvidenceEventType event, const ProtectionSubject& subject,
                                                    ArtifactProfile profile, const std::string& artifact_digest) {
  return {event,     subject.workload, subject.resource, profile,        artifact_digest,   std::nullopt,
          "success", std::nullopt,     subject.purpose,  subject.labels, subject.attributes};
}

Result<ArtifactReport> register_and_report(const platform::SdkClient& client, platform::ProtectionOperation operation,
                                           platform::EvidenceEventType event, const ProtectionSubject& subject,
                                           ArtifactProfile profile, const std::string& artifact_digest,
                                           std::string key_reference) {
  auto registration = gated(client.artifact_register(register_request(operation, subject, profile, artifact_digest,
                                                                      std::move(key_reference))),
                            check_artifact_registration);
  if (!registration) return unexpected(std::move(registration).error());
  auto evidence =
      gated(client.evidence(evidence_request(event, subject, profile, artifact_digest)), check_evidence_ingestion);
  if (!evidence) return unexpected(std::move(evidence).error());
  return ArtifactReport{std::move(*registration), std::move(*evidence)};
}

}  // namespace mervok::local
