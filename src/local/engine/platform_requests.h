#pragma once
// The five platform request records a local workflow sends, each built from
// the subject of the protection (a request, an artifact or a manifest) and
// the artifact profile of the workflow; and the two requests that close every
// workflow that makes a new artifact.

#include <cstdint>
#include <optional>
#include <string>

#include "local/artifacts/protection_request.h"
#include "platform/client/sdk_client.h"
#include "platform/model/enums.h"
#include "platform/model/requests.h"
#include "platform/plans/artifact_registration.h"
#include "platform/plans/evidence_ingestion.h"
#include "support/sdk_error.h"

namespace mervok::local {

platform::SdkPolicyResolveRequest policy_request(platform::ProtectionOperation operation,
                                                 const ProtectionSubject& subject, const std::string& content_digest,
                                                 std::uint64_t content_size);

platform::SdkProtectionPlanRequest protection_plan_request(platform::ProtectionOperation operation,
                                                           const ProtectionSubject& subject,
                                                           std::optional<ArtifactProfile> profile,
                                                           const std::string& content_digest,
                                                           std::uint64_t content_size);

platform::SdkKeyAccessPlanRequest key_access_request(platform::KeyAccessOperation operation,
                                                     const ProtectionSubject& subject, ArtifactProfile profile,
                                                     std::string key_reference, const std::string& content_digest);

platform::SdkArtifactRegisterRequest register_request(platform::ProtectionOperation operation,
                                                      const ProtectionSubject& subject, ArtifactProfile profile,
                                                      const std::string& artifact_digest, std::string key_reference);

// Every evidence event a workflow reports is a success.
platform::SdkEvidenceIngestRequest evidence_request(platform::EvidenceEventType event, const ProtectionSubject& subject,
                                                    ArtifactProfile profile, const std::string& artifact_digest);

struct ArtifactReport {
  platform::SdkArtifactRegisterResponse registration;
  platform::SdkEvidenceIngestResponse evidence;
};

// A new artifact's registration, then the workflow's evidence, each answer
// passing its gate before the next step.
Result<ArtifactReport> register_and_report(const platform::SdkClient& client, platform::ProtectionOperation operation,
                                           platform::EvidenceEventType event, const ProtectionSubject& subject,
                                           ArtifactProfile profile, const std::string& artifact_digest,
                                           std::string key_reference);

}  // namespace mervok::local
