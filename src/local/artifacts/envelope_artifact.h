#pragma once
// The local envelope artifact: an AES-256-GCM ciphertext of the whole payload
// with every value bound into it. The host stores its exact JSON bytes and
// hands them back for access and rewrap.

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

// The reader takes any version and profile; the workflows accept only 1 and envelope.
struct LocalEnvelopeArtifact {
  std::uint8_t version = 1;
  ArtifactProfile artifact_profile = ArtifactProfile::Envelope;
  EncryptionAlgorithm algorithm = EncryptionAlgorithm::Aes256Gcm;
  std::string tenant_id;
  std::string raw_cid;
  std::string content_digest;
  std::uint64_t content_size_bytes = 0;
  WorkloadDescriptor workload;
  ResourceDescriptor resource;
  std::optional<std::string> purpose;
  std::vector<std::string> labels;
  TextMap attributes;
  std::vector<std::string> binding_targets;
  std::string binding_hash;
  std::string nonce_b64;
  std::string aad_hash;
  // Ciphertext followed by the 16-byte tag; borrowed from the bytes it was read from.
  platform::TextRef ciphertext_b64;
  bool operator==(const LocalEnvelopeArtifact&) const = default;
};

// Byte input: every string must be valid UTF-8.
expected<LocalEnvelopeArtifact, platform::JsonError> parse_local_envelope_artifact(std::string_view bytes);

// What opening recomputes from the artifact's own members and compares through
// `aad_hash`; the artifact binding (`binding_hash`) is artifact_binding_of.
LocalEnvelopeAadBinding envelope_aad_binding_of(const LocalEnvelopeArtifact& artifact);

}  // namespace mervok::local

namespace mervok::platform {

template <>
struct RecordTraits<local::LocalEnvelopeArtifact> {
  using R = local::LocalEnvelopeArtifact;
  static constexpr std::string_view name = "LocalEnvelopeArtifact";
  static constexpr MemberInfo members[] = {
      required<&R::version>("version"),
      required<&R::artifact_profile>("artifact_profile"),
      required<&R::algorithm>("algorithm"),
      required<&R::tenant_id>("tenant_id"),
      required<&R::raw_cid>("raw_cid"),
      required<&R::content_digest>("content_digest"),
      required<&R::content_size_bytes>("content_size_bytes"),
      required<&R::workload>("workload"),
      required<&R::resource>("resource"),
      optional<&R::purpose>("purpose"),
      required<&R::labels>("labels"),
      required<&R::attributes>("attributes"),
      defaulted<&R::binding_targets>("binding_targets"),
      defaulted<&R::binding_hash>("binding_hash"),
      required<&R::nonce_b64>("nonce_b64"),
      required<&R::aad_hash>("aad_hash"),
      required<&R::ciphertext_b64>("ciphertext_b64"),
  };
};

}  // namespace mervok::platform
