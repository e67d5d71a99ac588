/*
 * Declares one request record per local workflow export and registers each with a RecordTraits
 * table. The table gives the JSON member names and says whether a member must appear (required),
 * may be absent (optional) or falls back to its default-constructed value (defaulted). Keys come
 * either as base64 text or as a key source, and the tables require neither. Three TDF requests
 * reuse the envelope records unchanged.
 */
#pragma once
// The argument documents of the local workflow exports. They are only read:
// a reader checks the JSON shape and nothing else (no base64, no key lengths).
// Payload members refer into the argument text, which outlives the document;
// key texts are held in wiped storage.

#include <optional>
#include <string>

#include "ffi/key_input.h"
#include "local/artifacts/protection_request.h"
#include "platform/model/record_mapping.h"
#include "support/secret_text.h"

namespace mervok::ffi {

struct FfiEnvelopeAccessRequest {
  // Both key members are optional and the table demands neither, so a document with neither or
  // both still reads; choosing among them happens after reading.
  std::optional<support::SecretString> key_b64;
  std::optional<FfiSymmetricKeySource> key_source;
  // Still base64 text at this point, since the reader does not decode it.
  platform::TextRef artifact_bytes_b64;
};

struct FfiEnvelopeProtectRequest {
  std::optional<support::SecretString> key_b64;
  std::optional<FfiSymmetricKeySource> key_source;
  // Required, so a document without it fails to read, while the empty string reads and decodes to
  // no bytes.
  platform::TextRef plaintext_b64;
  // A nested record, read through its own traits.
  local::LocalProtectionRequest request;
};

struct FfiEnvelopeRewrapRequest {
  // The current and new keys are each optional on their own, in both forms, so any mix of the four
  // members passes the reader.
  std::optional<support::SecretString> current_key_b64;
  std::optional<FfiSymmetricKeySource> current_key_source;
  std::optional<support::SecretString> new_key_b64;
  std::optional<FfiSymmetricKeySource> new_key_source;
  platform::TextRef artifact_bytes_b64;
};

struct FfiTdfSetAttributesRequest {
  std::optional<support::SecretString> key_b64;
  std::optional<FfiSymmetricKeySource> key_source;
  platform::TextRef artifact_bytes_b64;
  // Defaulted: when the member is absent the map stays default-constructed rather than failing the
  // read.
  platform::TextMap attributes;
};

struct FfiTdfEditAttributesRequest {
  std::optional<support::SecretString> key_b64;
  std::optional<FfiSymmetricKeySource> key_source;
  platform::TextRef artifact_bytes_b64;
  // Defaulted like the attributes above, so a document may omit the edit entirely.
  local::LocalAttributeEdit edit;
};

// Carries no key members at all.
struct FfiPrepareLocalProtectionRequest {
  platform::TextRef content_b64;
  local::LocalProtectionRequest request;
};

struct FfiDetachedSignatureSignRequest {
  // The only key here that is required and has no key-source alternative.
  support::SecretString signing_key_b64;  // the signing seed itself
  platform::TextRef content_b64;
  local::LocalProtectionRequest request;
};

struct FfiDetachedSignatureVerifyRequest {
  // A plain string rather than SecretString, so its storage is not wiped on release.
  std::string verifying_key_b64;
  platform::TextRef content_b64;
  platform::TextRef artifact_bytes_b64;
};

// The TDF exports read the documents of their envelope counterparts. The
// record names stay the envelope ones: the reader's messages quote them.
using FfiTdfProtectRequest = FfiEnvelopeProtectRequest;
using FfiTdfAccessRequest = FfiEnvelopeAccessRequest;
using FfiTdfRewrapRequest = FfiEnvelopeRewrapRequest;

}  // namespace mervok::ffi

namespace mervok::platform {

// Each table lists members in the order the reader matches and reports them; `name` is the record
// name its messages quote.
template <>
struct RecordTraits<ffi::FfiEnvelopeAccessRequest> {
  using R = ffi::FfiEnvelopeAccessRequest;
  static constexpr std::string_view name = "FfiEnvelopeAccessRequest";
  static constexpr MemberInfo members[] = {
      optional<&R::key_b64>("key_b64"),
      optional<&R::key_source, ffi::KeySourceCodec>("key_source"),
      required<&R::artifact_bytes_b64>("artifact_bytes_b64"),
  };
};

template <>
struct RecordTraits<ffi::FfiEnvelopeProtectRequest> {
  using R = ffi::FfiEnvelopeProtectRequest;
  static constexpr std::string_view name = "FfiEnvelopeProtectRequest";
  static constexpr MemberInfo members[] = {
      optional<&R::key_b64>("key_b64"),
      optional<&R::key_source, ffi::KeySourceCodec>("key_source"),
      required<&R::plaintext_b64>("plaintext_b64"),
      required<&R::request>("request"),
  };
};

template <>
struct RecordTraits<ffi::FfiEnvelopeRewrapRequest> {
  using R = ffi::FfiEnvelopeRewrapRequest;
  static constexpr std::string_view name = "FfiEnvelopeRewrapRequest";
  // Every key member is optional here; only the artifact is required.
  static constexpr MemberInfo members[] = {
      optional<&R::current_key_b64>("current_key_b64"),
      optional<&R::current_key_source, ffi::KeySourceCodec>("current_key_source"),
      optional<&R::new_key_b64>("new_key_b64"),
      optional<&R::new_key_source, ffi::KeySourceCodec>("new_key_source"),
      required<&R::artifact_bytes_b64>("artifact_bytes_b64"),
  };
};

// Unlike the access request, it adds a defaulted attribute map beside the same key and artifact
// members.
template <>
struct RecordTraits<ffi::FfiTdfSetAttributesRequest> {
  using R = ffi::FfiTdfSetAttributesRequest;
  static constexpr std::string_view name = "FfiTdfSetAttributesRequest";
  static constexpr MemberInfo members[] = {
      optional<&R::key_b64>("key_b64"),
      optional<&R::key_source, ffi::KeySourceCodec>("key_source"),
      required<&R::artifact_bytes_b64>("artifact_bytes_b64"),
      defaulted<&R::attributes>("attributes"),
  };
};

template <>
struct RecordTraits<ffi::FfiTdfEditAttributesRequest> {
  using R = ffi::FfiTdfEditAttributesRequest;
  static constexpr std::string_view name = "FfiTdfEditAttributesRequest";
  static constexpr MemberInfo members[] = {
      optional<&R::key_b64>("key_b64"),
      optional<&R::key_source, ffi::KeySourceCodec>("key_source"),
      required<&R::artifact_bytes_b64>("artifact_bytes_b64"),
      defaulted<&R::edit>("edit"),
  };
};

template <>
struct RecordTraits<ffi::FfiPrepareLocalProtectionRequest> {
  using R = ffi::FfiPrepareLocalProtectionRequest;
  static constexpr std::string_view name = "FfiPrepareLocalProtectionRequest";
  // Both members are required, with no defaulted or optional member.
  static constexpr MemberInfo members[] = {
      required<&R::content_b64>("content_b64"),
      required<&R::request>("request"),
  };
};

template <>
struct RecordTraits<ffi::FfiDetachedSignatureSignRequest> {
  using R = ffi::FfiDetachedSignatureSignRequest;
  static constexpr std::string_view name = "FfiDetachedSignatureSignRequest";
  // All three members are required, including the signing key.
  static constexpr MemberInfo members[] = {
      required<&R::signing_key_b64>("signing_key_b64"),
      required<&R::content_b64>("content_b64"),
      required<&R::request>("request"),
  };
};

template <>
struct RecordTraits<ffi::FfiDetachedSignatureVerifyRequest> {
  using R = ffi::FfiDetachedSignatureVerifyRequest;
  static constexpr std::string_view name = "FfiDetachedSignatureVerifyRequest";
  // All three members are required; the artifact is given as base64 text beside the content.
  static constexpr MemberInfo members[] = {
      required<&R::verifying_key_b64>("verifying_key_b64"),
      required<&R::content_b64>("content_b64"),
      required<&R::artifact_bytes_b64>("artifact_bytes_b64"),
  };
};

}  // namespace mervok::platform
