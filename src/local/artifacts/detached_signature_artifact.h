#pragma once
// The local detached signature artifact: an Ed25519 signature over the hashed
// artifact binding of some content, with the binding's members and the
// signer's public key, so that the content can be verified later without
// travelling with it. It holds no secret.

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

using platform::SignatureAlgorithm;

// The reader checks types only: the verify workflow refuses other versions and
// profiles and decodes the key and signature members.
struct LocalDetachedSignatureArtifact {
  std::uint8_t version = 1;
  ArtifactProfile artifact_profile = ArtifactProfile::DetachedSignature;
  SignatureAlgorithm algorithm = SignatureAlgorithm::Ed25519;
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
  // Digest text of the 32-byte public key.
  std::string signer_key_id;
  std::string signer_public_key_b64;
  std::string binding_hash;
  std::string signature_b64;
  bool operator==(const LocalDetachedSignatureArtifact&) const = default;
};

// Byte input: every string must be valid UTF-8.
expected<LocalDetachedSignatureArtifact, platform::JsonError> parse_local_detached_signature_artifact(
    std::string_view bytes);

}  // namespace mervok::local

namespace mervok::platform {

template <>
struct RecordTraits<local::LocalDetachedSignatureArtifact> {
  using R = local::LocalDetachedSignatureArtifact;
  static constexpr std::string_view name = "LocalDetachedSignatureArtifact";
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
      defaulted<&R::labels>("labels"),
      defaulted<&R::attributes>("attributes"),
      defaulted<&R::binding_targets>("binding_targets"),
      required<&R::signer_key_id>("signer_key_id"),
      required<&R::signer_public_key_b64>("signer_public_key_b64"),
      defaulted<&R::binding_hash>("binding_hash"),
      required<&R::signature_b64>("signature_b64"),
  };
};

}  // namespace mervok::platform
