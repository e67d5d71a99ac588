/*
 * Writes the TDF manifest as JSON, reads manifests and artifacts back through the header's record
 * tables, and rebuilds from an artifact the AAD binding that opening recomputes.
 */
#include "local/artifacts/tdf_artifact.h"

namespace mervok::local {

support::ByteBuffer tdf_manifest_to_json(const LocalTdfManifest& manifest) { return platform::write_json(manifest); }

expected<LocalTdfManifest, platform::JsonError> parse_local_tdf_manifest(std::string_view bytes) {
  return platform::read_json_bytes<LocalTdfManifest>(bytes);
}

expected<LocalTdfArtifact, platform::JsonError> parse_local_tdf_artifact(std::string_view bytes) {
  return platform::read_json_bytes<LocalTdfArtifact>(bytes);
}

LocalTdfAadBinding tdf_aad_binding_of(const LocalTdfArtifact& artifact) {
  // The manifest enters only through its digest; meta_version, binding_targets, the policy
  // context, nonces and ciphertexts are left out.
  LocalTdfAadBinding aad;
  aad.tenant_id = artifact.tenant_id;
  aad.raw_cid = artifact.raw_cid;
  aad.content_digest = artifact.content_digest;
  aad.content_size_bytes = artifact.content_size_bytes;
  aad.manifest_digest = artifact.manifest_digest;
  // Fixed, not copied: the reader takes any profile.
  aad.artifact_profile = ArtifactProfile::Tdf;
  aad.binding_hash = artifact.binding_hash;
  return aad;
}

}  // namespace mervok::local
