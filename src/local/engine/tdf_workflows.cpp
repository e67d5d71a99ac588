#include "local/engine/tdf_workflows.h"

#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "local/artifacts/digest.h"
#include "local/engine/gates.h"
#include "local/engine/preparation.h"
#include "local/engine/tdf_sealing.h"
#include "support/quoted_text.h"

namespace mervok::local {

namespace {

using platform::EvidenceEventType;
using platform::ProtectionOperation;

constexpr std::string_view kDefaultKeyId = "local-tdf-key";
constexpr std::string_view kProtectLabel = "local TDF protection";
constexpr std::string_view kAccessLabel = "local TDF access";
constexpr std::string_view kRewrapLabel = "local TDF rewrap";
constexpr std::string_view kAttributeLabel = "local TDF attribute rewrite";

const ManagedSymmetricKeyReference* managed_reference(const SymmetricKeyInput& key) {
  return std::get_if<ManagedSymmetricKeyReference>(&key);
}

std::string key_reference_of(const SymmetricKeyInput& key) {
  const auto* managed = managed_reference(key);
  return managed != nullptr ? managed->key_reference : std::string(kDefaultKeyId);
}

// Without a plaintext policy context the manifest must be decrypted before
// the platform can be asked, which only an inline key can do.
SdkError inline_key_required(std::string_view label, const ManagedSymmetricKeyReference& reference) {
  return SdkError::invalid_input(std::string(label) + " requested managed key reference " +
                                 support::quoted(reference.key_reference) +
                                 ", but this workflow still requires inline symmetric key material before runtime "
                                 "key_transport guidance is available");
}

SdkError rewrap_provider_unsupported(std::string_view label, const ManagedSymmetricKeyReference& reference) {
  return SdkError::invalid_input(std::string(label) + " requested managed key reference " +
                                 managed_reference_debug_text(reference) +
                                 ", but provider-backed symmetric key execution is not implemented yet");
}

// The platform request records, with the descriptors of a protection request
// or a manifest (both carry the same five members).
template <class Source>
platform::SdkPolicyResolveRequest policy_request(ProtectionOperation operation, const Source& source,
                                                 const std::string& content_digest, std::uint64_t size) {
  return {operation, source.workload, source.resource, content_digest,
          size,      source.purpose,  source.labels,   source.attributes};
}

template <class Source>
platform::SdkProtectionPlanRequest rewrap_plan_request(const Source& source, const std::string& content_digest,
                                                       std::uint64_t size) {
  return {ProtectionOperation::Rewrap,
          source.workload,
          source.resource,
          ArtifactProfile::Tdf,
          content_digest,
          size,
          source.purpose,
          source.labels,
          source.attributes};
}

template <class Source>
platform::SdkKeyAccessPlanRequest key_access_request(KeyAccessOperation operation, const Source& source,
                                                     std::string key_reference, const std::string& content_digest) {
  return {operation,      source.workload, source.resource, ArtifactProfile::Tdf, std::move(key_reference),
          content_digest, source.purpose,  source.labels,   source.attributes};
}

template <class Source>
platform::SdkArtifactRegisterRequest register_request(ProtectionOperation operation, const Source& source,
                                                      const std::string& artifact_digest, const std::string& key_id) {
  return {operation,    source.workload, source.resource, ArtifactProfile::Tdf, artifact_digest,  std::nullopt,
          std::nullopt, key_id,          source.purpose,  source.labels,        source.attributes};
}

template <class Source>
platform::SdkEvidenceIngestRequest evidence_request(EvidenceEventType event, const Source& source,
                                                    const std::string& artifact_digest) {
  return {event,     source.workload, source.resource, ArtifactProfile::Tdf, artifact_digest,  std::nullopt,
          "success", std::nullopt,    source.purpose,  source.labels,        source.attributes};
}

Result<void> check_policy_for(ProtectionOperation operation, const platform::SdkPolicyResolveResponse& answer) {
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

Result<LocalTdfArtifact> decode_input_artifact(std::string_view bytes) {
  auto artifact = parse_local_tdf_artifact(bytes);
  if (!artifact)
    return fail(ErrorKind::Serialization, "failed to decode local TDF artifact: " + artifact.error().text());
  if (artifact->version != 1) {
    return fail(ErrorKind::InvalidInput,
                "unsupported local TDF artifact version " + std::to_string(static_cast<unsigned>(artifact->version)));
  }
  if (artifact->artifact_profile != ArtifactProfile::Tdf) {
    return fail(ErrorKind::InvalidInput, "unsupported artifact profile " +
                                             std::string(platform::debug_name(artifact->artifact_profile)) +
                                             " for local TDF access");
  }
  return std::move(*artifact);
}

Result<void> check_plaintext(std::string_view plaintext, const LocalTdfArtifact& artifact) {
  if (sha256_digest(plaintext) != artifact.content_digest) {
    return fail(ErrorKind::InvalidInput, "local TDF decrypted bytes do not match the embedded content digest");
  }
  if (plaintext.size() != artifact.content_size_bytes) {
    return fail(ErrorKind::InvalidInput, "local TDF decrypted bytes do not match the embedded content size");
  }
  return {};
}

// The decrypted manifest must carry the descriptors the artifact is bound to.
Result<LocalTdfManifest> checked_manifest(Result<LocalTdfManifest> manifest, const LocalTdfArtifact& artifact) {
  if (!manifest) return manifest;
  if (auto check = check_tdf_binding_hash(artifact, *manifest); !check) return unexpected(std::move(check).error());
  if (artifact.policy_context) {
    if (auto check = check_tdf_policy_context(*artifact.policy_context, *manifest); !check) {
      return unexpected(std::move(check).error());
    }
  }
  return manifest;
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
  if (!artifact.policy_context) {
    if (const auto* managed = managed_reference(key)) return unexpected(inline_key_required(kAccessLabel, *managed));
    auto manifest = checked_manifest(open_tdf_manifest(std::get<support::SecretKey>(key), artifact), artifact);
    if (!manifest) return unexpected(std::move(manifest).error());
    auto resolved = resolve_tdf_key_for_artifact(client, providers, key, artifact, *manifest,
                                                 ProtectionOperation::Access, KeyAccessOperation::Unwrap, kAccessLabel);
    if (!resolved) return unexpected(std::move(resolved).error());
    return OpenedForAccess{std::move(*manifest), std::move(*resolved)};
  }
  if (auto check = check_tdf_binding_hash(artifact, *artifact.policy_context); !check) {
    return unexpected(std::move(check).error());
  }
  auto resolved = resolve_tdf_key_for_artifact(client, providers, key, artifact, *artifact.policy_context,
                                               ProtectionOperation::Access, KeyAccessOperation::Unwrap, kAccessLabel);
  if (!resolved) return unexpected(std::move(resolved).error());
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
  const auto* managed = managed_reference(key);
  if (!artifact.policy_context) {
    if (managed != nullptr) return unexpected(refusal(label, *managed));
    return checked_manifest(open_tdf_manifest(std::get<support::SecretKey>(key), artifact), artifact);
  }
  if (auto check = check_tdf_binding_hash(artifact, *artifact.policy_context); !check) {
    return unexpected(std::move(check).error());
  }
  if (managed == nullptr) {
    return checked_manifest(open_tdf_manifest(std::get<support::SecretKey>(key), artifact), artifact);
  }
  auto resolved = resolve_tdf_key_for_artifact(client, providers, key, artifact, *artifact.policy_context,
                                               ProtectionOperation::Rewrap, KeyAccessOperation::Rewrap, label);
  if (!resolved) return unexpected(std::move(resolved).error());
  return checked_manifest(open_tdf_manifest(resolved->key.key, artifact), artifact);
}

Result<LocalTdfRewriteResult> rewrite_attributes(const platform::SdkClient& client,
                                                 const ManagedSymmetricKeyProviderRegistry& providers,
                                                 const SymmetricKeyInput& key, std::string_view artifact_bytes,
                                                 auto change) {
  auto artifact = decode_input_artifact(artifact_bytes);
  if (!artifact) return unexpected(std::move(artifact).error());
  auto manifest = open_for_rewrite(client, providers, key, *artifact, kAttributeLabel, inline_key_required);
  if (!manifest) return unexpected(std::move(manifest).error());
  change(manifest->attributes);
  const std::uint64_t current = artifact->meta_version;
  const std::uint64_t meta_version = current == std::numeric_limits<std::uint64_t>::max() ? current : current + 1;
  return reseal_local_tdf_artifact(client, providers, key, key, artifact_bytes, *artifact, std::move(*manifest),
                                   meta_version);
}

}  // namespace

Result<ResolvedTdfArtifactKey> resolve_tdf_key_for_artifact(
    const platform::SdkClient& client, const ManagedSymmetricKeyProviderRegistry& providers,
    const SymmetricKeyInput& key, const LocalTdfArtifact& artifact, const LocalTdfManifest& policy_source,
    ProtectionOperation operation, KeyAccessOperation key_operation, std::string_view label) {
  auto policy = gated(client.policy_resolve(policy_request(operation, policy_source, artifact.content_digest,
                                                           artifact.content_size_bytes)),
                      [&](const auto& answer) { return check_policy_for(operation, answer); });
  if (!policy) return unexpected(std::move(policy).error());
  auto plan =
      gated(client.key_access_plan(
                key_access_request(key_operation, policy_source, key_reference_of(key), artifact.content_digest)),
            [&](const auto& answer) { return check_key_access_plan(answer, key_operation, ArtifactProfile::Tdf); });
  if (!plan) return unexpected(std::move(plan).error());
  auto resolved =
      resolve_symmetric_key_for_transport(providers, key, plan->execution.key_transport, kDefaultKeyId, label);
  if (!resolved) return unexpected(std::move(resolved).error());
  return ResolvedTdfArtifactKey{std::move(*policy), std::move(*plan), std::move(*resolved)};
}

Result<LocalTdfProtectResult> protect_bytes_with_tdf(const platform::SdkClient& client,
                                                     const ManagedSymmetricKeyProviderRegistry& providers,
                                                     const SymmetricKeyInput& key, std::string_view plaintext,
                                                     LocalProtectionRequest request) {
  request.preferred_artifact_profile = ArtifactProfile::Tdf;
  auto prepared = prepare_local_protection(client, plaintext, request);
  if (!prepared) return unexpected(std::move(prepared).error());
  auto plan = gated(
      client.key_access_plan(key_access_request(KeyAccessOperation::Wrap, request, key_reference_of(key),
                                                prepared->content_binding.content_digest)),
      [](const auto& answer) { return check_key_access_plan(answer, KeyAccessOperation::Wrap, ArtifactProfile::Tdf); });
  if (!plan) return unexpected(std::move(plan).error());
  auto resolved =
      resolve_symmetric_key_for_transport(providers, key, plan->execution.key_transport, kDefaultKeyId, kProtectLabel);
  if (!resolved) return unexpected(std::move(resolved).error());
  auto artifact = seal_local_tdf(resolved->key, plaintext, *prepared, request, 1);
  if (!artifact) return unexpected(std::move(artifact).error());
  support::ByteBuffer bytes = tdf_artifact_to_json(*artifact);
  std::string digest = sha256_digest(bytes.view());
  auto registration =
      gated(client.artifact_register(register_request(ProtectionOperation::Protect, request, digest, resolved->key_id)),
            [](const auto& answer) { return check_artifact_registration(answer); });
  if (!registration) return unexpected(std::move(registration).error());
  auto evidence = gated(client.evidence(evidence_request(EvidenceEventType::Protect, request, digest)),
                        [](const auto& answer) { return check_evidence_ingestion(answer); });
  if (!evidence) return unexpected(std::move(evidence).error());
  return LocalTdfProtectResult{std::move(*prepared),      std::move(*plan),  std::move(*artifact),
                               std::move(bytes),          std::move(digest), std::move(*registration),
                               std::move(*evidence)};
}

Result<LocalTdfAccessResult> access_bytes_with_tdf(const platform::SdkClient& client,
                                                   const ManagedSymmetricKeyProviderRegistry& providers,
                                                   const SymmetricKeyInput& key, std::string_view artifact_bytes) {
  auto artifact = decode_input_artifact(artifact_bytes);
  if (!artifact) return unexpected(std::move(artifact).error());
  std::string digest = sha256_digest(artifact_bytes);
  auto opened = open_for_access(client, providers, key, *artifact);
  if (!opened) return unexpected(std::move(opened).error());
  auto plaintext = open_tdf_payload(opened->key.key.key, *artifact);
  if (!plaintext) return unexpected(std::move(plaintext).error());
  if (auto check = check_plaintext(*plaintext, *artifact); !check) return unexpected(std::move(check).error());
  auto evidence = gated(client.evidence(evidence_request(EvidenceEventType::Access, opened->manifest, digest)),
                        [](const auto& answer) { return check_evidence_ingestion(answer); });
  if (!evidence) return unexpected(std::move(evidence).error());
  return LocalTdfAccessResult{std::move(*artifact),
                              std::move(opened->manifest),
                              std::move(digest),
                              std::move(opened->key.policy_resolution),
                              std::move(opened->key.key_access_plan),
                              std::move(*plaintext),
                              std::move(*evidence)};
}

Result<LocalTdfRewriteResult> rewrap_bytes_with_tdf(const platform::SdkClient& client,
                                                    const ManagedSymmetricKeyProviderRegistry& providers,
                                                    const SymmetricKeyInput& current_key,
                                                    const SymmetricKeyInput& new_key, std::string_view artifact_bytes) {
  auto artifact = decode_input_artifact(artifact_bytes);
  if (!artifact) return unexpected(std::move(artifact).error());
  auto manifest =
      open_for_rewrite(client, providers, current_key, *artifact, kRewrapLabel, rewrap_provider_unsupported);
  if (!manifest) return unexpected(std::move(manifest).error());
  return reseal_local_tdf_artifact(client, providers, current_key, new_key, artifact_bytes, *artifact,
                                   std::move(*manifest), artifact->meta_version);
}

Result<LocalTdfRewriteResult> set_tdf_attributes(const platform::SdkClient& client,
                                                 const ManagedSymmetricKeyProviderRegistry& providers,
                                                 const SymmetricKeyInput& key, std::string_view artifact_bytes,
                                                 TextMap attributes) {
  return rewrite_attributes(client, providers, key, artifact_bytes,
                            [&](TextMap& current) { current = std::move(attributes); });
}

Result<LocalTdfRewriteResult> edit_tdf_attributes(const platform::SdkClient& client,
                                                  const ManagedSymmetricKeyProviderRegistry& providers,
                                                  const SymmetricKeyInput& key, std::string_view artifact_bytes,
                                                  const LocalAttributeEdit& edit) {
  return rewrite_attributes(client, providers, key, artifact_bytes,
                            [&](TextMap& current) { current = edited_attributes(std::move(current), edit); });
}

Result<LocalTdfRewriteResult> reseal_local_tdf_artifact(const platform::SdkClient& client,
                                                        const ManagedSymmetricKeyProviderRegistry& providers,
                                                        const SymmetricKeyInput& current_key,
                                                        const SymmetricKeyInput& new_key, std::string_view input_bytes,
                                                        const LocalTdfArtifact& input_artifact,
                                                        LocalTdfManifest manifest, std::uint64_t meta_version) {
  std::string original_digest = sha256_digest(input_bytes);
  const std::string& content_digest = input_artifact.content_digest;
  const std::uint64_t size = input_artifact.content_size_bytes;
  const platform::SdkClient& platform = client;

  auto bootstrap = gated(platform.bootstrap(),
                         [](const auto& answer) { return check_bootstrap_for_rewrap(answer, ArtifactProfile::Tdf); });
  if (!bootstrap) return unexpected(std::move(bootstrap).error());
  auto policy =
      gated(platform.policy_resolve(policy_request(ProtectionOperation::Rewrap, manifest, content_digest, size)),
            [](const auto& answer) { return check_policy_resolution_for_rewrap(answer); });
  if (!policy) return unexpected(std::move(policy).error());
  auto plan = gated(platform.protection_plan(rewrap_plan_request(manifest, content_digest, size)),
                    [](const auto& answer) { return check_protection_plan_for_rewrap(answer); });
  if (!plan) return unexpected(std::move(plan).error());
  auto key_plan = gated(platform.key_access_plan(key_access_request(KeyAccessOperation::Rewrap, manifest,
                                                                    key_reference_of(current_key), content_digest)),
                        [](const auto& answer) {
                          return check_key_access_plan(answer, KeyAccessOperation::Rewrap, ArtifactProfile::Tdf);
                        });
  if (!key_plan) return unexpected(std::move(key_plan).error());

  const auto& guidance = key_plan->execution.key_transport;
  auto current = resolve_symmetric_key_for_transport(providers, current_key, guidance, kDefaultKeyId, kRewrapLabel);
  if (!current) return unexpected(std::move(current).error());
  auto next = resolve_symmetric_key_for_transport(providers, new_key, guidance, kDefaultKeyId, kRewrapLabel);
  if (!next) return unexpected(std::move(next).error());

  auto plaintext = open_tdf_payload(current->key, input_artifact);
  if (!plaintext) return unexpected(std::move(plaintext).error());
  if (auto check = check_plaintext(*plaintext, input_artifact); !check) return unexpected(std::move(check).error());

  LocalContentBinding content{input_artifact.tenant_id, content_digest, plaintext->size(), input_artifact.raw_cid};
  const LocalProtectionRequest request = protection_request_of(manifest);
  // Fresh binding targets from this rewrap's own policy decision.
  LocalArtifactBinding binding = build_local_artifact_binding(content, request, policy->handling.bind_policy_to);
  PreparedLocalProtection context{plan->caller,          std::move(content), std::move(binding),
                                  std::move(*bootstrap), std::move(*policy), std::move(*plan)};
  auto artifact = seal_local_tdf(next->key, *plaintext, context, request, meta_version);
  if (!artifact) return unexpected(std::move(artifact).error());
  support::ByteBuffer bytes = tdf_artifact_to_json(*artifact);
  std::string digest = sha256_digest(bytes.view());

  auto registration =
      gated(platform.artifact_register(register_request(ProtectionOperation::Rewrap, manifest, digest, next->key_id)),
            [](const auto& answer) { return check_artifact_registration(answer); });
  if (!registration) return unexpected(std::move(registration).error());
  auto evidence = gated(platform.evidence(evidence_request(EvidenceEventType::Rewrap, manifest, digest)),
                        [](const auto& answer) { return check_evidence_ingestion(answer); });
  if (!evidence) return unexpected(std::move(evidence).error());

  return LocalTdfRewriteResult{std::move(context.content_binding),
                               std::move(manifest),
                               std::move(context.policy_resolution),
                               std::move(context.protection_plan),
                               std::move(*key_plan),
                               std::move(original_digest),
                               std::move(*artifact),
                               std::move(bytes),
                               std::move(digest),
                               std::move(*registration),
                               std::move(*evidence)};
}

}  // namespace mervok::local
