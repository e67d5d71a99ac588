#pragma once
// The client of the platform service: normalised base URL, default headers,
// Authorization value and HTTP agent, with the eight routes under /v1/sdk/.
// Built once, then only read, by any number of threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/client/http_transport.h"
#include "platform/model/bootstrap.h"
#include "platform/model/capabilities.h"
#include "platform/model/record_mapping.h"
#include "platform/model/requests.h"
#include "platform/plans/artifact_registration.h"
#include "platform/plans/evidence_ingestion.h"
#include "platform/plans/key_access_plan.h"
#include "platform/plans/policy_resolution.h"
#include "platform/plans/protection_plan.h"
#include "support/sdk_error.h"

namespace mervok::platform {

struct SdkClientConfig {
  std::optional<std::uint64_t> timeout_secs;
  std::string base_url;
  std::optional<std::string> bearer_token;
  std::optional<std::string> tenant_id;
  std::optional<std::string> user_id;
  TextMap headers;
};

class SdkClient {
 public:
  static Result<SdkClient> create(SdkClientConfig config);

  const std::string& base_url() const noexcept { return base_url_; }
  // Sets the default headers in name order, then Authorization.
  void apply_headers(HttpRequest& request) const;

  Result<SdkBootstrapResponse> bootstrap() const;
  Result<SdkCapabilitiesResponse> capabilities() const;
  Result<CallerIdentityResponse> whoami() const;
  Result<SdkPolicyResolveResponse> policy_resolve(const SdkPolicyResolveRequest& request) const;
  Result<SdkProtectionPlanResponse> protection_plan(const SdkProtectionPlanRequest& request) const;
  Result<SdkKeyAccessPlanResponse> key_access_plan(const SdkKeyAccessPlanRequest& request) const;
  Result<SdkArtifactRegisterResponse> artifact_register(const SdkArtifactRegisterRequest& request) const;
  Result<SdkEvidenceIngestResponse> evidence(const SdkEvidenceIngestRequest& request) const;

 private:
  SdkClient() = default;
  // Sends one request and returns the answer's body text, or the mapped error.
  Result<std::string> exchange(std::string_view path, const support::ByteBuffer* body) const;
  template <class Answer>
  Result<Answer> get(std::string_view path) const;
  template <class Answer, class Request>
  Result<Answer> post(std::string_view path, const Request& request) const;

  std::string base_url_;
  std::optional<std::string> authorization_;
  std::shared_ptr<const HttpAgent> agent_;
  TextMap headers_;
  // What apply_headers gives a GET and a POST request, built once.
  std::vector<HttpHeader> get_headers_;
  std::vector<HttpHeader> post_headers_;
};

}  // namespace mervok::platform
