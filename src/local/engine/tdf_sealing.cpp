/*
 * Seals a manifest and a payload under one AES-256-GCM key and opens them again, with both
 * ciphertexts authenticated against the same associated-data record. write_sealed_tdf serializes
 * the manifest and builds that record from the content binding, the manifest digest and the
 * binding hash. It then encrypts the manifest and streams the payload's ciphertext into the JSON
 * writer through a staged record. Every opener first rebuilds the associated data from the
 * artifact's own members and compares its hash with the stored one, so edited metadata fails
 * before any decryption. The two check functions compare the artifact's stored bindings with a
 * manifest the caller supplies.
 */
#include "local/engine/tdf_sealing.h"

#include <algorithm>
#include <optional>

#include "local/artifacts/digest.h"
#include "local/engine/aes_gcm.h"
#include "support/base64.h"

namespace mervok::local {

namespace {

constexpr std::string_view kAadMismatch = "local TDF artifact AAD hash does not match the embedded metadata binding";

// Copies the subject's five policy descriptors unchanged; check_tdf_policy_context later compares
// this manifest with a decrypted one using !=.
LocalTdfManifest manifest_of(const ProtectionSubject& source) {
  return {.workload = source.workload,
          .resource = source.resource,
          .purpose = source.purpose,
          .labels = source.labels,
          .attributes = source.attributes};
}

// Recomputes the associated data from the artifact's own members; a stored
// hash that differs means those members were changed.
Result<support::ByteBuffer> checked_aad(const LocalTdfArtifact& artifact) {
  // The bytes must equal, byte for byte, the AAD used at sealing, because GCM authenticates
  // exactly these bytes. They are returned so callers decrypt with the recomputed AAD rather than
  // any stored copy.
  support::ByteBuffer aad = tdf_aad_binding_to_json(tdf_aad_binding_of(artifact));
  // A mismatch is reported as InvalidInput before any decryption, which separates edited metadata
  // from a wrong key or a changed ciphertext; those two fail inside GCM instead.
  if (sha256_digest(aad.view()) != artifact.aad_hash) return fail(ErrorKind::InvalidInput, std::string(kAadMismatch));
  return aad;
}

}  // namespace

Result<LocalTdfArtifact> write_sealed_tdf(platform::JsonWriter& w, const support::SecretKey& key,
                                          PlaintextInput& payload, const LocalContentBinding& content,
                                          const LocalArtifactBinding& binding, const ProtectionSubject& manifest_source,
                                          std::uint64_t meta_version, const ReserveRoom& reserve) {
  LocalTdfManifest manifest = manifest_of(manifest_source);
  const support::ByteBuffer manifest_bytes = tdf_manifest_to_json(manifest);
  // The digest covers the exact bytes that get encrypted, so open_tdf_manifest can compare it with
  // the decrypted bytes without re-serializing.
  std::string manifest_digest = sha256_digest(manifest_bytes.view());

  // checked_aad rebuilds this record from the artifact members set below, so changing the tenant,
  // CID, content digest or size, manifest digest or binding hash in a stored artifact changes the
  // AAD.
  const LocalTdfAadBinding aad_record{.tenant_id = content.tenant_id,
                                      .raw_cid = content.raw_cid,
                                      .content_digest = content.content_digest,
                                      .content_size_bytes = content.content_size_bytes,
                                      .manifest_digest = manifest_digest,
                                      .artifact_profile = ArtifactProfile::Tdf,
                                      .binding_hash = binding.binding_hash};
  const support::ByteBuffer aad = tdf_aad_binding_to_json(aad_record);

  // The manifest and the payload share the key and the AAD, so each needs its own random nonce;
  // reusing a nonce under one GCM key breaks its confidentiality and authentication.
  const GcmNonce manifest_nonce = random_gcm_nonce();
  auto manifest_ciphertext = aes256_gcm_encrypt(key, manifest_nonce, aad.view(), manifest_bytes.view());
  if (!manifest_ciphertext)
    return unexpected(cipher_error(manifest_ciphertext.error(), "local TDF manifest encryption failed: "));
  const GcmNonce payload_nonce = random_gcm_nonce();

  LocalTdfArtifact artifact;
  artifact.meta_version = meta_version;
  artifact.tenant_id = content.tenant_id;
  artifact.raw_cid = content.raw_cid;
  artifact.content_digest = content.content_digest;
  artifact.content_size_bytes = content.content_size_bytes;
  artifact.manifest_digest = std::move(manifest_digest);
  artifact.binding_targets = binding.binding_targets;
  artifact.binding_hash = binding.binding_hash;
  artifact.policy_context = std::move(manifest);
  // Views the nonce bytes as characters for base64 encoding without copying them.
  const auto as_text = [](const GcmNonce& nonce) {
    return std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  };
  artifact.manifest_nonce_b64 = support::base64_encode(as_text(manifest_nonce));
  artifact.manifest_ciphertext_b64 = support::base64_encode(*manifest_ciphertext);
  artifact.payload_nonce_b64 = support::base64_encode(as_text(payload_nonce));
  // Stored so that checked_aad can detect edited members by comparing hashes.
  artifact.aad_hash = sha256_digest(aad.view());

  // The payload's ciphertext is written in place, between the members before it and the AAD hash.
  platform::StagedRecordWriter staged(w, platform::record_info<LocalTdfArtifact>, &artifact);
  // Emits the record up to the payload ciphertext's key, so the encrypted base64 written next
  // lands as that member's value.
  staged.write_through_key("payload_ciphertext_b64");
  auto sealed = write_encrypted_base64(w, key, payload_nonce, aad.view(), payload, reserve);
  // On failure finish is skipped and the error returns with the payload prefix added.
  if (!sealed) return unexpected(cipher_error(sealed.error(), "local TDF payload encryption failed: "));
  staged.finish();
  return artifact;
}

Result<LocalTdfManifest> open_tdf_manifest(const support::SecretKey& key, const LocalTdfArtifact& artifact) {
  auto aad = checked_aad(artifact);
  if (!aad) return unexpected(std::move(aad).error());
  // Decodes the base64 nonce and ciphertext; a decode error keeps the label given here.
  auto sealed = decode_sealed_part(artifact.manifest_nonce_b64, artifact.manifest_ciphertext_b64, "local TDF manifest");
  if (!sealed) return unexpected(std::move(sealed).error());
  auto bytes = aes256_gcm_decrypt(key, sealed->nonce, aad->view(), sealed->ciphertext.view());
  if (!bytes) return unexpected(cipher_error(bytes.error(), "local TDF manifest decryption failed: "));
  // The AAD already binds the stored digest to the ciphertext; this comparison binds the decrypted
  // plaintext to that digest as well.
  if (sha256_digest(bytes->view()) != artifact.manifest_digest) {
    return fail(ErrorKind::InvalidInput, "local TDF manifest digest does not match the embedded metadata binding");
  }
  auto manifest = parse_local_tdf_manifest(bytes->view());
  // A parse failure is a Serialization error, not InvalidInput, because authentication and the
  // digest have already passed.
  if (!manifest)
    return fail(ErrorKind::Serialization, "failed to decode local TDF manifest: " + manifest.error().text());
  return std::move(*manifest);
}

Result<OpenedContent> write_opened_tdf_payload(platform::JsonWriter& w, const support::SecretKey& key,
                                               const LocalTdfArtifact& artifact) {
  auto aad = checked_aad(artifact);
  if (!aad) return unexpected(std::move(aad).error());
  // The streaming counterpart of open_tdf_payload; the lambda maps a GCM failure to the same
  // message prefix.
  return write_decrypted_base64(
      w, key, artifact.payload_nonce_b64, artifact.payload_ciphertext_b64, aad->view(), "local TDF payload",
      [](const AesGcmError& error) { return cipher_error(error, "local TDF payload decryption failed: "); });
}

Result<support::ByteBuffer> open_tdf_payload(const support::SecretKey& key, const LocalTdfArtifact& artifact) {
  auto aad = checked_aad(artifact);
  if (!aad) return unexpected(std::move(aad).error());
  auto sealed = decode_sealed_part(artifact.payload_nonce_b64, artifact.payload_ciphertext_b64, "local TDF payload");
  if (!sealed) return unexpected(std::move(sealed).error());
  auto plaintext = aes256_gcm_decrypt(key, sealed->nonce, aad->view(), sealed->ciphertext.view());
  if (!plaintext) return unexpected(cipher_error(plaintext.error(), "local TDF payload decryption failed: "));
  return std::move(*plaintext);
}

Result<void> check_tdf_binding_hash(const LocalTdfArtifact& artifact, const LocalTdfManifest& policy_source) {
  // Recomputes the binding from the artifact and the policy source, then compares only the
  // resulting hash.
  if (artifact_binding_of(artifact, policy_source).binding_hash != artifact.binding_hash) {
    return fail(ErrorKind::InvalidInput, "local TDF binding hash does not match the embedded metadata binding");
  }
  return {};
}

// Attributes are a map, so their insertion order never matters; labels are a
// list and must agree in order.
Result<void> check_tdf_policy_context(const LocalTdfManifest& policy_context, const LocalTdfManifest& manifest) {
  if (policy_context != manifest) {
    return fail(ErrorKind::InvalidInput, "local TDF policy context does not match the decrypted manifest");
  }
  return {};
}

}  // namespace mervok::local
