/*
 * Parses detached signature artifact bytes with the generic JSON reader against the record's
 * member table, adding no checks of its own.
 */
#include "local/artifacts/detached_signature_artifact.h"

namespace mervok::local {

expected<LocalDetachedSignatureArtifact, platform::JsonError> parse_local_detached_signature_artifact(
    std::string_view bytes) {
  return platform::read_json_bytes<LocalDetachedSignatureArtifact>(bytes);
}

}  // namespace mervok::local
