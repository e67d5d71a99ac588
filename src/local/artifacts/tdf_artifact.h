#pragma once
// The local TDF artifact: an AES-256-GCM payload with an encrypted manifest of
// the workload, resource, purpose, labels and attributes it was protected
// under, which the artifact may also carry in plain as its policy context.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local/artifacts/bindings.h"
#include "platform/model/descriptors.h"
#include "platform/model/enums.h"
#include "platform/model/json_error.h"
#include "platform/model/record_mapping.h"
#include "support/byte_buffer.h"
#include "support/expected.h"

namespace mervok::local {

using platform::EncryptionAlgorithm;

struct LocalTdfManifest {
  WorkloadDescriptor workload;
  ResourceDescriptor resource;
  std::optional<std::string> purpose;
  std::vector<std::string> labels;
  TextMap attributes;
  bool operator==(const LocalTdfManifest&) const = default;
};

// The reader takes any version and profile; the workflows accept only 1 and tdf.
struct LocalTdfArtifact {
  std::uint8_t version = 1;
  // The manifest revision, raised by every attribute change.
  std::uint64_t meta_version = 1;
  ArtifactProfile artifact_profile = ArtifactProfile::Tdf;
  EncryptionAlgorithm algorithm = EncryptionAlgorithm::Aes256Gcm;
  std::string tenant_id;
  std::string raw_cid;
  std::string content_digest;
  std::uint64_t content_size_bytes = 0;
  std::string manifest_digest;
  std::vector<std::string> binding_targets;
  std::string binding_hash;
  std::optional<LocalTdfManifest> policy_context;
  std::string manifest_nonce_b64;
  platform::TextRef manifest_ciphertext_b64;  // borrowed from the bytes it was read from
  std::string payload_nonce_b64;
  platform::TextRef payload_ciphertext_b64;
  std::string aad_hash;
  bool operator==(const LocalTdfArtifact&) const = default;
};

// The manifest bytes are what is digested into `manifest_digest` and encrypted.
support::ByteBuffer tdf_manifest_to_json(const LocalTdfManifest& manifest);

// Byte input: every string must be valid UTF-8.
expected<LocalTdfManifest, platform::JsonError> parse_local_tdf_manifest(std::string_view bytes);
expected<LocalTdfArtifact, platform::JsonError> parse_local_tdf_artifact(std::string_view bytes);

// What opening recomputes from the artifact's own members; the artifact binding
// comes from artifact_binding_of with the manifest it was opened with.
LocalTdfAadBinding tdf_aad_binding_of(const LocalTdfArtifact& artifact);

}  // namespace mervok::local

namespace mervok::platform {

template <>
struct RecordTraits<local::LocalTdfManifest> {
  using R = local::LocalTdfManifest;
  static constexpr std::string_view name = "LocalTdfManifest";
  static constexpr MemberInfo members[] = {
      required<&R::workload>("workload"),
      required<&R::resource>("resource"),
      optional<&R::purpose>("purpose"),
      defaulted<&R::labels>("labels"),
      defaulted<&R::attributes>("attributes"),
  };
};

}  // namespace mervok::platform

namespace mervok::local::detail {

// Left out of the written object when none; at the end of the array form it
// may be missing like a defaulted member. Defined once the manifest's table is known.
constexpr platform::MemberInfo policy_context_member() {
  platform::MemberInfo info =
      platform::optional_left_out_when_none<&LocalTdfArtifact::policy_context>("policy_context");
  info.presence = platform::Presence::Default;
  return info;
}

}  // namespace mervok::local::detail

namespace mervok::platform {

template <>
struct RecordTraits<local::LocalTdfArtifact> {
  using R = local::LocalTdfArtifact;
  static constexpr std::string_view name = "LocalTdfArtifact";
  static constexpr MemberInfo members[] = {
      required<&R::version>("version"),
      defaulted<&R::meta_version>("meta_version"),
      required<&R::artifact_profile>("artifact_profile"),
      required<&R::algorithm>("algorithm"),
      required<&R::tenant_id>("tenant_id"),
      required<&R::raw_cid>("raw_cid"),
      required<&R::content_digest>("content_digest"),
      required<&R::content_size_bytes>("content_size_bytes"),
      required<&R::manifest_digest>("manifest_digest"),
      defaulted<&R::binding_targets>("binding_targets"),
      defaulted<&R::binding_hash>("binding_hash"),
      local::detail::policy_context_member(),
      required<&R::manifest_nonce_b64>("manifest_nonce_b64"),
      required<&R::manifest_ciphertext_b64>("manifest_ciphertext_b64"),
      required<&R::payload_nonce_b64>("payload_nonce_b64"),
      required<&R::payload_ciphertext_b64>("payload_ciphertext_b64"),
      required<&R::aad_hash>("aad_hash"),
  };
};

}  // namespace mervok::platform
