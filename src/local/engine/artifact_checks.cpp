/*
 * Checks an artifact's version, profile and opened content, and turns each failure into an
 * InvalidInput error whose message names the kind. check_opened_content hashes the plaintext with
 * SHA-256 and passes that digest and the plaintext length to check_opened_digest, so both routes
 * compare the same way: digest first, then size.
 */
#include "local/engine/artifact_checks.h"

#include "local/artifacts/digest.h"

namespace mervok::local {

Result<void> check_artifact_kind(std::uint8_t version, platform::ArtifactProfile profile, const ArtifactKind& kind) {
  // Only version 1 is accepted. For a version of 2, the message ends in "artifact version 2".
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
  return check_opened_digest(sha256_digest(plaintext), plaintext.size(), content_digest, content_size, kind);
}

Result<void> check_opened_digest(std::string_view digest, std::uint64_t size, std::string_view content_digest,
                                 std::uint64_t content_size, const ArtifactKind& kind) {
  // The digest is compared before the size, so bytes that differ in both report the digest
  // message.
  if (digest != content_digest) {
    return fail(ErrorKind::InvalidInput,
                std::string(kind.name) + " decrypted bytes do not match the embedded content digest");
  }
  if (size != content_size) {
    return fail(ErrorKind::InvalidInput,
                std::string(kind.name) + " decrypted bytes do not match the embedded content size");
  }
  return {};
}

}  // namespace mervok::local
