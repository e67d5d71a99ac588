/*
 * Builds a client for the platform service and sends each of its routes through a shared HTTP
 * agent. create trims the base URL, merges the tenant, user and bearer-token values into the
 * default headers, and builds the GET and POST header lists once, so requests never rebuild them.
 * Each route calls get or post, which both go through exchange: it joins the base URL and path,
 * sends the request, and maps any failure to an SdkError. A successful body is then decoded as
 * JSON into the route's answer type.
 */
#include "platform/client/sdk_client.h"

#include "support/white_space.h"

namespace mervok::platform {

namespace {

// Headers added from the options' tenant and user, when not blank.
void set_identity_header(TextMap& headers, const char* name, const std::optional<std::string>& value) {
  if (!value) return;
  const std::string_view trimmed = support::trim_unicode_white_space(*value);
  // insert_or_assign lets a non-blank identity value replace a header of the same name taken from
  // config.headers; a blank or absent value leaves that header as it was.
  if (!trimmed.empty()) headers.insert_or_assign(name, std::string(trimmed));
}

// Read straight into the returned result: an answer record holds dozens of strings.
template <class Answer>
Result<Answer> decode_answer(const std::string& body) {
  Result<Answer> answer;
  // The Result starts out holding a default answer, so decoding writes into it directly; on a
  // decode failure the whole result is replaced by a Serialization error.
  if (auto error = read_json_into(body, false, *answer)) {
    answer = fail(ErrorKind::Serialization, "failed to decode JSON response body: " + error->text());
  }
  return answer;
}

SdkError http_error_to_sdk_error(const HttpFailure& failure) {
  if (failure.kind == HttpFailure::Kind::Status) {
    // A status failure keeps both the code and the server's text, for example "HTTP 404: not
    // found"; every other kind keeps only its description.
    return SdkError::server("HTTP " + std::to_string(failure.status) + ": " + failure.body);
  }
  return SdkError::connection(failure.description);
}

}  // namespace

Result<SdkClient> SdkClient::create(SdkClientConfig config) {
  std::string_view base = support::trim_unicode_white_space(config.base_url);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return fail(ErrorKind::InvalidInput, "base_url cannot be empty");

  SdkClient client;
  client.base_url_ = std::string(base);
  client.headers_ = std::move(config.headers);
  set_identity_header(client.headers_, "x-mervok-tenant-id", config.tenant_id);
  set_identity_header(client.headers_, "x-mervok-user-id", config.user_id);
  if (config.bearer_token) {
    const std::string_view token = support::trim_unicode_white_space(*config.bearer_token);
    // A blank token adds no Authorization header.
    if (!token.empty()) client.authorization_ = "Bearer " + std::string(token);
  }
  HttpRequest get;
  client.apply_headers(get);
  client.get_headers_ = std::move(get.headers);
  HttpRequest post;
  // Content-Type is set before the default headers and Authorization, so only POST requests carry
  // it.
  post.set_header("Content-Type", "application/json");
  client.apply_headers(post);
  client.post_headers_ = std::move(post.headers);
  auto agent = HttpAgent::create(config.timeout_secs);
  if (!agent) return unexpected(http_error_to_sdk_error(agent.error()));
  client.agent_ = std::move(*agent);
  return client;
}

void SdkClient::apply_headers(HttpRequest& request) const {
  for (const auto& [name, value] : headers_) request.set_header(name, value);
  if (authorization_) request.set_header("Authorization", *authorization_);
}

Result<std::string> SdkClient::exchange(std::string_view path, const support::ByteBuffer* body) const {
  std::string url;
  url.reserve(base_url_.size() + path.size());
  url.append(base_url_).append(path);
  // A body pointer selects POST with its prebuilt headers; a null pointer selects GET with an
  // empty body.
  auto response = body != nullptr ? agent_->send(true, url, post_headers_, body->view())
                                  : agent_->send(false, url, get_headers_, {});
  if (response) return std::move(response->body);
  // BodyRead is checked before the general mapping so that it gets its own message instead of the
  // bare description.
  if (response.error().kind == HttpFailure::Kind::BodyRead) {
    return fail(ErrorKind::Connection, "failed to read HTTP response body: " + response.error().description);
  }
  return unexpected(http_error_to_sdk_error(response.error()));
}

template <class Answer>
Result<Answer> SdkClient::get(std::string_view path) const {
  auto body = exchange(path, nullptr);
  if (!body) return unexpected(std::move(body).error());
  return decode_answer<Answer>(*body);
}

template <class Answer, class Request>
Result<Answer> SdkClient::post(std::string_view path, const Request& request) const {
  const support::ByteBuffer payload = write_json(request);
  auto body = exchange(path, &payload);
  if (!body) return unexpected(std::move(body).error());
  return decode_answer<Answer>(*body);
}

Result<SdkBootstrapResponse> SdkClient::bootstrap() const { return get<SdkBootstrapResponse>("/v1/sdk/bootstrap"); }
Result<SdkCapabilitiesResponse> SdkClient::capabilities() const {
  return get<SdkCapabilitiesResponse>("/v1/sdk/capabilities");
}
Result<CallerIdentityResponse> SdkClient::whoami() const { return get<CallerIdentityResponse>("/v1/sdk/whoami"); }
Result<SdkPolicyResolveResponse> SdkClient::policy_resolve(const SdkPolicyResolveRequest& request) const {
  return post<SdkPolicyResolveResponse>("/v1/sdk/policy-resolve", request);
}
Result<SdkProtectionPlanResponse> SdkClient::protection_plan(const SdkProtectionPlanRequest& request) const {
  return post<SdkProtectionPlanResponse>("/v1/sdk/protection-plan", request);
}
Result<SdkKeyAccessPlanResponse> SdkClient::key_access_plan(const SdkKeyAccessPlanRequest& request) const {
  return post<SdkKeyAccessPlanResponse>("/v1/sdk/key-access-plan", request);
}
Result<SdkArtifactRegisterResponse> SdkClient::artifact_register(const SdkArtifactRegisterRequest& request) const {
  return post<SdkArtifactRegisterResponse>("/v1/sdk/artifact-register", request);
}
Result<SdkEvidenceIngestResponse> SdkClient::evidence(const SdkEvidenceIngestRequest& request) const {
  return post<SdkEvidenceIngestResponse>("/v1/sdk/evidence", request);
}

}  // namespace mervok::platform
