#pragma once
// Signing content with Ed25519 over its artifact binding, and verifying such a
// detached signature later, each only after the platform has agreed. The seed
// and the verifying key come from the host; the platform never sees either.

#include <string>
#include <string_view>

#include "local/artifacts/bindings.h"
#include "local/artifacts/detached_signature_artifact.h"
#include "local/artifacts/protection_request.h"
#include "local/engine/ed25519.h"
#include "local/engine/preparation.h"
#include "local/engine/produced_artifact.h"
#include "platform/client/sdk_client.h"
#include "platform/plans/artifact_registration.h"
#include "platform/plans/evidence_ingestion.h"
#include "platform/plans/key_access_plan.h"
#include "platform/plans/policy_resolution.h"
#include "support/byte_buffer.h"
#include "support/sdk_error.h"
#include "support/secret.h"

namespace mervok::local {

// Names the signing key in every key-access-plan and registration request.
inline constexpr std::string_view kDetachedSignatureKeyReference = "local-detached-signature-key";

using LocalDetachedSignatureSignResult = LocalProtectResult<LocalDetachedSignatureArtifact>;

struct LocalDetachedSignatureVerifyResult {
  LocalDetachedSignatureArtifact artifact;
  // Digest of the bytes as the host handed them in.
  std::string artifact_digest;
  platform::SdkPolicyResolveResponse policy_resolution;
  platform::SdkKeyAccessPlanResponse key_access_plan;
  LocalContentBinding content_binding;
  platform::SdkEvidenceIngestResponse evidence;
};

// The request's preferred profile is replaced by detached_signature.
Result<LocalDetachedSignatureSignResult> sign_bytes_with_detached_signature(const platform::SdkClient& client,
                                                                            const support::SecretKey& seed,
                                                                            std::string_view content,
                                                                            LocalProtectionRequest request);

Result<LocalDetachedSignatureVerifyResult> verify_bytes_with_detached_signature(const platform::SdkClient& client,
                                                                                const Ed25519PublicKey& verifying_key,
                                                                                std::string_view content,
                                                                                std::string_view artifact_bytes);

}  // namespace mervok::local

namespace mervok::platform {

template <>
struct RecordTraits<local::LocalDetachedSignatureVerifyResult> {
  using R = local::LocalDetachedSignatureVerifyResult;
  static constexpr MemberInfo members[] = {
      required<&R::artifact>("artifact"),
      required<&R::artifact_digest>("artifact_digest"),
      required<&R::policy_resolution>("policy_resolution"),
      required<&R::key_access_plan>("key_access_plan"),
      required<&R::content_binding>("content_binding"),
      required<&R::evidence>("evidence"),
  };
};

}  // namespace mervok::platform
