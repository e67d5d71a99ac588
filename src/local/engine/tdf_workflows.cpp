/*
 * Runs the local TDF workflows against the platform client, using tdf_sealing for every
 * cryptographic step. Protect prepares the request, gets a wrap key-access plan, seals into a
 * ResultDocument built over the result, then registers the artifact and reports evidence. Access
 * opens the manifest through open_for_access and decrypts the payload straight into the document
 * that reuses the input's storage. Rewrap and both attribute rewrites open the manifest through
 * open_for_rewrite and then share reseal_local_tdf_artifact. In every workflow the document's
 * finish is called only after every platform answer has passed, so an early return leaves it
 * unfinished.
 */
#include "local/engine/tdf_workflows.h"

#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "local/artifacts/digest.h"
#include "local/engine/artifact_checks.h"
#include "local/engine/gates.h"
#include "local/engine/platform_requests.h"
#include "local/engine/tdf_sealing.h"
#include "support/quoted_text.h"

namespace mervok::local {

namespace {

using platform::EvidenceEventType;
using platform::ProtectionOperation;

// Passed to key_reference_of and to key resolution as the default key id.
constexpr std::string_view kDefaultKeyId = "local-tdf-key";
constexpr std::string_view kProtectLabel = "local TDF protection";
constexpr std::string_view kAccessLabel = "local TDF access";
constexpr std::string_view kRewrapLabel = "local TDF rewrap";
constexpr std::string_view kAttributeLabel = "local TDF attribute rewrite";

constexpr ArtifactKind kTdf{.name = "local TDF", .profile = ArtifactProfile::Tdf, .use = "local TDF access"};

// Null for inline key material and non-null for a managed reference, which is how each branch
// below chooses its path.
const ManagedSymmetricKeyReference* managed_reference(const SymmetricKeyInput& key) {
  return std::get_if<ManagedSymmetricKeyReference>(&key);
}

// Without a plaintext policy context the manifest must be decrypted before
// the platform can be asked, which only an inline key can do.
SdkError inline_key_required(std::string_view label, const ManagedSymmetricKeyReference& reference) {
  return SdkError::invalid_input(std::string(label) + " requested managed key reference " +
                                 support::quoted(reference.key_reference) +
                                 ", but this workflow still requires inline symmetric key material before runtime "
                                 "key_transport guidance is available");
}

// The refusal used by rewrap when the artifact has no plaintext policy context.
SdkError rewrap_provider_unsupported(std::string_view label, const ManagedSymmetricKeyReference& reference) {
  return SdkError::invalid_input(std::string(label) + " requested managed key reference " +
                                 managed_reference_debug_text(reference) +
                                 ", but provider-backed symmetric key execution is not implemented yet");
}

Result<void> check_policy_for(const platform::SdkPolicyResolveResponse& answer, ProtectionOperation operation) {
  // Rewrap, and any enumerator not listed, leaves the switch and falls through to the rewrap
  // check.
  switch (operation) {
    case ProtectionOperation::Protect:
      return check_policy_resolution_for_protect(answer);
    case ProtectionOperation::Access:
      return check_policy_resolution_for_access(answer);
    case ProtectionOperation::Rewrap:
      break;
  }
  return check_policy_resolution_for_rewrap(answer);
}

// The decrypted manifest must carry the descriptors the artifact is bound to.
Result<LocalTdfManifest> checked_manifest(Result<LocalTdfManifest> manifest, const LocalTdfArtifact& artifact) {
  // A failed open passes through unchanged.
  if (!manifest) return manifest;
  // The binding hash is checked first; the stored policy context is compared only when the
  // artifact carries one.
  if (auto check = check_tdf_binding_hash(artifact, *manifest); !check) return unexpected(std::move(check).error());
  if (artifact.policy_context) {
    if (auto check = check_tdf_policy_context(*artifact.policy_context, *manifest); !check) {
      return unexpected(std::move(check).error());
    }
  }
  return manifest;
}

// The platform's answers about an existing artifact and the key they allow;
// the key wipes itself when released.
struct ResolvedTdfArtifactKey {
  // Kept so that access can report the answers alongside the manifest.
  platform::SdkPolicyResolveResponse policy_resolution;
  platform::SdkKeyAccessPlanResponse key_access_plan;
  ResolvedSymmetricKey key;
};

// Policy resolution (gated for the protection operation), then the key-access
// plan (gated for the key operation and tdf), then the key it guides to.
Result<ResolvedTdfArtifactKey> resolve_tdf_key_for_artifact(
    const platform::SdkClient& client, const ManagedSymmetricKeyProviderRegistry& providers,
    const SymmetricKeyInput& key, const LocalTdfArtifact& artifact, const LocalTdfManifest& policy_source,
    ProtectionOperation operation, KeyAccessOperation key_operation, std::string_view label) {
  // The request uses the artifact's stored content digest and size, because the payload has not
  // been opened yet.
  auto policy = gated(client.policy_resolve(policy_request(operation, policy_source, artifact.content_digest,
                                                           artifact.content_size_bytes)),
                      check_policy_for, operation);
  if (!policy) return unexpected(std::move(policy).error());
  auto plan =
      gated(client.key_access_plan(key_access_request(key_operation, policy_source, kTdf.profile,
                                                      key_reference_of(key, kDefaultKeyId), artifact.content_digest)),
            check_key_access_plan, key_operation, kTdf.profile);
  if (!plan) return unexpected(std::move(plan).error());
  // The plan's key_transport guidance decides how the key input becomes usable key material.
  auto resolved =
      resolve_symmetric_key_for_transport(providers, key, plan->execution.key_transport, kDefaultKeyId, label);
  if (!resolved) return unexpected(std::move(resolved).error());
  return ResolvedTdfArtifactKey{std::move(*policy), std::move(*plan), std::move(*resolved)};
}

struct OpenedForAccess {
  LocalTdfManifest manifest;
  ResolvedTdfArtifactKey key;
};

// With a policy context the platform is asked first; without one the inline
// key opens the manifest and the platform is asked about what it names.
Result<OpenedForAccess> open_for_access(const platform::SdkClient& client,
                                        const ManagedSymmetricKeyProviderRegistry& providers,
                                        const SymmetricKeyInput& key, const LocalTdfArtifact& artifact) {
  // No plaintext context: a managed key is refused, and an inline key decrypts the manifest before
  // any platform call, so the platform is asked about the decrypted descriptors.
  if (!artifact.policy_context) {
    if (const auto* managed = managed_reference(key)) return unexpected(inline_key_required(kAccessLabel, *managed));
    auto manifest = checked_manifest(open_tdf_manifest(std::get<support::SecretKey>(key), artifact), artifact);
    if (!manifest) return unexpected(std::move(manifest).error());
    auto resolved = resolve_tdf_key_for_artifact(client, providers, key, artifact, *manifest,
                                                 ProtectionOperation::Access, KeyAccessOperation::Unwrap, kAccessLabel);
    if (!resolved) return unexpected(std::move(resolved).error());
    return OpenedForAccess{std::move(*manifest), std::move(*resolved)};
  }
  // Checked before asking the platform, so the descriptors sent in the request are the ones the
  // artifact's binding hash covers.
  if (auto check = check_tdf_binding_hash(artifact, *artifact.policy_context); !check) {
    return unexpected(std::move(check).error());
  }
  auto resolved = resolve_tdf_key_for_artifact(client, providers, key, artifact, *artifact.policy_context,
                                               ProtectionOperation::Access, KeyAccessOperation::Unwrap, kAccessLabel);
  if (!resolved) return unexpected(std::move(resolved).error());
  // checked_manifest also requires the decrypted manifest to equal the plaintext context the
  // platform was asked about.
  auto manifest = checked_manifest(open_tdf_manifest(resolved->key.key, artifact), artifact);
  if (!manifest) return unexpected(std::move(manifest).error());
  return OpenedForAccess{std::move(*manifest), std::move(*resolved)};
}

// The manifest of an artifact about to be rewritten. An inline key decrypts it
// before any platform call; a managed key is first resolved through the
// platform, which needs the policy context to ask about.
Result<LocalTdfManifest> open_for_rewrite(const platform::SdkClient& client,
                                          const ManagedSymmetricKeyProviderRegistry& providers,
                                          const SymmetricKeyInput& key, const LocalTdfArtifact& artifact,
                                          std::string_view label,
                                          SdkError (*refusal)(std::string_view, const ManagedSymmetricKeyReference&)) {
  // The refusal differs per caller: attribute rewrites pass inline_key_required and rewrap passes
  // rewrap_provider_unsupported.
  const auto* managed = managed_reference(key);
  if (!artifact.policy_context) {
    if (managed != nullptr) return unexpected(refusal(label, *managed));
    return checked_manifest(open_tdf_manifest(std::get<support::SecretKey>(key), artifact), artifact);
  }
  if (auto check = check_tdf_binding_hash(artifact, *artifact.policy_context); !check) {
    return unexpected(std::move(check).error());
  }
  // An inline key needs no platform call here; reseal_local_tdf_artifact asks the platform
  // afterwards.
  if (managed == nullptr) {
    return checked_manifest(open_tdf_manifest(std::get<support::SecretKey>(key), artifact), artifact);
  }
  // Gated as a rewrap on both the policy and key-access steps, whatever rewrite the label names.
  auto resolved = resolve_tdf_key_for_artifact(client, providers, key, artifact, *artifact.policy_context,
                                               ProtectionOperation::Rewrap, KeyAccessOperation::Rewrap, label);
  if (!resolved) return unexpected(std::move(resolved).error());
  return checked_manifest(open_tdf_manifest(resolved->key.key, artifact), artifact);
}

// Opens the payload under the current key and seals it with the manifest
// under the new key, asking the platform as a rewrap throughout.
Result<LocalTdfRewriteResult> reseal_local_tdf_artifact(const platform::SdkClient& client,
                                                        const ManagedSymmetricKeyProviderRegistry& providers,
                                                        const SymmetricKeyInput& current_key,
                                                        const SymmetricKeyInput& new_key, std::string_view input_bytes,
                                                        const LocalTdfArtifact& input_artifact,
                                                        LocalTdfManifest manifest, std::uint64_t meta_version) {
  // Digest of the artifact's input bytes, reported as original_artifact_digest.
  std::string original_digest = sha256_digest(input_bytes);
  const std::string& content_digest = input_artifact.content_digest;
  const std::uint64_t size = input_artifact.content_size_bytes;

  // Gated but not kept in the result.
  auto bootstrap = gated(client.bootstrap(), check_bootstrap_for_rewrap, kTdf.profile);
  if (!bootstrap) return unexpected(std::move(bootstrap).error());
  auto policy =
      gated(client.policy_resolve(policy_request(ProtectionOperation::Rewrap, manifest, content_digest, size)),
            check_policy_resolution_for_rewrap);
  if (!policy) return unexpected(std::move(policy).error());
  auto plan = gated(client.protection_plan(protection_plan_request(ProtectionOperation::Rewrap, manifest, kTdf.profile,
                                                                   content_digest, size)),
                    check_protection_plan_for_rewrap);
  if (!plan) return unexpected(std::move(plan).error());
  auto key_plan =
      gated(client.key_access_plan(key_access_request(KeyAccessOperation::Rewrap, manifest, kTdf.profile,
                                                      key_reference_of(current_key, kDefaultKeyId), content_digest)),
            check_key_access_plan, KeyAccessOperation::Rewrap, kTdf.profile);
  if (!key_plan) return unexpected(std::move(key_plan).error());

  // Both keys are resolved under the guidance from the plan about the current key; the new key
  // gets no plan of its own.
  const auto& guidance = key_plan->execution.key_transport;
  auto current = resolve_symmetric_key_for_transport(providers, current_key, guidance, kDefaultKeyId, kRewrapLabel);
  if (!current) return unexpected(std::move(current).error());
  auto next = resolve_symmetric_key_for_transport(providers, new_key, guidance, kDefaultKeyId, kRewrapLabel);
  if (!next) return unexpected(std::move(next).error());

  // Decrypted with the current key and checked against the stored digest and size before anything
  // is resealed.
  auto plaintext = open_tdf_payload(current->key, input_artifact);
  if (!plaintext) return unexpected(std::move(plaintext).error());
  if (auto check = check_opened_content(plaintext->view(), content_digest, size, kTdf); !check) {
    return unexpected(std::move(check).error());
  }

  // After the check, plaintext->size() equals the stored size.
  LocalContentBinding content{.tenant_id = input_artifact.tenant_id,
                              .content_digest = content_digest,
                              .content_size_bytes = plaintext->size(),
                              .raw_cid = input_artifact.raw_cid};
  // Fresh binding targets from this rewrap's own policy decision.
  const LocalArtifactBinding binding = build_local_artifact_binding(content, manifest, policy->handling.bind_policy_to);
  LocalTdfRewriteResult result;
  result.content_binding = std::move(content);
  result.manifest = std::move(manifest);
  result.policy_resolution = std::move(*policy);
  result.protection_plan = std::move(*plan);
  result.key_access_plan = std::move(*key_plan);
  result.original_artifact_digest = std::move(original_digest);
  // The artifact is written inside the document, and result.artifact.digest is read only after
  // write_artifact returns.
  ResultDocument document(result);
  auto sealed = document.write_artifact([&](platform::JsonWriter& w, const ReserveRoom& reserve) {
    PlaintextInput input(plaintext->view());
    auto artifact =
        write_sealed_tdf(w, next->key, input, result.content_binding, binding, result.manifest, meta_version, reserve);
    *plaintext = support::ByteBuffer();  // wiped as it goes
    return artifact;
  });
  if (!sealed) return unexpected(std::move(sealed).error());
  // Registered and reported with the new key's id, because the new artifact is sealed under that
  // key.
  auto report = register_and_report(client, ProtectionOperation::Rewrap, EvidenceEventType::Rewrap, result.manifest,
                                    kTdf.profile, result.artifact.digest, next->key_id);
  if (!report) return unexpected(std::move(report).error());
  result.artifact_registration = std::move(report->registration);
  result.evidence = std::move(report->evidence);
  // Reached only when sealing, registration and evidence have all succeeded.
  document.finish();
  return result;
}

Result<LocalTdfRewriteResult> rewrite_attributes(const platform::SdkClient& client,
                                                 const ManagedSymmetricKeyProviderRegistry& providers,
                                                 const SymmetricKeyInput& key, std::string_view artifact_bytes,
                                                 auto change) {
  // accepted_artifact rejects a parsed artifact that kTdf does not accept, before any key is used.
  auto artifact = accepted_artifact(parse_local_tdf_artifact(artifact_bytes), kTdf);
  if (!artifact) return unexpected(std::move(artifact).error());
  // Attribute rewrites always use inline_key_required as the refusal.
  auto manifest = open_for_rewrite(client, providers, key, *artifact, kAttributeLabel, inline_key_required);
  if (!manifest) return unexpected(std::move(manifest).error());
  // Only the attributes change; labels and the other descriptors carry over into the new binding.
  change(manifest->attributes);
  const std::uint64_t current = artifact->meta_version;
  // Saturating increment: 7 becomes 8, and UINT64_MAX stays UINT64_MAX instead of wrapping to 0.
  const std::uint64_t meta_version = current == std::numeric_limits<std::uint64_t>::max() ? current : current + 1;
  // The same key is passed as both current and new, so only the manifest and meta_version change.
  return reseal_local_tdf_artifact(client, providers, key, key, artifact_bytes, *artifact, std::move(*manifest),
                                   meta_version);
}

}  // namespace

Result<LocalTdfProtectResult> protect_bytes_with_tdf(const platform::SdkClient& client,
                                                     const ManagedSymmetricKeyProviderRegistry& providers,
                                                     const SymmetricKeyInput& key, PlaintextInput plaintext,
                                                     LocalProtectionRequest request) {
  // Forced to Tdf, so preparation plans for this profile whatever the caller asked for.
  request.preferred_artifact_profile = ArtifactProfile::Tdf;
  auto prepared = prepare_local_protection(client, plaintext.bytes(), request);
  if (!prepared) return unexpected(std::move(prepared).error());
  // A wrap plan for the digest that preparation computed from the plaintext.
  auto plan = gated(client.key_access_plan(key_access_request(KeyAccessOperation::Wrap, request, kTdf.profile,
                                                              key_reference_of(key, kDefaultKeyId),
                                                              prepared->content_binding.content_digest)),
                    check_key_access_plan, KeyAccessOperation::Wrap, kTdf.profile);
  if (!plan) return unexpected(std::move(plan).error());
  auto resolved =
      resolve_symmetric_key_for_transport(providers, key, plan->execution.key_transport, kDefaultKeyId, kProtectLabel);
  if (!resolved) return unexpected(std::move(resolved).error());
  LocalTdfProtectResult result;
  result.prepared = std::move(*prepared);
  result.key_access_plan = std::move(*plan);
  plaintext.move_storage_into(result.document);
  ResultDocument document(result);
  auto sealed = document.write_artifact([&](platform::JsonWriter& w, const ReserveRoom& reserve) {
    // A freshly protected artifact starts at meta_version 1.
    return write_sealed_tdf(w, resolved->key, plaintext, result.prepared.content_binding,
                            result.prepared.artifact_binding, request, 1, reserve);
  });
  if (!sealed) return unexpected(std::move(sealed).error());
  auto report = register_and_report(client, ProtectionOperation::Protect, EvidenceEventType::Protect, request,
                                    kTdf.profile, result.artifact.digest, resolved->key_id);
  if (!report) return unexpected(std::move(report).error());
  result.artifact_registration = std::move(report->registration);
  result.evidence = std::move(report->evidence);
  document.finish();
  return result;
}

Result<LocalTdfAccessResult> access_bytes_with_tdf(const platform::SdkClient& client,
                                                   const ManagedSymmetricKeyProviderRegistry& providers,
                                                   const SymmetricKeyInput& key, ArtifactInput input) {
  LocalTdfAccessResult result;
  // The input storage is moved into the document first, so the parsed artifact can borrow text
  // from it.
  input.move_storage_into(result.document);
  auto artifact = accepted_artifact(parse_local_tdf_artifact(input.bytes()), kTdf);
  if (!artifact) return unexpected(std::move(artifact).error());
  result.artifact = std::move(*artifact);
  // Digest of the exact input bytes; the access evidence reports it.
  result.artifact_digest = sha256_digest(input.bytes());
  const LocalTdfArtifact& a = result.artifact;
  auto opened = open_for_access(client, providers, key, a);
  if (!opened) return unexpected(std::move(opened).error());
  result.manifest = std::move(opened->manifest);
  result.policy_resolution = std::move(opened->key.policy_resolution);
  result.key_access_plan = std::move(opened->key.key_access_plan);

  // The plaintext is opened straight into the document as its base64, from
  // the ciphertext's copy in the artifact written there first; the document
  // is written over the rest of the bytes the artifact was read from.
  result.artifact.manifest_ciphertext_b64 = std::string(a.manifest_ciphertext_b64.view());
  ResultDocument document(result);
  // Captured before writing, because the artifact's views are rebound below.
  const std::size_t ciphertext_size = a.payload_ciphertext_b64.size();
  // Returns the offset of the payload ciphertext inside the document, with room reserved for the
  // decrypted base64 plus the document's tail.
  const std::size_t ciphertext_at =
      write_read_artifact(document, a, "payload_ciphertext_b64", a.payload_ciphertext_b64, input,
                          decrypted_base64_room(ciphertext_size) + kDocumentTailRoom);
  auto content = document.write_in_place("plaintext_b64", [&](platform::JsonWriter& w) {
    // With room for the plaintext the document no longer moves.
    w.buffer().reserve(w.buffer().size() + decrypted_base64_room(ciphertext_size));
    // Borrowed text was written verbatim; text read with escapes is owned already.
    if (result.artifact.payload_ciphertext_b64.is_borrowed) {
      // The reserve above may reallocate the buffer, so the borrowed view is rebuilt at its
      // recorded offset before decryption reads it through a.
      result.artifact.payload_ciphertext_b64.borrowed = w.buffer().view().substr(ciphertext_at, ciphertext_size);
    }
    return write_opened_tdf_payload(w, opened->key.key.key, a);
  });
  if (!content) return unexpected(std::move(content).error());
  // The decrypted content's digest and size must match the values stored in the artifact.
  if (auto check = check_opened_digest(content->digest, content->size, a.content_digest, a.content_size_bytes, kTdf);
      !check) {
    return unexpected(std::move(check).error());
  }
  // Reported against the digest of the input bytes, not the rewritten document.
  auto evidence = gated(client.evidence(evidence_request(EvidenceEventType::Access, result.manifest, kTdf.profile,
                                                         result.artifact_digest)),
                        check_evidence_ingestion);
  if (!evidence) return unexpected(std::move(evidence).error());
  result.evidence = std::move(*evidence);
  document.finish();
  // After finish the bytes live in result.document, so the borrowed view is rebound to that
  // storage.
  if (result.artifact.payload_ciphertext_b64.is_borrowed) {
    result.artifact.payload_ciphertext_b64.borrowed = result.document.view().substr(ciphertext_at, ciphertext_size);
  }
  return result;
}

Result<LocalTdfRewriteResult> rewrap_bytes_with_tdf(const platform::SdkClient& client,
                                                    const ManagedSymmetricKeyProviderRegistry& providers,
                                                    const SymmetricKeyInput& current_key,
                                                    const SymmetricKeyInput& new_key, std::string_view artifact_bytes) {
  auto artifact = accepted_artifact(parse_local_tdf_artifact(artifact_bytes), kTdf);
  if (!artifact) return unexpected(std::move(artifact).error());
  auto manifest =
      open_for_rewrite(client, providers, current_key, *artifact, kRewrapLabel, rewrap_provider_unsupported);
  if (!manifest) return unexpected(std::move(manifest).error());
  // Rewrap keeps the artifact's meta_version, unlike the attribute rewrites, which increment it.
  return reseal_local_tdf_artifact(client, providers, current_key, new_key, artifact_bytes, *artifact,
                                   std::move(*manifest), artifact->meta_version);
}

Result<LocalTdfRewriteResult> set_tdf_attributes(const platform::SdkClient& client,
                                                 const ManagedSymmetricKeyProviderRegistry& providers,
                                                 const SymmetricKeyInput& key, std::string_view artifact_bytes,
                                                 TextMap attributes) {
  // Replaces the whole attribute map with the given one.
  return rewrite_attributes(client, providers, key, artifact_bytes,
                            [&](TextMap& current) { current = std::move(attributes); });
}

Result<LocalTdfRewriteResult> edit_tdf_attributes(const platform::SdkClient& client,
                                                  const ManagedSymmetricKeyProviderRegistry& providers,
                                                  const SymmetricKeyInput& key, std::string_view artifact_bytes,
                                                  const LocalAttributeEdit& edit) {
  // Applies the edit to the decrypted manifest's attributes.
  return rewrite_attributes(client, providers, key, artifact_bytes,
                            [&](TextMap& current) { current = edited_attributes(std::move(current), edit); });
}

}  // namespace mervok::local
