#pragma once
// The records that tie an artifact to its content and to the platform's policy
// decision, and the associated data of the envelope and TDF encryptions. They
// are only written; their exact compact JSON is hashed or authenticated, so the
// member order of each table below is part of the format.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local/artifacts/protection_request.h"
#include "platform/model/descriptors.h"
#include "platform/model/enums.h"
#include "platform/model/record_mapping.h"
#include "support/byte_buffer.h"

namespace mervok::local {

// `raw_cid` stands last here and second in every other record.
struct LocalContentBinding {
  std::string tenant_id;
  std::string content_digest;
  std::uint64_t content_size_bytes = 0;
  std::string raw_cid;
  bool operator==(const LocalContentBinding&) const = default;
};

struct LocalArtifactBinding {
  std::uint8_t version = 1;
  std::string tenant_id;
  std::string raw_cid;
  std::string content_digest;
  std::uint64_t content_size_bytes = 0;
  WorkloadDescriptor workload;
  ResourceDescriptor resource;
  std::optional<std::string> purpose;
  std::vector<std::string> labels;
  TextMap attributes;
  std::vector<std::string> binding_targets;
  // Digest of the record written without this member; it must stay last.
  std::string binding_hash;
  bool operator==(const LocalArtifactBinding&) const = default;
};

// Associated data of both TDF encryptions; the rest of the binding travels in
// the encrypted manifest.
struct LocalTdfAadBinding {
  std::string tenant_id;
  std::string raw_cid;
  std::string content_digest;
  std::uint64_t content_size_bytes = 0;
  std::string manifest_digest;
  ArtifactProfile artifact_profile = ArtifactProfile::Tdf;
  std::string binding_hash;
  bool operator==(const LocalTdfAadBinding&) const = default;
};

struct LocalEnvelopeAadBinding {
  std::string tenant_id;
  std::string raw_cid;
  std::string content_digest;
  ArtifactProfile artifact_profile = ArtifactProfile::Envelope;
  WorkloadDescriptor workload;
  ResourceDescriptor resource;
  std::optional<std::string> purpose;
  std::vector<std::string> labels;
  TextMap attributes;
  std::vector<std::string> binding_targets;
  std::string binding_hash;
  bool operator==(const LocalEnvelopeAadBinding&) const = default;
};

// The artifact binding without `binding_hash`: the bytes `binding_hash` is the
// digest of, and the message of a detached signature.
support::ByteBuffer hashed_artifact_binding_to_json(const LocalArtifactBinding& binding);

// Binds content and subject to the policy binding targets (kept in order,
// repetitions included), version 1, `binding_hash` filled in. Rebuilding the
// binding of an existing artifact goes through here as well.
LocalArtifactBinding build_local_artifact_binding(const LocalContentBinding& content, const ProtectionSubject& subject,
                                                  std::vector<std::string> binding_targets);

// The content an artifact names by its own members.
template <class Artifact>
LocalContentBinding content_binding_of(const Artifact& artifact) {
  return {artifact.tenant_id, artifact.content_digest, artifact.content_size_bytes, artifact.raw_cid};
}

// The binding an artifact's own members describe, with the descriptors of
// `subject`: the artifact itself, or the manifest of a TDF artifact.
template <class Artifact>
LocalArtifactBinding artifact_binding_of(const Artifact& artifact, const ProtectionSubject& subject) {
  return build_local_artifact_binding(content_binding_of(artifact), subject, artifact.binding_targets);
}
template <DescribesProtection Artifact>
LocalArtifactBinding artifact_binding_of(const Artifact& artifact) {
  return artifact_binding_of(artifact, ProtectionSubject(artifact));
}

// The associated data bytes themselves; `aad_hash` is their digest text.
support::ByteBuffer envelope_aad_binding_to_json(const LocalEnvelopeAadBinding& aad);
support::ByteBuffer tdf_aad_binding_to_json(const LocalTdfAadBinding& aad);

}  // namespace mervok::local

namespace mervok::platform {

template <>
struct RecordTraits<local::LocalContentBinding> {
  using R = local::LocalContentBinding;
  static constexpr std::string_view name = "LocalContentBinding";
  static constexpr MemberInfo members[] = {
      required<&R::tenant_id>("tenant_id"),
      required<&R::content_digest>("content_digest"),
      required<&R::content_size_bytes>("content_size_bytes"),
      required<&R::raw_cid>("raw_cid"),
  };
};

template <>
struct RecordTraits<local::LocalArtifactBinding> {
  using R = local::LocalArtifactBinding;
  static constexpr std::string_view name = "LocalArtifactBinding";
  static constexpr MemberInfo members[] = {
      required<&R::version>("version"),
      required<&R::tenant_id>("tenant_id"),
      required<&R::raw_cid>("raw_cid"),
      required<&R::content_digest>("content_digest"),
      required<&R::content_size_bytes>("content_size_bytes"),
      required<&R::workload>("workload"),
      required<&R::resource>("resource"),
      optional<&R::purpose>("purpose"),
      required<&R::labels>("labels"),
      required<&R::attributes>("attributes"),
      required<&R::binding_targets>("binding_targets"),
      required<&R::binding_hash>("binding_hash"),
  };
};

template <>
struct RecordTraits<local::LocalTdfAadBinding> {
  using R = local::LocalTdfAadBinding;
  static constexpr std::string_view name = "LocalTdfAadBinding";
  static constexpr MemberInfo members[] = {
      required<&R::tenant_id>("tenant_id"),
      required<&R::raw_cid>("raw_cid"),
      required<&R::content_digest>("content_digest"),
      required<&R::content_size_bytes>("content_size_bytes"),
      required<&R::manifest_digest>("manifest_digest"),
      required<&R::artifact_profile>("artifact_profile"),
      required<&R::binding_hash>("binding_hash"),
  };
};

template <>
struct RecordTraits<local::LocalEnvelopeAadBinding> {
  using R = local::LocalEnvelopeAadBinding;
  static constexpr std::string_view name = "LocalEnvelopeAadBinding";
  static constexpr MemberInfo members[] = {
      required<&R::tenant_id>("tenant_id"),
      required<&R::raw_cid>("raw_cid"),
      required<&R::content_digest>("content_digest"),
      required<&R::artifact_profile>("artifact_profile"),
      required<&R::workload>("workload"),
      required<&R::resource>("resource"),
      optional<&R::purpose>("purpose"),
      required<&R::labels>("labels"),
      required<&R::attributes>("attributes"),
      required<&R::binding_targets>("binding_targets"),
      required<&R::binding_hash>("binding_hash"),
  };
};

}  // namespace mervok::platform
