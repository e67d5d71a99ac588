#include "local/engine/artifact_checks.h"

#include "local/artifacts/digest.h"

namespace mervok::local {

Result<void> check_artifact_kind(std::uint8_t version, platform::ArtifactProfile profile, const ArtifactKind& kind) {
  if (version != 1) {
    return fail(ErrorKind::InvalidInput,
                "unsupported " + std::string(kind.name) + " artifact version " + std::to_string(version));
  }
  if (profile != kind.profile) {
    return fail(ErrorKind::InvalidInput, "unsupported artifact profile " + std::string(platform::debug_name(profile)) +
                                             " for " + std::string(kind.use));
  }
  return {};
}

Result<void> check_opened_content(std::string_view plaintext, std::string_view content_digest,
                                  std::uint64_t content_size, const ArtifactKind& kind) {
  if (sha256_digest(plaintext) != content_digest) {
    return fail(ErrorKind::InvalidInput,
                std::string(kind.name) + " decrypted bytes do not match the embedded content digest");
  }
  if (plaintext.size() != content_size) {
    return fail(ErrorKind::InvalidInput,
                std::string(kind.name) + " decrypted bytes do not match the embedded content size");
  }
  return {};
}

}  // namespace mervok::local
