#pragma once
// The checks every workflow makes on an artifact the host hands back: that it
// decoded, that it is version 1 of the workflow's profile, and that opened
// bytes are the content it names.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/model/enums.h"
#include "platform/model/json_error.h"
#include "support/expected.h"
#include "support/sdk_error.h"

namespace mervok::local {

struct ArtifactKind {
  std::string_view name;  // "local envelope": names the artifact in messages
  platform::ArtifactProfile profile;
  std::string_view use;  // "local envelope access": what a wrong profile is refused for
};

Result<void> check_artifact_kind(std::uint8_t version, platform::ArtifactProfile profile, const ArtifactKind& kind);

// A decoded artifact, refused unless it is version 1 of the kind's profile.
template <class Artifact>
Result<Artifact> accepted_artifact(expected<Artifact, platform::JsonError> decoded, const ArtifactKind& kind) {
  if (!decoded) {
    return fail(ErrorKind::Serialization,
                "failed to decode " + std::string(kind.name) + " artifact: " + decoded.error().text());
  }
  if (auto check = check_artifact_kind(decoded->version, decoded->artifact_profile, kind); !check) {
    return unexpected(std::move(check).error());
  }
  return std::move(*decoded);
}

// Decrypted bytes must be the content the artifact was bound to.
Result<void> check_opened_content(std::string_view plaintext, std::string_view content_digest,
                                  std::uint64_t content_size, const ArtifactKind& kind);

// The same for content whose digest and size were taken while it was opened.
Result<void> check_opened_digest(std::string_view digest, std::uint64_t size, std::string_view content_digest,
                                 std::uint64_t content_size, const ArtifactKind& kind);

template <class Artifact>
Result<void> check_opened_content(std::string_view plaintext, const Artifact& artifact, const ArtifactKind& kind) {
  return check_opened_content(plaintext, artifact.content_digest, artifact.content_size_bytes, kind);
}

}  // namespace mervok::local
