/*
 * Signs content with Ed25519 and later verifies that signature, each step wrapped in platform
 * requests. Signing forces the detached-signature profile, runs the shared preparation, asks for a
 * wrap key-access plan and signs the JSON of the prepared artifact binding while writing the
 * artifact straight into the result document. It then registers the artifact and reports protect
 * evidence. Verifying parses the artifact, checks it against the content before any request, asks
 * for access policy and an unwrap plan, and checks the signer and the signature. Only then does it
 * report access evidence.
 */
#include "local/engine/signature_workflows.h"

#include <utility>

#include "local/artifacts/digest.h"
#include "local/engine/artifact_checks.h"
#include "local/engine/gates.h"
#include "local/engine/platform_requests.h"
#include "local/engine/preparation.h"
#include "support/base64.h"

namespace mervok::local {

namespace {

using platform::ArtifactProfile;

// The kind both workflows use: accepted_artifact checks parsed artifacts against it, and its
// profile goes into every key-access, registration and evidence request.
constexpr ArtifactKind kSignature{.name = "local detached signature",
                                  .profile = ArtifactProfile::DetachedSignature,
                                  .use = "detached signature verification"};

template <std::size_t N>
std::string_view text_of(const std::array<std::uint8_t, N>& bytes) {
  // Views the array's N bytes as text without copying; the view is valid only while the array
  // lives.
  return {reinterpret_cast<const char*>(bytes.data()), N};
}

// The host's content must be the content the artifact names, checked before
// the platform is asked anything.
Result<void> check_artifact_for_content(const LocalDetachedSignatureArtifact& artifact, std::string_view content) {
  // The digest is compared before the size; either mismatch is InvalidInput.
  if (sha256_digest(content) != artifact.content_digest) {
    return fail(ErrorKind::InvalidInput, "detached signature content digest does not match the provided content");
  }
  if (content.size() != artifact.content_size_bytes) {
    return fail(ErrorKind::InvalidInput, "detached signature content size does not match the provided content");
  }
  return {};
}

// The key is accepted only if it matches both forms that sign_local_artifact_binding wrote: the
// base64 of its raw bytes, and the SHA-256 digest of those bytes as the key id.
Result<void> check_signer(const Ed25519PublicKey& verifying_key, const LocalDetachedSignatureArtifact& artifact) {
  if (support::base64_encode(text_of(verifying_key)) != artifact.signer_public_key_b64) {
    return fail(ErrorKind::InvalidInput,
                "provided verifying key does not match the detached signature artifact signer");
  }
  if (sha256_digest(text_of(verifying_key)) != artifact.signer_key_id) {
    return fail(ErrorKind::InvalidInput,
                "provided verifying key id does not match the detached signature artifact signer");
  }
  return {};
}

// Maps the stage of an Ed25519 failure to an error kind. Malformed signature bytes are a
// serialization error and a bad key is invalid input. A failed check, or any other stage, is
// reported as failed verification.
SdkError signature_error(const Ed25519Error& error) {
  switch (error.stage) {
    case Ed25519Error::Stage::Signature:
      return SdkError::serialization("invalid detached signature bytes: " + error.detail);
    case Ed25519Error::Stage::Key:
      return SdkError::invalid_input("invalid Ed25519 verifying key: " + error.detail);
    case Ed25519Error::Stage::Verification:
      break;
  }
  return SdkError::invalid_input("detached signature verification failed: " + error.detail);
}

// Signs the hashed form of the prepared artifact binding.
Result<LocalDetachedSignatureArtifact> sign_local_artifact_binding(const support::SecretKey& seed,
                                                                   const PreparedLocalProtection& prepared,
                                                                   const LocalProtectionRequest& request) {
  const LocalArtifactBinding& binding = prepared.artifact_binding;
  // verify_local_detached_signature rebuilds this message from the artifact with
  // artifact_binding_of, so the signature only verifies if that rebuild yields these same bytes.
  const support::ByteBuffer message = hashed_artifact_binding_to_json(binding);
  auto signed_binding = ed25519_sign(seed, message.view());
  if (!signed_binding)
    return fail(ErrorKind::InvalidInput, "failed to sign detached signature: " + signed_binding.error().detail);
  const LocalContentBinding& content = prepared.content_binding;
  // The public key comes back from signing, derived from the seed; its digest becomes the signer
  // key id that check_signer later compares.
  const std::string_view public_key = text_of(signed_binding->public_key);
  const std::string_view signature = text_of(signed_binding->signature);
  // Content fields come from the content binding, whose tenant is the one the protection plan
  // answered for. Request fields come from the request, and the targets and hash come from the
  // binding that was signed.
  return LocalDetachedSignatureArtifact{.version = 1,
                                        .artifact_profile = ArtifactProfile::DetachedSignature,
                                        .algorithm = platform::SignatureAlgorithm::Ed25519,
                                        .tenant_id = content.tenant_id,
                                        .raw_cid = content.raw_cid,
                                        .content_digest = content.content_digest,
                                        .content_size_bytes = content.content_size_bytes,
                                        .workload = request.workload,
                                        .resource = request.resource,
                                        .purpose = request.purpose,
                                        .labels = request.labels,
                                        .attributes = request.attributes,
                                        .binding_targets = binding.binding_targets,
                                        .signer_key_id = sha256_digest(public_key),
                                        .signer_public_key_b64 = support::base64_encode(public_key),
                                        .binding_hash = binding.binding_hash,
                                        .signature_b64 = support::base64_encode(signature)};
}

// Rebuilds the binding from the artifact's own members, then checks its hash
// and the signature over it.
Result<void> verify_local_detached_signature(const Ed25519PublicKey& verifying_key,
                                             const LocalDetachedSignatureArtifact& artifact) {
  const LocalArtifactBinding binding = artifact_binding_of(artifact);
  const support::ByteBuffer message = hashed_artifact_binding_to_json(binding);
  // The hash check runs before the signature is decoded, so a rebuilt binding that differs fails
  // as InvalidInput; a decode failure is Serialization.
  if (binding.binding_hash != artifact.binding_hash) {
    return fail(ErrorKind::InvalidInput,
                "detached signature binding hash does not match the embedded metadata binding");
  }
  auto signature = support::base64_decode(artifact.signature_b64);
  if (!signature) {
    return fail(ErrorKind::Serialization, "failed to decode detached signature bytes: " + signature.error().text);
  }
  if (auto verified = ed25519_verify(verifying_key, message.view(), *signature); !verified) {
    return unexpected(signature_error(verified.error()));
  }
  return {};
}

}  // namespace

Result<LocalDetachedSignatureSignResult> sign_bytes_with_detached_signature(const platform::SdkClient& client,
                                                                            const support::SecretKey& seed,
                                                                            std::string_view content,
                                                                            LocalProtectionRequest request) {
  // The request is taken by value, so overriding the profile changes only this workflow's copy;
  // the bootstrap check and the plan request both see DetachedSignature.
  request.preferred_artifact_profile = ArtifactProfile::DetachedSignature;
  auto prepared = prepare_local_protection(client, content, request);
  if (!prepared) return unexpected(std::move(prepared).error());
  const std::string& content_digest = prepared->content_binding.content_digest;
  // A wrap plan for the fixed key reference; the request carries the key reference and the content
  // digest, not the seed.
  auto plan =
      gated(client.key_access_plan(key_access_request(KeyAccessOperation::Wrap, request, kSignature.profile,
                                                      std::string(kDetachedSignatureKeyReference), content_digest)),
            check_key_access_plan, KeyAccessOperation::Wrap, kSignature.profile);
  if (!plan) return unexpected(std::move(plan).error());
  // prepared and key_access_plan come before artifact in the result's member table, so they must
  // be set before write_artifact writes the members up to artifact.
  LocalDetachedSignatureSignResult result;
  result.prepared = std::move(*prepared);
  result.key_access_plan = std::move(*plan);
  ResultDocument document(result);
  // The seal never asks for room, and it writes the artifact only when signing succeeded; a
  // failure is returned as it is and nothing more is written.
  auto signed_artifact = document.write_artifact([&](platform::JsonWriter& w, const ReserveRoom&) {
    auto artifact = sign_local_artifact_binding(seed, result.prepared, request);
    if (artifact) platform::Codec<LocalDetachedSignatureArtifact>::write(w, *artifact);
    return artifact;
  });
  if (!signed_artifact) return unexpected(std::move(signed_artifact).error());
  // Registers the digest that write_produced_artifact took of the exact bytes written into the
  // document.
  auto report =
      register_and_report(client, platform::ProtectionOperation::Protect, platform::EvidenceEventType::Protect, request,
                          kSignature.profile, result.artifact.digest, std::string(kDetachedSignatureKeyReference));
  if (!report) return unexpected(std::move(report).error());
  result.artifact_registration = std::move(report->registration);
  result.evidence = std::move(report->evidence);
  // Writes the members after artifact, so registration and evidence must be set first; it also
  // re-points the artifact's bytes view into the finished document.
  document.finish();
  return result;
}

Result<LocalDetachedSignatureVerifyResult> verify_bytes_with_detached_signature(const platform::SdkClient& client,
                                                                                const Ed25519PublicKey& verifying_key,
                                                                                std::string_view content,
                                                                                std::string_view artifact_bytes) {
  // Parsing and the kind check come first, then the content check, so a mismatched artifact fails
  // before any platform request.
  auto artifact = accepted_artifact(parse_local_detached_signature_artifact(artifact_bytes), kSignature);
  if (!artifact) return unexpected(std::move(artifact).error());
  if (auto matches = check_artifact_for_content(*artifact, content); !matches)
    return unexpected(std::move(matches).error());
  // A digest of the bytes as they were handed in, not of a re-serialized record; it names the
  // artifact in the evidence request.
  std::string artifact_digest = sha256_digest(artifact_bytes);
  // The artifact is the subject, and its own digest and size are sent, which were already checked
  // equal to the content's.
  auto policy = gated(client.policy_resolve(policy_request(platform::ProtectionOperation::Access, *artifact,
                                                           artifact->content_digest, artifact->content_size_bytes)),
                      check_policy_resolution_for_access);
  if (!policy) return unexpected(std::move(policy).error());
  auto plan = gated(
      client.key_access_plan(key_access_request(KeyAccessOperation::Unwrap, *artifact, kSignature.profile,
                                                std::string(kDetachedSignatureKeyReference), artifact->content_digest)),
      check_key_access_plan, KeyAccessOperation::Unwrap, kSignature.profile);
  if (!plan) return unexpected(std::move(plan).error());
  // The signer and the signature are checked only after the platform has returned the policy and
  // the unwrap plan; any failure here ends the workflow with no evidence reported.
  if (auto signer = check_signer(verifying_key, *artifact); !signer) return unexpected(std::move(signer).error());
  if (auto verified = verify_local_detached_signature(verifying_key, *artifact); !verified) {
    return unexpected(std::move(verified).error());
  }
  // Access evidence is sent only for a signature that verified.
  auto evidence = gated(client.evidence(evidence_request(platform::EvidenceEventType::Access, *artifact,
                                                         kSignature.profile, artifact_digest)),
                        check_evidence_ingestion);
  if (!evidence) return unexpected(std::move(evidence).error());
  // The content binding is rebuilt from the artifact's members, not from the host's content.
  LocalContentBinding content_binding = content_binding_of(*artifact);
  return LocalDetachedSignatureVerifyResult{.artifact = std::move(*artifact),
                                            .artifact_digest = std::move(artifact_digest),
                                            .policy_resolution = std::move(*policy),
                                            .key_access_plan = std::move(*plan),
                                            .content_binding = std::move(content_binding),
                                            .evidence = std::move(*evidence)};
}

}  // namespace mervok::local
