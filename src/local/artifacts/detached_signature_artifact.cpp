#include "local/artifacts/detached_signature_artifact.h"

namespace mervok::local {

support::ByteBuffer detached_signature_artifact_to_json(const LocalDetachedSignatureArtifact& artifact) {
  return platform::write_json(artifact);
}

expected<LocalDetachedSignatureArtifact, platform::JsonError> parse_local_detached_signature_artifact(
    std::string_view bytes) {
  return platform::read_json_bytes<LocalDetachedSignatureArtifact>(bytes);
}

LocalArtifactBinding artifact_binding_of(const LocalDetachedSignatureArtifact& artifact) {
  const LocalContentBinding content{artifact.tenant_id, artifact.content_digest, artifact.content_size_bytes,
                                    artifact.raw_cid};
  const LocalProtectionRequest request{artifact.workload, artifact.resource, std::nullopt,
                                       artifact.purpose,  artifact.labels,   artifact.attributes};
  return build_local_artifact_binding(content, request, artifact.binding_targets);
}

}  // namespace mervok::local
