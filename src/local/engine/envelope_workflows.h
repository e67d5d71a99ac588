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
#include "local/engine/plaintext_input.h"
#include "local/engine/preparation.h"
#include "local/engine/produced_artifact.h"
#include "local/keys/provider_registry.h"
#include "local/keys/symmetric_key_input.h"
#include "platform/client/sdk_client.h"
#include "support/byte_buffer.h"
#include "support/sdk_error.h"
#include "support/secret.h"

namespace mervok::local {

// Key id of an inline key, and the key reference asked about for one.
inline constexpr std::string_view kDefaultEnvelopeKeyId = "local-symmetric-key";

using LocalEnvelopeProtectResult = LocalProtectResult<LocalEnvelopeArtifact>;

struct LocalEnvelopeAccessResult {
  // Borrows its ciphertext from the document.
  LocalEnvelopeArtifact artifact;
  // Over the bytes as the host handed them in, not a re-written form.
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

struct LocalEnvelopeRewrapResult {
  LocalContentBinding content_binding;
  platform::SdkPolicyResolveResponse policy_resolution;
  platform::SdkProtectionPlanResponse protection_plan;
  platform::SdkKeyAccessPlanResponse key_access_plan;
  std::string original_artifact_digest;
  ProducedArtifact<LocalEnvelopeArtifact> artifact;
  platform::SdkArtifactRegisterResponse artifact_registration;
  platform::SdkEvidenceIngestResponse evidence;
  support::ByteBuffer document;
};

// Encrypts the whole plaintext under a fresh nonce, with the envelope AAD
// record of the bindings and the subject's workload, resource, purpose,
// labels and attributes as associated data. The artifact is written at the
// writer's end with the ciphertext encrypted and encoded in place; the record
// returned leaves the ciphertext to those bytes.
Result<LocalEnvelopeArtifact> write_sealed_envelope(platform::JsonWriter& w, const support::SecretKey& key,
                                                    PlaintextInput& plaintext, const LocalContentBinding& content,
                                                    const LocalArtifactBinding& binding,
                                                    const ProtectionSubject& subject, const ReserveRoom& reserve);

// Checks the artifact's AAD and binding hashes against its own members before
// decrypting, so a hand-edited artifact fails without touching the key.
Result<support::ByteBuffer> open_local_envelope(const support::SecretKey& key, const LocalEnvelopeArtifact& artifact);

// The request's preferred profile is replaced by envelope. Staged plaintext
// storage becomes the result document, whose artifact base64 overwrites it.
Result<LocalEnvelopeProtectResult> protect_bytes_with_envelope(const platform::SdkClient& client,
                                                               const ManagedSymmetricKeyProviderRegistry& providers,
                                                               const SymmetricKeyInput& key, PlaintextInput plaintext,
                                                               LocalProtectionRequest request);

// The result keeps the artifact bytes, which its artifact record borrows from.
Result<LocalEnvelopeAccessResult> access_bytes_with_envelope(const platform::SdkClient& client,
                                                             const ManagedSymmetricKeyProviderRegistry& providers,
                                                             const SymmetricKeyInput& key, ArtifactInput input);

// Both keys are resolved before anything is decrypted.
Result<LocalEnvelopeRewrapResult> rewrap_bytes_with_envelope(const platform::SdkClient& client,
                                                             const ManagedSymmetricKeyProviderRegistry& providers,
                                                             const SymmetricKeyInput& current_key,
                                                             const SymmetricKeyInput& new_key,
                                                             std::string_view artifact_bytes);

}  // namespace mervok::local

namespace mervok::platform {

template <>
struct RecordTraits<local::LocalEnvelopeAccessResult> {
  using R = local::LocalEnvelopeAccessResult;
  static constexpr MemberInfo members[] = {
      required<&R::artifact>("artifact"),
      required<&R::artifact_digest>("artifact_digest"),
      required<&R::policy_resolution>("policy_resolution"),
      required<&R::key_access_plan>("key_access_plan"),
      required<&R::plaintext_b64>("plaintext_b64"),
      required<&R::evidence>("evidence"),
  };
};

template <>
struct RecordTraits<local::LocalEnvelopeRewrapResult> {
  using R = local::LocalEnvelopeRewrapResult;
  static constexpr MemberInfo members[] = {
      required<&R::content_binding>("content_binding"),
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
