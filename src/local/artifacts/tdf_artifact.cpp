#include "local/artifacts/tdf_artifact.h"

namespace mervok::local {

support::ByteBuffer tdf_manifest_to_json(const LocalTdfManifest& manifest) { return platform::write_json(manifest); }

support::ByteBuffer tdf_artifact_to_json(const LocalTdfArtifact& artifact) { return platform::write_json(artifact); }

expected<LocalTdfManifest, platform::JsonError> parse_local_tdf_manifest(std::string_view bytes) {
  return platform::read_json_bytes<LocalTdfManifest>(bytes);
}

expected<LocalTdfArtifact, platform::JsonError> parse_local_tdf_artifact(std::string_view bytes) {
  return platform::read_json_bytes<LocalTdfArtifact>(bytes);
}

LocalTdfAadBinding tdf_aad_binding_of(const LocalTdfArtifact& artifact) {
  LocalTdfAadBinding aad;
  aad.tenant_id = artifact.tenant_id;
  aad.raw_cid = artifact.raw_cid;
  aad.content_digest = artifact.content_digest;
  aad.content_size_bytes = artifact.content_size_bytes;
  aad.manifest_digest = artifact.manifest_digest;
  aad.artifact_profile = ArtifactProfile::Tdf;
  aad.binding_hash = artifact.binding_hash;
  return aad;
}

LocalArtifactBinding artifact_binding_of(const LocalTdfArtifact& artifact, const LocalTdfManifest& manifest) {
  const LocalContentBinding content{artifact.tenant_id, artifact.content_digest, artifact.content_size_bytes,
                                    artifact.raw_cid};
  const LocalProtectionRequest request{manifest.workload, manifest.resource, std::nullopt,
                                       manifest.purpose,  manifest.labels,   manifest.attributes};
  return build_local_artifact_binding(content, request, artifact.binding_targets);
}

}  // namespace mervok::local
