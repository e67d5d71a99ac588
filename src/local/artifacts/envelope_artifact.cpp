/*
 * Reads envelope artifacts from JSON bytes through the record table in the header, and rebuilds
 * from a read artifact the AAD binding that opening compares through aad_hash.
 */
#include "local/artifacts/envelope_artifact.h"

namespace mervok::local {

expected<LocalEnvelopeArtifact, platform::JsonError> parse_local_envelope_artifact(std::string_view bytes) {
  return platform::read_json_bytes<LocalEnvelopeArtifact>(bytes);
}

LocalEnvelopeAadBinding envelope_aad_binding_of(const LocalEnvelopeArtifact& artifact) {
  LocalEnvelopeAadBinding aad;
  aad.tenant_id = artifact.tenant_id;
  aad.raw_cid = artifact.raw_cid;
  aad.content_digest = artifact.content_digest;
  // Set here, not copied, so the binding names envelope whatever profile the read artifact claims.
  aad.artifact_profile = ArtifactProfile::Envelope;
  aad.workload = artifact.workload;
  aad.resource = artifact.resource;
  aad.purpose = artifact.purpose;
  aad.labels = artifact.labels;
  aad.attributes = artifact.attributes;
  aad.binding_targets = artifact.binding_targets;
  aad.binding_hash = artifact.binding_hash;
  return aad;
}

}  // namespace mervok::local
