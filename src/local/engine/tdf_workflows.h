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
#include "local/engine/plaintext_input.h"
#include "local/engine/preparation.h"
#include "local/engine/produced_artifact.h"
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

using LocalTdfProtectResult = LocalProtectResult<LocalTdfArtifact>;

struct LocalTdfAccessResult {
  // Borrows its payload ciphertext from the document.
  LocalTdfArtifact artifact;
  LocalTdfManifest manifest;
  std::string artifact_digest;
  platform::SdkPolicyResolveResponse policy_resolution;
  platform::SdkKeyAccessPlanResponse key_access_plan;
  // The plaintext's base64, inside the document.
  platform::TextRef plaintext_b64;
  platform::SdkEvidenceIngestResponse evidence;
  // This result as JSON (the member table below), written as the workflow
  // went, in the storage the artifact was decoded into.
  support::ByteBuffer document;
};

// Rewrap and attribute rewrites; the bootstrap answer is not kept.
struct LocalTdfRewriteResult {
  LocalContentBinding content_binding;
  LocalTdfManifest manifest;
  platform::SdkPolicyResolveResponse policy_resolution;
  platform::SdkProtectionPlanResponse protection_plan;
  platform::SdkKeyAccessPlanResponse key_access_plan;
  std::string original_artifact_digest;
  ProducedArtifact<LocalTdfArtifact> artifact;
  platform::SdkArtifactRegisterResponse artifact_registration;
  platform::SdkEvidenceIngestResponse evidence;
  support::ByteBuffer document;
};

// Staged plaintext storage becomes the result document, whose artifact base64 overwrites it.
Result<LocalTdfProtectResult> protect_bytes_with_tdf(const platform::SdkClient& client,
                                                     const ManagedSymmetricKeyProviderRegistry& providers,
                                                     const SymmetricKeyInput& key, PlaintextInput plaintext,
                                                     LocalProtectionRequest request);
Result<LocalTdfAccessResult> access_bytes_with_tdf(const platform::SdkClient& client,
                                                   const ManagedSymmetricKeyProviderRegistry& providers,
                                                   const SymmetricKeyInput& key, ArtifactInput input);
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

namespace mervok::platform {

template <>
struct RecordTraits<local::LocalTdfAccessResult> {
  using R = local::LocalTdfAccessResult;
  static constexpr MemberInfo members[] = {
      required<&R::artifact>("artifact"),
      required<&R::manifest>("manifest"),
      required<&R::artifact_digest>("artifact_digest"),
      required<&R::policy_resolution>("policy_resolution"),
      required<&R::key_access_plan>("key_access_plan"),
      required<&R::plaintext_b64>("plaintext_b64"),
      required<&R::evidence>("evidence"),
  };
};

template <>
struct RecordTraits<local::LocalTdfRewriteResult> {
  using R = local::LocalTdfRewriteResult;
  static constexpr MemberInfo members[] = {
      required<&R::content_binding>("content_binding"),
      required<&R::manifest>("manifest"),
      required<&R::policy_resolution>("policy_resolution"),
      required<&R::protection_plan>("protection_plan"),
      required<&R::key_access_plan>("key_access_plan"),
      required<&R::original_artifact_digest>("original_artifact_digest"),
      required<&R::artifact>("artifact"),
      required<&R::artifact_registration>("artifact_registration"),
      required<&R::evidence>("evidence"),
  };
};

}  // namespace mervok::platform
