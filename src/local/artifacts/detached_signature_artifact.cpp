#include "local/artifacts/detached_signature_artifact.h"

namespace mervok::local {

support::ByteBuffer detached_signature_artifact_to_json(const LocalDetachedSignatureArtifact& artifact) {
  return platform::write_json(artifact);
}

expected<LocalDetachedSignatureArtifact, platform::JsonError> parse_local_detached_signature_artifact(
    std::string_view bytes) {
  return platform::read_json_bytes<LocalDetachedSignatureArtifact>(bytes);
}

}  // namespace mervok::local
