#pragma once
// The local TDF workflows: protect, access, rewrap and the two attribute
// rewrites. Each asks the platform in a fixed order, gates every answer before
// the next step, resolves its keys, seals or opens, registers what it wrote
// and reports one evidence event. Whether the manifest is decrypted before
// the platform is asked depends on the artifact's plaintext policy context and
// on the kind of key the host gave.

#include <cstdint>
#include <string>
#include <string_view>

#include "local/artifacts/bindings.h"
#include "local/artifacts/protection_request.h"
#include "local/artifacts/tdf_artifact.h"
#include "local/engine/key_resolution.h"
#include "local/engine/preparation.h"
#include "local/keys/provider_registry.h"
#include "local/keys/symmetric_key_input.h"
#include "platform/client/sdk_client.h"
#include "platform/model/enums.h"
#include "platform/plans/artifact_registration.h"
#include "platform/plans/evidence_ingestion.h"
#include "platform/plans/key_access_plan.h"
#include "platform/plans/policy_resolution.h"
#include "platform/plans/protection_plan.h"
#include "support/byte_buffer.h"
#include "support/sdk_error.h"

namespace mervok::local {

struct LocalTdfProtectResult {
  PreparedLocalProtection prepared;
  platform::SdkKeyAccessPlanResponse key_access_plan;
  LocalTdfArtifact artifact;
  support::ByteBuffer artifact_bytes;
  std::string artifact_digest;
  platform::SdkArtifactRegisterResponse artifact_registration;
  platform::SdkEvidenceIngestResponse evidence;
};

struct LocalTdfAccessResult {
  LocalTdfArtifact artifact;
  LocalTdfManifest manifest;
  std::string artifact_digest;
  platform::SdkPolicyResolveResponse policy_resolution;
  platform::SdkKeyAccessPlanResponse key_access_plan;
  std::string plaintext;
  platform::SdkEvidenceIngestResponse evidence;
};

// Rewrap and attribute rewrites; the bootstrap answer is not kept.
struct LocalTdfRewriteResult {
  LocalContentBinding content_binding;
  LocalTdfManifest manifest;
  platform::SdkPolicyResolveResponse policy_resolution;
  platform::SdkProtectionPlanResponse protection_plan;
  platform::SdkKeyAccessPlanResponse key_access_plan;
  std::string original_artifact_digest;
  LocalTdfArtifact artifact;
  support::ByteBuffer artifact_bytes;
  std::string artifact_digest;
  platform::SdkArtifactRegisterResponse artifact_registration;
  platform::SdkEvidenceIngestResponse evidence;
};

Result<LocalTdfProtectResult> protect_bytes_with_tdf(const platform::SdkClient& client,
                                                     const ManagedSymmetricKeyProviderRegistry& providers,
                                                     const SymmetricKeyInput& key, std::string_view plaintext,
                                                     LocalProtectionRequest request);
Result<LocalTdfAccessResult> access_bytes_with_tdf(const platform::SdkClient& client,
                                                   const ManagedSymmetricKeyProviderRegistry& providers,
                                                   const SymmetricKeyInput& key, std::string_view artifact_bytes);
Result<LocalTdfRewriteResult> rewrap_bytes_with_tdf(const platform::SdkClient& client,
                                                    const ManagedSymmetricKeyProviderRegistry& providers,
                                                    const SymmetricKeyInput& current_key,
                                                    const SymmetricKeyInput& new_key, std::string_view artifact_bytes);
Result<LocalTdfRewriteResult> set_tdf_attributes(const platform::SdkClient& client,
                                                 const ManagedSymmetricKeyProviderRegistry& providers,
                                                 const SymmetricKeyInput& key, std::string_view artifact_bytes,
                                                 TextMap attributes);
Result<LocalTdfRewriteResult> edit_tdf_attributes(const platform::SdkClient& client,
                                                  const ManagedSymmetricKeyProviderRegistry& providers,
                                                  const SymmetricKeyInput& key, std::string_view artifact_bytes,
                                                  const LocalAttributeEdit& edit);

}  // namespace mervok::local
