// The local TDF exports: key inputs first, in order, then the artifact or
// plaintext member, then the workflow; the result becomes the response
// document. Inline key bytes are wiped when the key inputs are released.

#include <utility>

#include "ffi/client_handle.h"
#include "ffi/export_frame.h"
#include "ffi/key_input.h"
#include "ffi/payload.h"
#include "ffi/request_documents.h"
#include "ffi/result_documents.h"
#include "local/engine/tdf_workflows.h"
#include "mervok_sdk.h"

using namespace mervok;

namespace {

ffi::FfiTdfMutationResponse mutation_response(local::LocalTdfRewriteResult result) {
  return {std::move(result.content_binding),
          std::move(result.manifest),
          std::move(result.policy_resolution),
          std::move(result.protection_plan),
          std::move(result.key_access_plan),
          std::move(result.original_artifact_digest),
          {std::move(result.artifact), std::move(result.artifact_bytes), std::move(result.artifact_digest)},
          std::move(result.artifact_registration),
          std::move(result.evidence)};
}

Result<ffi::FfiTdfMutationResponse> as_mutation_response(Result<local::LocalTdfRewriteResult> result) {
  if (!result) return unexpected(std::move(result).error());
  return mutation_response(std::move(*result));
}

}  // namespace

extern "C" {

MERVOK_SDK_API char* mervok_sdk_protect_bytes_with_tdf(const mervok_sdk_client* client,
                                                       const char* request_json) noexcept {
  return ffi::local_export<ffi::FfiEnvelopeProtectRequest>(
      client, request_json,
      [](const mervok_sdk_client& c, ffi::FfiEnvelopeProtectRequest& document) -> Result<ffi::FfiTdfProtectResponse> {
        auto key = ffi::resolve_symmetric_key_input(std::move(document.key_source), document.key_b64, "key_b64");
        if (!key) return unexpected(std::move(key).error());
        auto plaintext = ffi::decode_base64_member("plaintext_b64", document.plaintext_b64.view());
        if (!plaintext) return unexpected(std::move(plaintext).error());
        auto result =
            local::protect_bytes_with_tdf(c.platform, c.providers, *key, *plaintext, std::move(document.request));
        if (!result) return unexpected(std::move(result).error());
        return ffi::FfiTdfProtectResponse{
            std::move(result->prepared),
            std::move(result->key_access_plan),
            {std::move(result->artifact), std::move(result->artifact_bytes), std::move(result->artifact_digest)},
            std::move(result->artifact_registration),
            std::move(result->evidence)};
      });
}

MERVOK_SDK_API char* mervok_sdk_access_bytes_with_tdf(const mervok_sdk_client* client,
                                                      const char* request_json) noexcept {
  return ffi::local_export<ffi::FfiEnvelopeAccessRequest>(
      client, request_json,
      [](const mervok_sdk_client& c, ffi::FfiEnvelopeAccessRequest& document) -> Result<ffi::FfiTdfAccessResponse> {
        auto key = ffi::resolve_symmetric_key_input(std::move(document.key_source), document.key_b64, "key_b64");
        if (!key) return unexpected(std::move(key).error());
        auto bytes = ffi::decode_base64_member("artifact_bytes_b64", document.artifact_bytes_b64.view());
        if (!bytes) return unexpected(std::move(bytes).error());
        auto result = local::access_bytes_with_tdf(c.platform, c.providers, *key, *bytes);
        if (!result) return unexpected(std::move(result).error());
        return ffi::FfiTdfAccessResponse{std::move(result->artifact),        std::move(result->manifest),
                                         std::move(result->artifact_digest), std::move(result->policy_resolution),
                                         std::move(result->key_access_plan), std::move(result->plaintext),
                                         std::move(result->evidence)};
      });
}

MERVOK_SDK_API char* mervok_sdk_rewrap_bytes_with_tdf(const mervok_sdk_client* client,
                                                      const char* request_json) noexcept {
  return ffi::local_export<ffi::FfiEnvelopeRewrapRequest>(
      client, request_json,
      [](const mervok_sdk_client& c, ffi::FfiEnvelopeRewrapRequest& document) -> Result<ffi::FfiTdfMutationResponse> {
        auto current = ffi::resolve_symmetric_key_input(std::move(document.current_key_source),
                                                        document.current_key_b64, "current_key_b64");
        if (!current) return unexpected(std::move(current).error());
        auto next =
            ffi::resolve_symmetric_key_input(std::move(document.new_key_source), document.new_key_b64, "new_key_b64");
        if (!next) return unexpected(std::move(next).error());
        auto bytes = ffi::decode_base64_member("artifact_bytes_b64", document.artifact_bytes_b64.view());
        if (!bytes) return unexpected(std::move(bytes).error());
        return as_mutation_response(local::rewrap_bytes_with_tdf(c.platform, c.providers, *current, *next, *bytes));
      });
}

MERVOK_SDK_API char* mervok_sdk_set_tdf_attributes(const mervok_sdk_client* client, const char* request_json) noexcept {
  return ffi::local_export<ffi::FfiTdfSetAttributesRequest>(
      client, request_json,
      [](const mervok_sdk_client& c, ffi::FfiTdfSetAttributesRequest& document) -> Result<ffi::FfiTdfMutationResponse> {
        auto key = ffi::resolve_symmetric_key_input(std::move(document.key_source), document.key_b64, "key_b64");
        if (!key) return unexpected(std::move(key).error());
        auto bytes = ffi::decode_base64_member("artifact_bytes_b64", document.artifact_bytes_b64.view());
        if (!bytes) return unexpected(std::move(bytes).error());
        return as_mutation_response(
            local::set_tdf_attributes(c.platform, c.providers, *key, *bytes, std::move(document.attributes)));
      });
}

MERVOK_SDK_API char* mervok_sdk_edit_tdf_attributes(const mervok_sdk_client* client,
                                                    const char* request_json) noexcept {
  return ffi::local_export<ffi::FfiTdfEditAttributesRequest>(
      client, request_json,
      [](const mervok_sdk_client& c,
         ffi::FfiTdfEditAttributesRequest& document) -> Result<ffi::FfiTdfMutationResponse> {
        auto key = ffi::resolve_symmetric_key_input(std::move(document.key_source), document.key_b64, "key_b64");
        if (!key) return unexpected(std::move(key).error());
        auto bytes = ffi::decode_base64_member("artifact_bytes_b64", document.artifact_bytes_b64.view());
        if (!bytes) return unexpected(std::move(bytes).error());
        return as_mutation_response(local::edit_tdf_attributes(c.platform, c.providers, *key, *bytes, document.edit));
      });
}

}  // extern "C"
