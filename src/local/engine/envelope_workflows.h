#pragma once
// The local envelope workflows: protect bytes into an envelope artifact, open
// one, and rewrap one under a new key. Each asks the platform for its
// decisions before any encryption or decryption, registers what it produces
// and reports one evidence event at the end.

#include <string>
#include <string_view>

#include "local/artifacts/bindings.h"
#include "local/artifacts/envelope_artifact.h"
#include "local/artifacts/protection_request.h"
#include "local/engine/preparation.h"
#include "local/keys/provider_registry.h"
#include "local/keys/symmetric_key_input.h"
#include "platform/client/sdk_client.h"
#include "support/byte_buffer.h"
#include "support/sdk_error.h"
#include "support/secret.h"

namespace mervok::local {

// Key id of an inline key, and the key reference asked about for one.
inline constexpr std::string_view kDefaultEnvelopeKeyId = "local-symmetric-key";

struct LocalEnvelopeProtectResult {
  PreparedLocalProtection prepared;
  platform::SdkKeyAccessPlanResponse key_access_plan;
  LocalEnvelopeArtifact artifact;
  // The artifact's JSON exactly as written; artifact_digest is over these bytes.
  support::ByteBuffer artifact_bytes;
  std::string artifact_digest;
  platform::SdkArtifactRegisterResponse artifact_registration;
  platform::SdkEvidenceIngestResponse evidence;
};

struct LocalEnvelopeAccessResult {
  LocalEnvelopeArtifact artifact;
  // Over the bytes as the host handed them in, not a re-written form.
  std::string artifact_digest;
  platform::SdkPolicyResolveResponse policy_resolution;
  platform::SdkKeyAccessPlanResponse key_access_plan;
  std::string plaintext;
  platform::SdkEvidenceIngestResponse evidence;
};

struct LocalEnvelopeRewrapResult {
  platform::SdkPolicyResolveResponse policy_resolution;
  platform::SdkProtectionPlanResponse protection_plan;
  LocalContentBinding content_binding;
  platform::SdkKeyAccessPlanResponse key_access_plan;
  std::string original_artifact_digest;
  LocalEnvelopeArtifact artifact;
  support::ByteBuffer artifact_bytes;
  std::string artifact_digest;
  platform::SdkArtifactRegisterResponse artifact_registration;
  platform::SdkEvidenceIngestResponse evidence;
};

// Encrypts the whole plaintext under a fresh nonce, with the envelope AAD
// record of the bindings and the subject's workload, resource, purpose,
// labels and attributes as associated data.
Result<LocalEnvelopeArtifact> seal_local_envelope(const support::SecretKey& key, std::string_view plaintext,
                                                  const LocalContentBinding& content,
                                                  const LocalArtifactBinding& binding,
                                                  const ProtectionSubject& subject);

// Checks the artifact's AAD and binding hashes against its own members before
// decrypting, so a hand-edited artifact fails without touching the key.
Result<std::string> open_local_envelope(const support::SecretKey& key, const LocalEnvelopeArtifact& artifact);

// The request's preferred profile is replaced by envelope.
Result<LocalEnvelopeProtectResult> protect_bytes_with_envelope(const platform::SdkClient& client,
                                                               const ManagedSymmetricKeyProviderRegistry& providers,
                                                               const SymmetricKeyInput& key, std::string_view plaintext,
                                                               LocalProtectionRequest request);

Result<LocalEnvelopeAccessResult> access_bytes_with_envelope(const platform::SdkClient& client,
                                                             const ManagedSymmetricKeyProviderRegistry& providers,
                                                             const SymmetricKeyInput& key,
                                                             std::string_view artifact_bytes);

// Both keys are resolved before anything is decrypted.
Result<LocalEnvelopeRewrapResult> rewrap_bytes_with_envelope(const platform::SdkClient& client,
                                                             const ManagedSymmetricKeyProviderRegistry& providers,
                                                             const SymmetricKeyInput& current_key,
                                                             const SymmetricKeyInput& new_key,
                                                             std::string_view artifact_bytes);

}  // namespace mervok::local
