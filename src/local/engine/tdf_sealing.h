#pragma once
// The cryptographic core of the local TDF artifact: sealing a manifest and a
// payload under one key, opening them again, and the checks that tie the
// artifact's stored bindings to the manifest it was opened with. No platform
// calls and no key resolution happen here.

#include <cstdint>
#include <string>
#include <string_view>

#include "local/artifacts/bindings.h"
#include "local/artifacts/protection_request.h"
#include "local/artifacts/tdf_artifact.h"
#include "local/engine/aes_gcm.h"
#include "local/engine/plaintext_input.h"
#include "local/engine/produced_artifact.h"
#include "support/sdk_error.h"
#include "support/secret.h"

namespace mervok::local {

// The manifest is the subject's five members. The artifact is written at the
// writer's end with the payload's ciphertext encrypted and encoded in place;
// the record returned leaves that ciphertext to those bytes.
Result<LocalTdfArtifact> write_sealed_tdf(platform::JsonWriter& w, const support::SecretKey& key,
                                          PlaintextInput& payload, const LocalContentBinding& content,
                                          const LocalArtifactBinding& binding, const ProtectionSubject& manifest_source,
                                          std::uint64_t meta_version, const ReserveRoom& reserve);

Result<LocalTdfManifest> open_tdf_manifest(const support::SecretKey& key, const LocalTdfArtifact& artifact);

// The plaintext is not compared with the stored content digest or size here.
Result<support::ByteBuffer> open_tdf_payload(const support::SecretKey& key, const LocalTdfArtifact& artifact);
// The same, opened straight into a document as the plaintext's base64.
Result<OpenedContent> write_opened_tdf_payload(platform::JsonWriter& w, const support::SecretKey& key,
                                               const LocalTdfArtifact& artifact);

// Rebuilds the artifact binding from the artifact's own content members and
// binding targets with the policy source's descriptors.
Result<void> check_tdf_binding_hash(const LocalTdfArtifact& artifact, const LocalTdfManifest& policy_source);

Result<void> check_tdf_policy_context(const LocalTdfManifest& policy_context, const LocalTdfManifest& manifest);

}  // namespace mervok::local
