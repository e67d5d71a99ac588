// The detached-signature exports: the Ed25519 key member is decoded and its
// length checked before any payload member, so a key error is always the one
// reported first; the seed lives only in a self-wiping fixed array.

#include <algorithm>

#include "ffi/export_frame.h"
#include "ffi/key_input.h"
#include "ffi/payload.h"
#include "ffi/request_documents.h"
#include "local/engine/signature_workflows.h"
#include "mervok_sdk.h"
#include "support/secret.h"

using namespace mervok;

namespace {

// The key members follow the same 32-byte decoding as symmetric keys; a public
// key is no secret, so it leaves the self-wiping array.
Result<local::Ed25519PublicKey> decode_verifying_key(std::string_view text) {
  auto key = ffi::decode_key_b64("verifying_key_b64", text);
  if (!key) return unexpected(std::move(key).error());
  local::Ed25519PublicKey public_key{};
  std::copy_n(key->data(), public_key.size(), public_key.begin());
  return public_key;
}

Result<local::LocalDetachedSignatureSignResult> sign(const mervok_sdk_client& client,
                                                     ffi::FfiDetachedSignatureSignRequest& document) {
  const auto seed = ffi::decode_key_b64("signing_key_b64", document.signing_key_b64);
  if (!seed) return unexpected(seed.error());
  auto content = ffi::decode_content_member("content_b64", document.content_b64.view());
  if (!content) return unexpected(std::move(content).error());
  return local::sign_bytes_with_detached_signature(client.platform, *seed, content->view(),
                                                  std::move(document.request));
}

Result<local::LocalDetachedSignatureVerifyResult> verify(const mervok_sdk_client& client,
                                                         const ffi::FfiDetachedSignatureVerifyRequest& document) {
  const auto key = decode_verifying_key(document.verifying_key_b64);
  if (!key) return unexpected(key.error());
  auto content = ffi::decode_content_member("content_b64", document.content_b64.view());
  if (!content) return unexpected(std::move(content).error());
  auto artifact = ffi::decode_base64_member("artifact_bytes_b64", document.artifact_bytes_b64.view());
  if (!artifact) return unexpected(std::move(artifact).error());
  return local::verify_bytes_with_detached_signature(client.platform, *key, content->view(), artifact->view());
}

}  // namespace

extern "C" {

MERVOK_SDK_API char* mervok_sdk_sign_bytes_with_detached_signature(const mervok_sdk_client* client,
                                                                   const char* request_json) noexcept {
  return ffi::local_export<ffi::FfiDetachedSignatureSignRequest>(client, request_json, ffi::kSigning, sign);
}

MERVOK_SDK_API char* mervok_sdk_verify_bytes_with_detached_signature(const mervok_sdk_client* client,
                                                                     const char* request_json) noexcept {
  return ffi::local_export<ffi::FfiDetachedSignatureVerifyRequest>(client, request_json, ffi::kSigning, verify);
}

}  // extern "C"
