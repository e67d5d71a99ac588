// The exported C functions. Each one is noexcept and runs through the shared
// export frame: anything that still escapes ends the process instead of
// unwinding into the host.

#include "mervok_sdk.h"

#include <cstdlib>

#include "ffi/c_string.h"
#include "ffi/client_options.h"
#include "ffi/export_frame.h"
#include "ffi/last_error.h"
#include "ffi/payload.h"
#include "ffi/request_documents.h"
#include "local/engine/preparation.h"
#include "support/openssl_error_queue.h"
#include "support/version.h"

using namespace mervok;

namespace {

// A platform call without a request body.
template <class Route>
char* platform_get(const mervok_sdk_client* handle, Route route) noexcept {
  // The lambda's return type is taken from the route itself, so each route's own Result type
  // passes through run_json_export unchanged. A null handle becomes the last error before any
  // route is called; on success the route's record is written out as JSON text.
  return ffi::run_json_export([&]() -> decltype((handle->platform.*route)()) {
    auto client = ffi::check_handle(handle);
    if (!client) return unexpected(std::move(client).error());
    return ((*client)->platform.*route)();
  });
}

// A platform call whose request record the host passes as JSON.
template <class Request, class Route>
char* platform_post(const mervok_sdk_client* handle, const char* request_json, Route route) noexcept {
  // The handle is checked before the request is parsed, so a null handle is what gets reported
  // even when request_json is also null or malformed. The parsed request is handed to the route by
  // const reference and dies with the lambda.
  return ffi::run_json_export([&]() -> decltype((handle->platform.*route)(std::declval<const Request&>())) {
    auto client = ffi::check_handle(handle);
    if (!client) return unexpected(std::move(client).error());
    auto request = ffi::parse_json_argument<Request>(request_json);
    if (!request) return unexpected(std::move(request).error());
    return ((*client)->platform.*route)(*request);
  });
}

}  // namespace

extern "C" {

// Not run through the export frame, so it leaves the calling thread's last error as it was; the
// returned copy goes back through mervok_sdk_string_free.
MERVOK_SDK_API char* mervok_sdk_version(void) noexcept { return ffi::str_to_c_string(MERVOK_SDK_VERSION_TEXT); }

MERVOK_SDK_API char* mervok_sdk_last_error_message(void) noexcept {
  // After the thread's own out-of-memory failure, this returns the fixed out-of-memory text. When
  // nothing is stored (success, never failed, or the slot is gone), an empty view is copied
  // instead.
  return ffi::str_to_c_string(ffi::last_error_text().value_or(std::string_view()));
}

// The one way to give back the char* results of these exports; the block goes to
// support::release_block.
MERVOK_SDK_API void mervok_sdk_string_free(char* text) noexcept { support::release_block(text); }

// The deliver step releases the unique_ptr, so ownership passes to the host only after every check
// has succeeded. Until then a failure frees whatever was built. The host ends the client with
// mervok_sdk_client_free.
MERVOK_SDK_API mervok_sdk_client* mervok_sdk_client_new(const char* options_json) noexcept {
  return ffi::run_export(
      [&]() -> Result<std::unique_ptr<mervok_sdk_client>> {
        auto options = ffi::parse_json_argument<ffi::FfiClientOptions>(options_json);
        if (!options) return unexpected(std::move(options).error());
        return ffi::create_client(std::move(*options));
      },
      [](std::unique_ptr<mervok_sdk_client> client) { return client.release(); });
}

MERVOK_SDK_API void mervok_sdk_client_free(mervok_sdk_client* client) noexcept {
  // Declared before owned, so it is destroyed after it: the client is torn down first and the
  // host's queue is restored afterwards. A null client makes owned empty, and nothing is deleted.
  const support::OpenSslErrorQueueGuard host_error_queue;  // closing TLS connections may add entries
  std::unique_ptr<mervok_sdk_client> owned(client);
}

// These three routes take no request body, only the handle.
MERVOK_SDK_API char* mervok_sdk_bootstrap(const mervok_sdk_client* client) noexcept {
  return platform_get(client, &platform::SdkClient::bootstrap);
}

MERVOK_SDK_API char* mervok_sdk_capabilities(const mervok_sdk_client* client) noexcept {
  return platform_get(client, &platform::SdkClient::capabilities);
}

MERVOK_SDK_API char* mervok_sdk_whoami(const mervok_sdk_client* client) noexcept {
  return platform_get(client, &platform::SdkClient::whoami);
}

// The template argument names the record type request_json is read as; the route then receives
// that record.
MERVOK_SDK_API char* mervok_sdk_policy_resolve(const mervok_sdk_client* client, const char* request_json) noexcept {
  return platform_post<platform::SdkPolicyResolveRequest>(client, request_json, &platform::SdkClient::policy_resolve);
}

MERVOK_SDK_API char* mervok_sdk_protection_plan(const mervok_sdk_client* client, const char* request_json) noexcept {
  return platform_post<platform::SdkProtectionPlanRequest>(client, request_json, &platform::SdkClient::protection_plan);
}

MERVOK_SDK_API char* mervok_sdk_key_access_plan(const mervok_sdk_client* client, const char* request_json) noexcept {
  return platform_post<platform::SdkKeyAccessPlanRequest>(client, request_json, &platform::SdkClient::key_access_plan);
}

MERVOK_SDK_API char* mervok_sdk_artifact_register(const mervok_sdk_client* client, const char* request_json) noexcept {
  return platform_post<platform::SdkArtifactRegisterRequest>(client, request_json,
                                                             &platform::SdkClient::artifact_register);
}

MERVOK_SDK_API char* mervok_sdk_evidence(const mervok_sdk_client* client, const char* request_json) noexcept {
  return platform_post<platform::SdkEvidenceIngestRequest>(client, request_json, &platform::SdkClient::evidence);
}

MERVOK_SDK_API char* mervok_sdk_prepare_local_protection(const mervok_sdk_client* client,
                                                        const char* request_json) noexcept {
  // Only SHA-256 is checked, since this workflow names content by digest and neither seals nor
  // signs. The content is decoded from base64 before the workflow runs. A decode error returns
  // early. The workflow only borrows the bytes through view().
  return ffi::local_export<ffi::FfiPrepareLocalProtectionRequest>(
      client, request_json, ffi::kDigesting,
      [](const mervok_sdk_client& c, ffi::FfiPrepareLocalProtectionRequest& document) -> Result<local::PreparedLocalProtection> {
        auto content = ffi::decode_content_member("content_b64", document.content_b64.view());
        if (!content) return unexpected(std::move(content).error());
        return local::prepare_local_protection(c.platform, content->view(), document.request);
      });
}

// Reads the same request document as mervok_sdk_prepare_local_protection; only the workflow called
// and the record returned differ.
MERVOK_SDK_API char* mervok_sdk_generate_cid_binding(const mervok_sdk_client* client, const char* request_json) noexcept {
  return ffi::local_export<ffi::FfiPrepareLocalProtectionRequest>(
      client, request_json, ffi::kDigesting,
      [](const mervok_sdk_client& c, ffi::FfiPrepareLocalProtectionRequest& document) -> Result<local::LocalArtifactBinding> {
        auto content = ffi::decode_content_member("content_b64", document.content_b64.view());
        if (!content) return unexpected(std::move(content).error());
        return local::generate_cid_binding(c.platform, content->view(), document.request);
      });
}

}  // extern "C"
