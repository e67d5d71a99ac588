/*
 * Declares the records the local workflow exports return, with the tables that write them. Byte
 * members are written through Base64BytesCodec, which encodes straight into the writer's buffer
 * between quote marks. FfiArtifact groups a new artifact's record, bytes and digest. One traits
 * template serves all three artifact kinds, taking the record's JSON member name as a template
 * argument. Protect and sign responses share FfiProtectResponse, while access, rewrap, TDF
 * mutation and verify each have their own record.
 */
#pragma once
// The result documents of the local workflow exports. They are only written.

#include <string>

#include "local/artifacts/bindings.h"
#include "local/artifacts/detached_signature_artifact.h"
#include "local/artifacts/envelope_artifact.h"
#include "local/artifacts/tdf_artifact.h"
#include "local/engine/preparation.h"
#include "platform/model/record_mapping.h"
#include "platform/plans/artifact_registration.h"
#include "platform/plans/evidence_ingestion.h"
#include "platform/plans/key_access_plan.h"
#include "platform/plans/policy_resolution.h"
#include "platform/plans/protection_plan.h"
#include "support/base64.h"

namespace mervok::ffi {

// Raw bytes written as their base64 text, encoded straight into the output.
struct Base64BytesCodec {
  // Base64 text needs no JSON escaping, so it goes into the buffer raw between two quotes: the
  // bytes "hi" are written as "aGk=".
  static void write(platform::JsonWriter& w, std::string_view bytes) {
    w.raw('"');
    support::base64_encode_append(bytes, w.buffer());
    w.raw('"');
  }
  // Forwards the buffer's view, so both overloads emit identical text for identical bytes.
  static void write(platform::JsonWriter& w, const support::ByteBuffer& bytes) { write(w, bytes.view()); }
};

// A newly produced artifact three ways: the record, the exact bytes written
// for it, and the digest of those bytes.
template <class Artifact>
struct FfiArtifact {
  Artifact record;
  support::ByteBuffer bytes;  // the artifact's JSON as written, moved here without a copy
  // Written beside the bytes it describes, under `artifact_digest`.
  std::string digest;
};
using FfiEnvelopeArtifact = FfiArtifact<local::LocalEnvelopeArtifact>;
using FfiTdfArtifact = FfiArtifact<local::LocalTdfArtifact>;
using FfiDetachedSignatureArtifact = FfiArtifact<local::LocalDetachedSignatureArtifact>;

// One template serves envelope protect, TDF protect and detached sign, differing only in the
// artifact record nested under `artifact`.
template <class Artifact>
struct FfiProtectResponse {
  local::PreparedLocalProtection prepared;
  platform::SdkKeyAccessPlanResponse key_access_plan;
  FfiArtifact<Artifact> artifact;
  platform::SdkArtifactRegisterResponse artifact_registration;
  platform::SdkEvidenceIngestResponse evidence;
};
using FfiEnvelopeProtectResponse = FfiProtectResponse<local::LocalEnvelopeArtifact>;
using FfiTdfProtectResponse = FfiProtectResponse<local::LocalTdfArtifact>;
using FfiDetachedSignatureSignResponse = FfiProtectResponse<local::LocalDetachedSignatureArtifact>;

struct FfiEnvelopeAccessResponse {
  local::LocalEnvelopeArtifact artifact;
  std::string artifact_digest;
  platform::SdkPolicyResolveResponse policy_resolution;
  platform::SdkKeyAccessPlanResponse key_access_plan;
  // Held as a std::string but written through Base64BytesCodec, via its string_view overload, as
  // `plaintext_b64`.
  std::string plaintext;
  platform::SdkEvidenceIngestResponse evidence;
};

struct FfiTdfAccessResponse {
  local::LocalTdfArtifact artifact;
  // Written as its own member next to the artifact record.
  local::LocalTdfManifest manifest;
  std::string artifact_digest;
  platform::SdkPolicyResolveResponse policy_resolution;
  platform::SdkKeyAccessPlanResponse key_access_plan;
  std::string plaintext;
  platform::SdkEvidenceIngestResponse evidence;
};

struct FfiEnvelopeRewrapResponse {
  local::LocalContentBinding content_binding;
  platform::SdkPolicyResolveResponse policy_resolution;
  platform::SdkProtectionPlanResponse protection_plan;
  platform::SdkKeyAccessPlanResponse key_access_plan;
  // Written beside the digest that the nested `artifact` carries, so the response holds both
  // digests.
  std::string original_artifact_digest;
  FfiEnvelopeArtifact artifact;
  platform::SdkArtifactRegisterResponse artifact_registration;
  platform::SdkEvidenceIngestResponse evidence;
};

struct FfiTdfMutationResponse {
  local::LocalContentBinding content_binding;
  local::LocalTdfManifest manifest;
  platform::SdkPolicyResolveResponse policy_resolution;
  platform::SdkProtectionPlanResponse protection_plan;
  platform::SdkKeyAccessPlanResponse key_access_plan;
  std::string original_artifact_digest;
  // The nested wrapper writes the TDF record under `tdf` with its bytes and digest.
  FfiTdfArtifact artifact;
  platform::SdkArtifactRegisterResponse artifact_registration;
  platform::SdkEvidenceIngestResponse evidence;
};

struct FfiDetachedSignatureVerifyResponse {
  local::LocalDetachedSignatureArtifact artifact;
  std::string artifact_digest;
  platform::SdkPolicyResolveResponse policy_resolution;
  platform::SdkKeyAccessPlanResponse key_access_plan;
  // Unlike the access responses, verify returns the content binding rather than any plaintext.
  local::LocalContentBinding content_binding;
  platform::SdkEvidenceIngestResponse evidence;
};

}  // namespace mervok::ffi

namespace mervok::platform {

// The wrapper's record member is named after the artifact kind.
template <class Artifact, const char* RecordName>
struct FfiArtifactTraits {
  using R = ffi::FfiArtifact<Artifact>;
  // Every artifact kind writes the same three members; only the first one's JSON name changes with
  // RecordName.
  static constexpr MemberInfo members[] = {
      required<&R::record>(RecordName),
      required<&R::bytes, ffi::Base64BytesCodec>("artifact_bytes_b64"),
      required<&R::digest>("artifact_digest"),
  };
};
// Named arrays rather than string literals, because a literal cannot be a template argument;
// inline constexpr gives each array a single address across translation units.
inline constexpr char kEnvelopeMember[] = "envelope";
inline constexpr char kTdfMember[] = "tdf";
inline constexpr char kDetachedSignatureMember[] = "detached_signature";

// Inherits the member table and adds only the record name.
template <>
struct RecordTraits<ffi::FfiEnvelopeArtifact> : FfiArtifactTraits<local::LocalEnvelopeArtifact, kEnvelopeMember> {
  static constexpr std::string_view name = "FfiEnvelopeArtifact";
};
template <>
struct RecordTraits<ffi::FfiTdfArtifact> : FfiArtifactTraits<local::LocalTdfArtifact, kTdfMember> {
  static constexpr std::string_view name = "FfiTdfArtifact";
};
template <>
struct RecordTraits<ffi::FfiDetachedSignatureArtifact>
    : FfiArtifactTraits<local::LocalDetachedSignatureArtifact, kDetachedSignatureMember> {
  static constexpr std::string_view name = "FfiDetachedSignatureArtifact";
};

template <class Artifact>
struct RecordTraits<ffi::FfiProtectResponse<Artifact>> {
  using R = ffi::FfiProtectResponse<Artifact>;
  // All three instantiations share this record name, whatever the Artifact type.
  static constexpr std::string_view name = "FfiProtectResponse";
  static constexpr MemberInfo members[] = {
      required<&R::prepared>("prepared"),
      required<&R::key_access_plan>("key_access_plan"),
      required<&R::artifact>("artifact"),
      required<&R::artifact_registration>("artifact_registration"),
      required<&R::evidence>("evidence"),
  };
};

template <>
struct RecordTraits<ffi::FfiEnvelopeAccessResponse> {
  using R = ffi::FfiEnvelopeAccessResponse;
  static constexpr std::string_view name = "FfiEnvelopeAccessResponse";
  // Table order is the order the members appear in the written JSON.
  static constexpr MemberInfo members[] = {
      required<&R::artifact>("artifact"),
      required<&R::artifact_digest>("artifact_digest"),
      required<&R::policy_resolution>("policy_resolution"),
      required<&R::key_access_plan>("key_access_plan"),
      required<&R::plaintext, ffi::Base64BytesCodec>("plaintext_b64"),
      required<&R::evidence>("evidence"),
  };
};

template <>
struct RecordTraits<ffi::FfiTdfAccessResponse> {
  using R = ffi::FfiTdfAccessResponse;
  static constexpr std::string_view name = "FfiTdfAccessResponse";
  // Same as the envelope access table with `manifest` inserted after the artifact.
  static constexpr MemberInfo members[] = {
      required<&R::artifact>("artifact"),
      required<&R::manifest>("manifest"),
      required<&R::artifact_digest>("artifact_digest"),
      required<&R::policy_resolution>("policy_resolution"),
      required<&R::key_access_plan>("key_access_plan"),
      required<&R::plaintext, ffi::Base64BytesCodec>("plaintext_b64"),
      required<&R::evidence>("evidence"),
  };
};

template <>
struct RecordTraits<ffi::FfiEnvelopeRewrapResponse> {
  using R = ffi::FfiEnvelopeRewrapResponse;
  static constexpr std::string_view name = "FfiEnvelopeRewrapResponse";
  // The new artifact is nested as a wrapper, and its digest is written inside it.
  static constexpr MemberInfo members[] = {
      required<&R::content_binding>("content_binding"),
      required<&R::policy_resolution>("policy_resolution"),
      required<&R::protection_plan>("protection_plan"),
      required<&R::key_access_plan>("key_access_plan"),
      required<&R::original_artifact_digest>("original_artifact_digest"),
      required<&R::artifact>("artifact"),
      required<&R::artifact_registration>("artifact_registration"),
      required<&R::evidence>("evidence"),
  };
};

template <>
struct RecordTraits<ffi::FfiTdfMutationResponse> {
  using R = ffi::FfiTdfMutationResponse;
  static constexpr std::string_view name = "FfiTdfMutationResponse";
  // Same layout as the rewrap table with `manifest` added after the content binding.
  static constexpr MemberInfo members[] = {
      required<&R::content_binding>("content_binding"),
      required<&R::manifest>("manifest"),
      required<&R::policy_resolution>("policy_resolution"),
      required<&R::protection_plan>("protection_plan"),
      required<&R::key_access_plan>("key_access_plan"),
      required<&R::original_artifact_digest>("original_artifact_digest"),
      required<&R::artifact>("artifact"),
      required<&R::artifact_registration>("artifact_registration"),
      required<&R::evidence>("evidence"),
  };
};

template <>
struct RecordTraits<ffi::FfiDetachedSignatureVerifyResponse> {
  using R = ffi::FfiDetachedSignatureVerifyResponse;
  static constexpr std::string_view name = "FfiDetachedSignatureVerifyResponse";
  // Six required members; nothing here is base64-encoded by the codec.
  static constexpr MemberInfo members[] = {
      required<&R::artifact>("artifact"),
      required<&R::artifact_digest>("artifact_digest"),
      required<&R::policy_resolution>("policy_resolution"),
      required<&R::key_access_plan>("key_access_plan"),
      required<&R::content_binding>("content_binding"),
      required<&R::evidence>("evidence"),
  };
};

}  // namespace mervok::platform
