#pragma once
// Gates on the platform's answers: each reads a few members of one answer and
// either lets the workflow go on or refuses with the first failing check's
// message. A refusal ends the workflow before any further step.

#include <optional>
#include <type_traits>

#include "platform/model/bootstrap.h"
#include "platform/model/enums.h"
#include "platform/plans/artifact_registration.h"
#include "platform/plans/evidence_ingestion.h"
#include "platform/plans/key_access_plan.h"
#include "platform/plans/policy_resolution.h"
#include "platform/plans/protection_plan.h"
#include "support/sdk_error.h"

namespace mervok::local {

using platform::ArtifactProfile;
using platform::KeyAccessOperation;

Result<void> check_bootstrap_for_protect(const platform::SdkBootstrapResponse& answer,
                                         std::optional<ArtifactProfile> requested_profile);
Result<void> check_bootstrap_for_rewrap(const platform::SdkBootstrapResponse& answer, ArtifactProfile profile);

Result<void> check_policy_resolution_for_protect(const platform::SdkPolicyResolveResponse& answer);
Result<void> check_policy_resolution_for_access(const platform::SdkPolicyResolveResponse& answer);
Result<void> check_policy_resolution_for_rewrap(const platform::SdkPolicyResolveResponse& answer);

Result<void> check_protection_plan_for_protect(const platform::SdkProtectionPlanResponse& answer);
Result<void> check_protection_plan_for_rewrap(const platform::SdkProtectionPlanResponse& answer);

Result<void> check_key_access_plan(const platform::SdkKeyAccessPlanResponse& answer, KeyAccessOperation operation,
                                   ArtifactProfile profile);

Result<void> check_artifact_registration(const platform::SdkArtifactRegisterResponse& answer);
Result<void> check_evidence_ingestion(const platform::SdkEvidenceIngestResponse& answer);

// A platform answer that arrived and passed its gate (called with the answer
// and then `parameters`), or the first failure of the two: every workflow
// step that asks the platform goes through here.
template <class Answer, class... Parameters>
Result<Answer> gated(Result<Answer> answer, Result<void> (*gate)(const Answer&, Parameters...),
                     std::type_identity_t<Parameters>... parameters) {
  if (!answer) return answer;
  if (auto verdict = gate(*answer, parameters...); !verdict) return unexpected(std::move(verdict).error());
  return answer;
}

}  // namespace mervok::local
