// The local TDF exports: key inputs first, in order, then the artifact or
// plaintext member, then the workflow; the result becomes the response
// document. Inline key bytes are wiped when the key inputs are released.

#include <utility>

#include "ffi/client_handle.h"
#include "ffi/export_frame.h"
#include "ffi/key_input.h"
#include "ffi/payload.h"
#include "ffi/request_documents.h"
#include "local/engine/tdf_workflows.h"
#include "mervok_sdk.h"

using namespace mervok;

extern "C" {

MERVOK_SDK_API char* mervok_sdk_protect_bytes_with_tdf(const mervok_sdk_client* client,
                                                       const char* request_json) noexcept {
  // Same order as the envelope exports: key, then plaintext, then workflow. A key error is
  // reported first even when plaintext_b64 is also bad. Plaintext and request are moved into the
  // workflow.
  return ffi::local_export<ffi::FfiTdfProtectRequest>(
      client, request_json, ffi::kSealing,
      [](const mervok_sdk_client& c, ffi::FfiTdfProtectRequest& document) -> Result<local::LocalTdfProtectResult> {
        auto key = ffi::resolve_symmetric_key_input(std::move(document.key_source), document.key_b64, "key_b64");
        if (!key) return unexpected(std::move(key).error());
        auto plaintext = ffi::decode_plaintext_member("plaintext_b64", document.plaintext_b64.view());
        if (!plaintext) return unexpected(std::move(plaintext).error());
        return local::protect_bytes_with_tdf(c.platform, c.providers, *key, std::move(*plaintext),
                                             std::move(document.request));
      });
}

MERVOK_SDK_API char* mervok_sdk_access_bytes_with_tdf(const mervok_sdk_client* client,
                                                      const char* request_json) noexcept {
  // The artifact comes from decode_artifact_member and is moved into the workflow; the document
  // carries no request record for this step.
  return ffi::local_export<ffi::FfiTdfAccessRequest>(
      client, request_json, ffi::kSealing,
      [](const mervok_sdk_client& c, ffi::FfiTdfAccessRequest& document) -> Result<local::LocalTdfAccessResult> {
        auto key = ffi::resolve_symmetric_key_input(std::move(document.key_source), document.key_b64, "key_b64");
        if (!key) return unexpected(std::move(key).error());
        auto artifact = ffi::decode_artifact_member("artifact_bytes_b64", document.artifact_bytes_b64.view());
        if (!artifact) return unexpected(std::move(artifact).error());
        return local::access_bytes_with_tdf(c.platform, c.providers, *key, std::move(*artifact));
      });
}

MERVOK_SDK_API char* mervok_sdk_rewrap_bytes_with_tdf(const mervok_sdk_client* client,
                                                      const char* request_json) noexcept {
  // The current key is resolved before the new one, and both before the artifact. A bad current
  // key is therefore reported even when the new key and artifact are also bad.
  return ffi::local_export<ffi::FfiTdfRewrapRequest>(
      client, request_json, ffi::kSealing,
      [](const mervok_sdk_client& c, ffi::FfiTdfRewrapRequest& document) -> Result<local::LocalTdfRewriteResult> {
        auto current = ffi::resolve_symmetric_key_input(std::move(document.current_key_source),
                                                        document.current_key_b64, "current_key_b64");
        if (!current) return unexpected(std::move(current).error());
        auto next =
            ffi::resolve_symmetric_key_input(std::move(document.new_key_source), document.new_key_b64, "new_key_b64");
        if (!next) return unexpected(std::move(next).error());
        auto bytes = ffi::decode_base64_member("artifact_bytes_b64", document.artifact_bytes_b64.view());
        if (!bytes) return unexpected(std::move(bytes).error());
        // current, next and bytes all outlive the call, because the workflow only borrows the
        // artifact through a view.
        return local::rewrap_bytes_with_tdf(c.platform, c.providers, *current, *next, bytes->view());
      });
}

// Set replaces with a moved list of attributes, while edit passes its edit description by
// reference; both borrow the artifact bytes and return the same rewrite result type.
MERVOK_SDK_API char* mervok_sdk_set_tdf_attributes(const mervok_sdk_client* client, const char* request_json) noexcept {
  return ffi::local_export<ffi::FfiTdfSetAttributesRequest>(
      client, request_json, ffi::kSealing,
      [](const mervok_sdk_client& c,
         ffi::FfiTdfSetAttributesRequest& document) -> Result<local::LocalTdfRewriteResult> {
        auto key = ffi::resolve_symmetric_key_input(std::move(document.key_source), document.key_b64, "key_b64");
        if (!key) return unexpected(std::move(key).error());
        auto bytes = ffi::decode_base64_member("artifact_bytes_b64", document.artifact_bytes_b64.view());
        if (!bytes) return unexpected(std::move(bytes).error());
        // The attributes are moved out of the document, which is discarded once the export
        // returns.
        return local::set_tdf_attributes(c.platform, c.providers, *key, bytes->view(), std::move(document.attributes));
      });
}

MERVOK_SDK_API char* mervok_sdk_edit_tdf_attributes(const mervok_sdk_client* client,
                                                    const char* request_json) noexcept {
  return ffi::local_export<ffi::FfiTdfEditAttributesRequest>(
      client, request_json, ffi::kSealing,
      [](const mervok_sdk_client& c,
         ffi::FfiTdfEditAttributesRequest& document) -> Result<local::LocalTdfRewriteResult> {
        auto key = ffi::resolve_symmetric_key_input(std::move(document.key_source), document.key_b64, "key_b64");
        if (!key) return unexpected(std::move(key).error());
        auto bytes = ffi::decode_base64_member("artifact_bytes_b64", document.artifact_bytes_b64.view());
        if (!bytes) return unexpected(std::move(bytes).error());
        // document.edit is passed as an lvalue, so it is not moved from here.
        return local::edit_tdf_attributes(c.platform, c.providers, *key, bytes->view(), document.edit);
      });
}

}  // extern "C"
