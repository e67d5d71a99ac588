/*
 * Protects, accesses and rewraps bytes as AES-256-GCM envelope artifacts. Each workflow first gets
 * platform answers (policy, key access plan, bootstrap, protection plan) through gated checks, and
 * only then resolves its symmetric key through the provider registry and touches content. Sealing
 * builds the artifact's members, derives the associated data from them, and streams the ciphertext
 * in as the record's last member. Opening rebuilds that associated data, checks the stored hashes,
 * decrypts, then compares the result's digest and size with the artifact's. Registration or
 * evidence comes after the bytes are handled, and document.finish() is the last step on success.
 */
#include "local/engine/envelope_workflows.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "local/artifacts/digest.h"
#include "local/engine/aes_gcm.h"
#include "local/engine/artifact_checks.h"
#include "local/engine/gates.h"
#include "local/engine/key_resolution.h"
#include "local/engine/platform_requests.h"
#include "local/engine/preparation.h"
#include "support/base64.h"

namespace mervok::local {

namespace {

using platform::EvidenceEventType;
using platform::ProtectionOperation;

// One label per workflow, passed to key resolution so it can name which workflow wanted the key.
constexpr std::string_view kProtectLabel = "local envelope protection";
constexpr std::string_view kAccessLabel = "local envelope access";
constexpr std::string_view kRewrapLabel = "local envelope rewrap";

// Every check in these workflows uses this kind, so accepted_artifact refuses any artifact whose
// profile is not Envelope or whose version is not 1.
constexpr ArtifactKind kEnvelope{
    .name = "local envelope", .profile = ArtifactProfile::Envelope, .use = "local envelope access"};

Result<ResolvedSymmetricKey> resolve_key(const ManagedSymmetricKeyProviderRegistry& providers,
                                         const SymmetricKeyInput& key, const platform::SdkKeyAccessPlanResponse& plan,
                                         std::string_view label) {
  // The key is resolved against the key transport of a plan that has already passed
  // check_key_access_plan, with kDefaultEnvelopeKeyId as the default key id.
  return resolve_symmetric_key_for_transport(providers, key, plan.execution.key_transport, kDefaultEnvelopeKeyId,
                                             label);
}

// The associated data, once the artifact's stored hashes agree with its own members.
Result<support::ByteBuffer> checked_envelope_aad(const LocalEnvelopeArtifact& artifact) {
  // Rebuilt the same way write_sealed_envelope builds it when sealing, so a member changed after
  // sealing gives a different hash here.
  support::ByteBuffer aad = envelope_aad_binding_to_json(envelope_aad_binding_of(artifact));
  // The AAD hash is checked before the binding hash. Only when both agree are the AAD bytes handed
  // on for decryption.
  if (sha256_digest(aad.view()) != artifact.aad_hash) {
    return fail(ErrorKind::InvalidInput,
                "local envelope artifact AAD hash does not match the embedded metadata binding");
  }
  // The binding hash is recomputed from the artifact's own binding members rather than trusted as
  // stored.
  if (artifact_binding_of(artifact).binding_hash != artifact.binding_hash) {
    return fail(ErrorKind::InvalidInput, "local envelope binding hash does not match the embedded metadata binding");
  }
  return aad;
}

}  // namespace

Result<LocalEnvelopeArtifact> write_sealed_envelope(platform::JsonWriter& w, const support::SecretKey& key,
                                                    PlaintextInput& plaintext, const LocalContentBinding& content,
                                                    const LocalArtifactBinding& binding,
                                                    const ProtectionSubject& subject, const ReserveRoom& reserve) {
  // All members are filled before the associated data is derived, because that data is computed
  // from these members.
  LocalEnvelopeArtifact artifact;
  artifact.tenant_id = content.tenant_id;
  artifact.raw_cid = content.raw_cid;
  artifact.content_digest = content.content_digest;
  artifact.content_size_bytes = content.content_size_bytes;
  artifact.workload = subject.workload;
  artifact.resource = subject.resource;
  artifact.purpose = subject.purpose;
  artifact.labels = subject.labels;
  artifact.attributes = subject.attributes;
  artifact.binding_targets = binding.binding_targets;
  artifact.binding_hash = binding.binding_hash;

  // The associated data is what opening recomputes from the artifact's own members.
  const support::ByteBuffer aad = envelope_aad_binding_to_json(envelope_aad_binding_of(artifact));
  // A fresh random nonce for each seal, rewraps included. It is stored as base64 so opening can
  // decode it.
  const GcmNonce nonce = random_gcm_nonce();
  artifact.nonce_b64 = support::base64_encode({reinterpret_cast<const char*>(nonce.data()), nonce.size()});
  // Storing this hash lets opening refuse mismatched metadata before it tries any decryption.
  artifact.aad_hash = sha256_digest(aad.view());

  // The ciphertext is the last member: everything before it, then it in place.
  platform::StagedRecordWriter staged(w, platform::record_info<LocalEnvelopeArtifact>, &artifact);
  // Writes every member up to the ciphertext key, so the encrypted base64 can be streamed straight
  // into the writer after it.
  staged.write_through_key("ciphertext_b64");
  auto sealed = write_encrypted_base64(w, key, nonce, aad.view(), plaintext, reserve);
  // On failure the record is left unfinished and no artifact is returned.
  if (!sealed) return unexpected(cipher_error(std::move(sealed).error(), "local envelope encryption failed: "));
  staged.finish();
  return artifact;
}

// Decrypts into a separate buffer rather than into a result document. Rewrap uses it for the bytes
// it seals again.
Result<support::ByteBuffer> open_local_envelope(const support::SecretKey& key, const LocalEnvelopeArtifact& artifact) {
  auto aad = checked_envelope_aad(artifact);
  if (!aad) return unexpected(std::move(aad).error());
  auto sealed = decode_sealed_part(artifact.nonce_b64, artifact.ciphertext_b64, "local envelope");
  if (!sealed) return unexpected(std::move(sealed).error());

  // GCM authenticates against the recomputed AAD, so a changed ciphertext, nonce or member, or a
  // wrong key, fails here.
  auto plaintext = aes256_gcm_decrypt(key, sealed->nonce, aad->view(), sealed->ciphertext.view());
  if (!plaintext) return unexpected(cipher_error(std::move(plaintext).error(), "local envelope decryption failed: "));
  return std::move(*plaintext);
}

Result<LocalEnvelopeProtectResult> protect_bytes_with_envelope(const platform::SdkClient& client,
                                                               const ManagedSymmetricKeyProviderRegistry& providers,
                                                               const SymmetricKeyInput& key, PlaintextInput plaintext,
                                                               LocalProtectionRequest request) {
  // The Envelope profile is forced so that preparation and the key plan request agree with
  // kEnvelope.profile.
  request.preferred_artifact_profile = ArtifactProfile::Envelope;
  auto prepared = prepare_local_protection(client, plaintext.bytes(), request);
  if (!prepared) return unexpected(std::move(prepared).error());

  // The Wrap plan request carries the content digest that preparation computed.
  auto plan = gated(client.key_access_plan(key_access_request(KeyAccessOperation::Wrap, request, kEnvelope.profile,
                                                              key_reference_of(key, kDefaultEnvelopeKeyId),
                                                              prepared->content_binding.content_digest)),
                    check_key_access_plan, KeyAccessOperation::Wrap, kEnvelope.profile);
  if (!plan) return unexpected(std::move(plan).error());
  auto resolved = resolve_key(providers, key, *plan, kProtectLabel);
  if (!resolved) return unexpected(std::move(resolved).error());

  LocalEnvelopeProtectResult result;
  result.prepared = std::move(*prepared);
  result.key_access_plan = std::move(*plan);
  // The plaintext's storage becomes the result document before sealing, so the artifact is written
  // into the storage the plaintext is read from.
  plaintext.move_storage_into(result.document);
  ResultDocument document(result);
  auto sealed = document.write_artifact([&](platform::JsonWriter& w, const ReserveRoom& reserve) {
    return write_sealed_envelope(w, resolved->key, plaintext, result.prepared.content_binding,
                                 result.prepared.artifact_binding, request, reserve);
  });
  if (!sealed) return unexpected(std::move(sealed).error());
  // Registration and evidence use the sealed artifact's digest and the resolved key id. If either
  // fails, the whole result is discarded.
  auto report = register_and_report(client, ProtectionOperation::Protect, EvidenceEventType::Protect, request,
                                    kEnvelope.profile, result.artifact.digest, resolved->key_id);
  if (!report) return unexpected(std::move(report).error());
  result.artifact_registration = std::move(report->registration);
  result.evidence = std::move(report->evidence);
  document.finish();
  return result;
}

Result<LocalEnvelopeAccessResult> access_bytes_with_envelope(const platform::SdkClient& client,
                                                             const ManagedSymmetricKeyProviderRegistry& providers,
                                                             const SymmetricKeyInput& key, ArtifactInput input) {
  LocalEnvelopeAccessResult result;
  // The storage moves into the document first. The input bytes stay readable only until the
  // document is written, so parsing and hashing happen before any write.
  input.move_storage_into(result.document);
  auto artifact = accepted_artifact(parse_local_envelope_artifact(input.bytes()), kEnvelope);
  if (!artifact) return unexpected(std::move(artifact).error());
  result.artifact = std::move(*artifact);
  // The digest covers the exact bytes received, and is taken before the document overwrites them.
  result.artifact_digest = sha256_digest(input.bytes());
  const LocalEnvelopeArtifact& a = result.artifact;

  // Policy is resolved before the Unwrap key plan. Both answers go into the result only once key
  // resolution has also succeeded.
  auto policy = gated(
      client.policy_resolve(policy_request(ProtectionOperation::Access, a, a.content_digest, a.content_size_bytes)),
      check_policy_resolution_for_access);
  if (!policy) return unexpected(std::move(policy).error());
  auto plan =
      gated(client.key_access_plan(key_access_request(KeyAccessOperation::Unwrap, a, kEnvelope.profile,
                                                      key_reference_of(key, kDefaultEnvelopeKeyId), a.content_digest)),
            check_key_access_plan, KeyAccessOperation::Unwrap, kEnvelope.profile);
  if (!plan) return unexpected(std::move(plan).error());
  auto resolved = resolve_key(providers, key, *plan, kAccessLabel);
  if (!resolved) return unexpected(std::move(resolved).error());
  result.policy_resolution = std::move(*policy);
  result.key_access_plan = std::move(*plan);

  // The plaintext is opened straight into the document as its base64, from
  // the ciphertext's copy in the artifact written there first.
  auto aad = checked_envelope_aad(a);
  if (!aad) return unexpected(std::move(aad).error());
  ResultDocument document(result);
  const std::size_t ciphertext_size = a.ciphertext_b64.size();
  // The artifact record is written again at the document's start, with its ciphertext moved into
  // place. The returned offset locates that copy, and the room covers the decrypted base64 plus
  // the document's tail.
  const std::size_t ciphertext_at =
      write_read_artifact(document, a, "ciphertext_b64", a.ciphertext_b64, input,
                          decrypted_base64_room(ciphertext_size) + kDocumentTailRoom);
  auto opened = document.write_in_place("plaintext_b64", [&](platform::JsonWriter& w) {
    // With room for the plaintext the document no longer moves.
    w.buffer().reserve(w.buffer().size() + decrypted_base64_room(ciphertext_size));
    // Borrowed text was written verbatim; text read with escapes is owned already.
    if (result.artifact.ciphertext_b64.is_borrowed) {
      // The input bytes the borrowed ciphertext pointed at are being overwritten, so it is
      // re-pointed at its copy in the document. The reserve above keeps that copy from moving
      // while decryption reads it.
      result.artifact.ciphertext_b64.borrowed = w.buffer().view().substr(ciphertext_at, ciphertext_size);
    }
    return write_decrypted_base64(
        w, resolved->key, a.nonce_b64, a.ciphertext_b64, aad->view(), "local envelope",
        [](const AesGcmError& e) { return cipher_error(e, "local envelope decryption failed: "); });
  });
  if (!opened) return unexpected(std::move(opened).error());
  // The digest and size were taken while decrypting, so the plaintext never has to be hashed again
  // here.
  if (auto checked =
          check_opened_digest(opened->digest, opened->size, a.content_digest, a.content_size_bytes, kEnvelope);
      !checked) {
    return unexpected(std::move(checked).error());
  }

  // Evidence is reported only after the content check passes, and it names the digest of the
  // received artifact bytes.
  auto evidence =
      gated(client.evidence(evidence_request(EvidenceEventType::Access, a, kEnvelope.profile, result.artifact_digest)),
            check_evidence_ingestion);
  if (!evidence) return unexpected(std::move(evidence).error());
  result.evidence = std::move(*evidence);
  document.finish();
  // Re-taken after finish, so the returned artifact's borrowed ciphertext views the result's own
  // document at the same offset.
  if (result.artifact.ciphertext_b64.is_borrowed) {
    result.artifact.ciphertext_b64.borrowed = result.document.view().substr(ciphertext_at, ciphertext_size);
  }
  return result;
}

Result<LocalEnvelopeRewrapResult> rewrap_bytes_with_envelope(const platform::SdkClient& client,
                                                             const ManagedSymmetricKeyProviderRegistry& providers,
                                                             const SymmetricKeyInput& current_key,
                                                             const SymmetricKeyInput& new_key,
                                                             std::string_view artifact_bytes) {
  // Rewrap reads the artifact from a plain view. Unlike access, nothing is written over these
  // bytes.
  auto artifact = accepted_artifact(parse_local_envelope_artifact(artifact_bytes), kEnvelope);
  if (!artifact) return unexpected(std::move(artifact).error());
  std::string original_digest = sha256_digest(artifact_bytes);
  const std::string& content_digest = artifact->content_digest;
  const std::uint64_t size = artifact->content_size_bytes;

  // The order is bootstrap, policy, protection plan, then key plan. Each gated check must pass
  // before the next request is made.
  auto bootstrap = gated(client.bootstrap(), check_bootstrap_for_rewrap, kEnvelope.profile);
  if (!bootstrap) return unexpected(std::move(bootstrap).error());
  auto policy =
      gated(client.policy_resolve(policy_request(ProtectionOperation::Rewrap, *artifact, content_digest, size)),
            check_policy_resolution_for_rewrap);
  if (!policy) return unexpected(std::move(policy).error());
  auto protection_plan = gated(client.protection_plan(protection_plan_request(ProtectionOperation::Rewrap, *artifact,
                                                                              kEnvelope.profile, content_digest, size)),
                               check_protection_plan_for_rewrap);
  if (!protection_plan) return unexpected(std::move(protection_plan).error());
  // A single Rewrap plan, requested with the current key's reference, serves to resolve both the
  // current key and the new one.
  auto plan = gated(
      client.key_access_plan(key_access_request(KeyAccessOperation::Rewrap, *artifact, kEnvelope.profile,
                                                key_reference_of(current_key, kDefaultEnvelopeKeyId), content_digest)),
      check_key_access_plan, KeyAccessOperation::Rewrap, kEnvelope.profile);
  if (!plan) return unexpected(std::move(plan).error());
  auto current = resolve_key(providers, current_key, *plan, kRewrapLabel);
  if (!current) return unexpected(std::move(current).error());
  auto replacement = resolve_key(providers, new_key, *plan, kRewrapLabel);
  if (!replacement) return unexpected(std::move(replacement).error());

  // Opening checks the AAD and binding hashes first. The decrypted bytes must then match the
  // artifact's digest and size before anything is sealed again.
  auto plaintext = open_local_envelope(current->key, *artifact);
  if (!plaintext) return unexpected(std::move(plaintext).error());
  if (auto opened = check_opened_content(plaintext->view(), content_digest, size, kEnvelope); !opened) {
    return unexpected(std::move(opened).error());
  }

  // The new artifact keeps the content and subject but takes the binding
  // targets of this rewrap's policy answer.
  LocalContentBinding content = content_binding_of(*artifact);
  // The binding targets come from this rewrap's policy answer, not from the old artifact.
  const LocalArtifactBinding binding =
      build_local_artifact_binding(content, *artifact, policy->handling.bind_policy_to);
  LocalEnvelopeRewrapResult result;
  result.content_binding = std::move(content);
  result.policy_resolution = std::move(*policy);
  result.protection_plan = std::move(*protection_plan);
  result.key_access_plan = std::move(*plan);
  result.original_artifact_digest = std::move(original_digest);
  ResultDocument document(result);
  auto sealed = document.write_artifact([&](platform::JsonWriter& w, const ReserveRoom& reserve) {
    // The reseal reads from the decrypted buffer through a view, so that buffer must outlive
    // sealing. It is cleared only after write_sealed_envelope returns.
    PlaintextInput input(plaintext->view());
    auto sealed_artifact =
        write_sealed_envelope(w, replacement->key, input, result.content_binding, binding, *artifact, reserve);
    *plaintext = support::ByteBuffer();  // wiped as it goes
    return sealed_artifact;
  });
  if (!sealed) return unexpected(std::move(sealed).error());
  // Registration names the replacement key's id and the new artifact's digest. The old artifact's
  // digest stays in original_artifact_digest.
  auto report = register_and_report(client, ProtectionOperation::Rewrap, EvidenceEventType::Rewrap, *artifact,
                                    kEnvelope.profile, result.artifact.digest, replacement->key_id);
  if (!report) return unexpected(std::move(report).error());
  result.artifact_registration = std::move(report->registration);
  result.evidence = std::move(report->evidence);
  document.finish();
  return result;
}

}  // namespace mervok::local
