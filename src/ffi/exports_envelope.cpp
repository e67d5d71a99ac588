// The exported envelope workflows: key inputs first, then the base64 payload,
// then the workflow, whose result becomes the response document.

#include <utility>

#include "ffi/export_frame.h"
#include "ffi/key_input.h"
#include "ffi/payload.h"
#include "ffi/request_documents.h"
#include "local/engine/envelope_workflows.h"
#include "mervok_sdk.h"

using namespace mervok;

namespace {

// The key is resolved before the plaintext is decoded, so a bad key is the error reported even
// when plaintext_b64 is also bad. The key source is moved out of the document and consumed here.
// The plaintext and the request are moved into the workflow, not copied.
Result<local::LocalEnvelopeProtectResult> protect_envelope(const mervok_sdk_client& client,
                                                           ffi::FfiEnvelopeProtectRequest& document) {
  auto key = ffi::resolve_symmetric_key_input(std::move(document.key_source), document.key_b64, "key_b64");
  if (!key) return unexpected(std::move(key).error());
  auto plaintext = ffi::decode_plaintext_member("plaintext_b64", document.plaintext_b64.view());
  if (!plaintext) return unexpected(std::move(plaintext).error());
  return local::protect_bytes_with_envelope(client.platform, client.providers, *key, std::move(*plaintext),
                                            std::move(document.request));
}

// The artifact is decoded through decode_artifact_member and moved into the workflow. Unlike
// protect, no request record from the document is passed on.
Result<local::LocalEnvelopeAccessResult> access_envelope(const mervok_sdk_client& client,
                                                         ffi::FfiEnvelopeAccessRequest& document) {
  auto key = ffi::resolve_symmetric_key_input(std::move(document.key_source), document.key_b64, "key_b64");
  if (!key) return unexpected(std::move(key).error());
  auto artifact = ffi::decode_artifact_member("artifact_bytes_b64", document.artifact_bytes_b64.view());
  if (!artifact) return unexpected(std::move(artifact).error());
  return local::access_bytes_with_envelope(client.platform, client.providers, *key, std::move(*artifact));
}

Result<local::LocalEnvelopeRewrapResult> rewrap_envelope(const mervok_sdk_client& client,
                                                         ffi::FfiEnvelopeRewrapRequest& document) {
  // The current key is resolved whole before the new one; a failure of the
  // new one releases (and wipes) the current one on the way out.
  auto current = ffi::resolve_symmetric_key_input(std::move(document.current_key_source), document.current_key_b64,
                                                  "current_key_b64");
  if (!current) return unexpected(std::move(current).error());
  auto replacement =
      ffi::resolve_symmetric_key_input(std::move(document.new_key_source), document.new_key_b64, "new_key_b64");
  if (!replacement) return unexpected(std::move(replacement).error());
  // The artifact is decoded with plain base64 decoding and only borrowed through a view. Both keys
  // stay alive until the workflow returns.
  auto artifact_bytes = ffi::decode_base64_member("artifact_bytes_b64", document.artifact_bytes_b64.view());
  if (!artifact_bytes) return unexpected(std::move(artifact_bytes).error());
  return local::rewrap_bytes_with_envelope(client.platform, client.providers, *current, *replacement,
                                          artifact_bytes->view());
}

}  // namespace

extern "C" {

// All three envelope exports check that both SHA-256 and AES-GCM are available before any key or
// payload member is decoded.
MERVOK_SDK_API char* mervok_sdk_protect_bytes_with_envelope(const mervok_sdk_client* client,
                                                            const char* request_json) noexcept {
  return ffi::local_export<ffi::FfiEnvelopeProtectRequest>(client, request_json, ffi::kSealing, protect_envelope);
}

MERVOK_SDK_API char* mervok_sdk_access_bytes_with_envelope(const mervok_sdk_client* client,
                                                           const char* request_json) noexcept {
  return ffi::local_export<ffi::FfiEnvelopeAccessRequest>(client, request_json, ffi::kSealing, access_envelope);
}

MERVOK_SDK_API char* mervok_sdk_rewrap_bytes_with_envelope(const mervok_sdk_client* client,
                                                           const char* request_json) noexcept {
  return ffi::local_export<ffi::FfiEnvelopeRewrapRequest>(client, request_json, ffi::kSealing, rewrap_envelope);
}

}  // extern "C"
