/*
 * Builds the fake platform's default JSON answers by joining shared member fragments into one
 * compact body per route, and serves them by route path from a table built once. Each fragment
 * holds bare members, so the make_ functions splice them between literal braces and commas, and a
 * change to one fragment reaches every body that joins it. method_of and body look a path up in
 * the table. answer_for alone reads the request: for the key-access-plan route it builds a plan
 * from the requested operation and profile, and otherwise falls back to the stored body.
 */
#include "fakes/platform_defaults.h"

#include <array>
#include <optional>

#include "fakes/json_document.h"

namespace mervok::test::platform_defaults {
namespace {

// Fragments have no enclosing braces and no leading or trailing comma; the builders below place
// every comma between them.
constexpr std::string_view service_and_status = R"("service":"mervok-platform-test","status":"ok")";

// The caller object, spliced into every body.
constexpr std::string_view caller =
    R"("caller":{"tenant_id":"tenant-test","principal_id":"principal-test","subject":"subject-test",)"
    R"("auth_source":"trusted_headers","scopes":["sdk:read","sdk:write"]})";

constexpr std::string_view auth_configuration =
    R"("auth_configuration":{"mode":"bearer_token_validation","proof_of_possession":"mtls",)"
    R"("oidc_issuer":"https://issuer.test","oidc_audience":"mervok-sdk","oidc_issuer_ready":true,"mtls_ready":false})";

// Closes each POST body. The bootstrap body spells out its own platform_domains and has no
// warnings member.
constexpr std::string_view domains_and_warnings =
    R"("platform_domains":[{"domain":"policy","configured":true,"reason":"test platform"}],"warnings":[])";

// Nested inside the execution object of the protection plan and the key-access plan.
constexpr std::string_view key_transport =
    R"("key_transport":{"mode":"local_provided","key_material_origin":"host_application",)"
    R"("stable_key_reference_preferred":true,"raw_key_delivery_forbidden":true,)"
    R"("public_key_distribution":null,"exchange_algorithm":null})";

// Members of request_summary, shared by every POST answer.
constexpr std::string_view workload_and_resource =
    R"("workload_application":"test-app","workload_environment":"test","workload_component":null,)"
    R"("resource_kind":"document","resource_id":"doc-1","mime_type":"application/octet-stream")";

// Exact, case-sensitive comparison with each spelling; false for an empty list.
bool is_one_of(std::string_view text, std::initializer_list<std::string_view> spellings) {
  for (std::string_view spelling : spellings) {
    if (text == spelling) return true;
  }
  return false;
}

// Concatenates the parts in order with no separator, so callers supply every comma and brace.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

// Bootstrap carries auth_mode and auth_configuration besides the caller, and ends with
// platform_domains instead of the shared fragment.
std::string make_bootstrap() {
  return join({"{", service_and_status, R"(,"auth_mode":"bearer_token_or_trusted_headers",)", auth_configuration, ",",
               caller,
               R"(,"enforcement_model":"embedded_local_library","plaintext_to_platform":false,)"
               R"("policy_resolution_mode":"platform_policy","supported_operations":["protect","access","rewrap"],)"
               R"("supported_artifact_profiles":["tdf","envelope","detached_signature"],)"
               R"("platform_domains":[{"domain":"policy","configured":true,"reason":"test platform"}]})"});
}

// Lists three routes; the evidence route is marked unconfigured with no required scopes.
std::string make_capabilities() {
  return join({"{", service_and_status, R"(,"auth_mode":"bearer_token_or_trusted_headers",)", auth_configuration, ",",
               caller,
               R"(,"default_required_scopes":["sdk:read"],"routes":[)"
               R"({"route":"/v1/sdk/bootstrap","domain":"discovery","configured":true,"required_scopes":["sdk:read"]},)"
               R"({"route":"/v1/sdk/policy-resolve","domain":"policy","configured":true,"required_scopes":["sdk:write"]},)"
               R"({"route":"/v1/sdk/evidence","domain":"evidence","configured":false,"required_scopes":[]}]})"});
}

// Only service, status and caller.
std::string make_whoami() { return join({"{", service_and_status, ",", caller, "}"}); }

// Its decision allows the request, which is what the local workflows need to go on.
std::string make_policy_resolve() {
  return join({"{", service_and_status, ",", caller, R"(,"request_summary":{"operation":"protect",)",
               workload_and_resource,
               R"(,"content_digest_present":true,"content_size_bytes":5,"purpose":"testing",)"
               R"("label_count":1,"attribute_count":1},)"
               R"("decision":{"allow":true,"enforcement_mode":"embedded_local","required_scopes":["sdk:write"],)"
               R"("policy_inputs":["labels"],"required_actions":[]},)"
               R"("handling":{"protect_locally":true,"plaintext_transport":"forbidden_by_default",)"
               R"("bind_policy_to":["tenant","labels"],"evidence_expected":["protect"]},)",
               domains_and_warnings, "}"});
}

// The execution object ends with the key_transport fragment before it closes.
std::string make_protection_plan() {
  return join({"{", service_and_status, ",", caller, R"(,"request_summary":{"operation":"protect",)",
               workload_and_resource,
               R"(,"preferred_artifact_profile":"envelope","content_digest_present":true,"content_size_bytes":5,)"
               R"("label_count":1,"attribute_count":1,"purpose":"testing"},)"
               R"("decision":{"allow":true,"required_scopes":["sdk:write"],"handling_mode":"local_enforcement",)"
               R"("plaintext_transport":"forbidden_by_default"},)"
               R"("execution":{"protect_locally":true,"local_enforcement_library":"mervok_sdk",)"
               R"("send_plaintext_to_platform":false,"send_only":["metadata"],"artifact_profile":"envelope",)"
               R"("key_strategy":"local_symmetric","policy_resolution":"platform",)",
               key_transport, "},", domains_and_warnings, "}"});
}

// The digest is a fixed literal with the "sha256:" prefix.
std::string make_artifact_register() {
  return join({"{", service_and_status, ",", caller, R"(,"request_summary":{"operation":"protect",)",
               workload_and_resource,
               R"(,"artifact_profile":"envelope",)"
               R"("artifact_digest":"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
               R"("artifact_locator_present":false,"decision_id_present":false,"key_reference_present":true,)"
               R"("purpose":"testing","label_count":1,"attribute_count":1},)"
               R"("registration":{"accepted":true,"required_scopes":["sdk:write"],"artifact_transport":"metadata_only",)"
               R"("send_plaintext_to_platform":false,"catalog_actions":["register"],"evidence_expected":["protect"]},)",
               domains_and_warnings, "}"});
}

std::string make_evidence() {
  return join({"{", service_and_status, ",", caller, R"(,"request_summary":{"event_type":"protect",)",
               workload_and_resource,
               R"(,"artifact_profile":"envelope","artifact_digest_present":true,"decision_id_present":false,)"
               R"("outcome":"success","occurred_at":null,"purpose":"testing","label_count":1,"attribute_count":1},)"
               R"("ingestion":{"accepted":true,"required_scopes":["sdk:write"],)"
               R"("plaintext_transport":"forbidden_by_default","send_only":["metadata"],)"
               R"("correlate_by":["artifact_digest"]},)",
               domains_and_warnings, "}"});
}

// One table row. The path view points at a routes constant, so it lives as long as the program.
struct RouteDefault {
  std::string_view path;
  std::string_view method;
  std::string body;
};

// A function-local static, so every body is built once, on the first lookup, and the references
// that body() returns stay valid afterwards. The key-access-plan row holds the plan for a wrap of
// an envelope.
const std::array<RouteDefault, 8>& table() {
  static const std::array<RouteDefault, 8> routes{{
      {routes::bootstrap, "GET", make_bootstrap()},
      {routes::capabilities, "GET", make_capabilities()},
      {routes::whoami, "GET", make_whoami()},
      {routes::policy_resolve, "POST", make_policy_resolve()},
      {routes::protection_plan, "POST", make_protection_plan()},
      {routes::key_access_plan, "POST", key_access_plan_for("wrap", "envelope")},
      {routes::artifact_register, "POST", make_artifact_register()},
      {routes::evidence, "POST", make_evidence()},
  }};
  return routes;
}

// Linear search by exact path. A target with a query string or a trailing slash matches nothing
// and gives nullptr.
const RouteDefault* find(std::string_view path) {
  for (const RouteDefault& route : table()) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

}  // namespace

// An empty view means the path is not one of the eight routes.
std::string_view method_of(std::string_view path) {
  const RouteDefault* route = find(path);
  return route != nullptr ? route->method : std::string_view{};
}

const std::string& body(std::string_view path) {
  // A static empty string lets an unknown path return a reference that stays valid after the call.
  static const std::string none;
  const RouteDefault* route = find(path);
  return route != nullptr ? route->body : none;
}

// Both arguments are put between quotes without escaping, so they must be plain spellings. Each
// appears twice; e.g. ("unwrap", "tdf") puts "operation":"unwrap" in request_summary and decision,
// and "artifact_profile":"tdf" in request_summary and execution.
std::string key_access_plan_for(std::string_view operation, std::string_view artifact_profile) {
  const std::string op = join({"\"", operation, "\""});
  const std::string profile = join({"\"", artifact_profile, "\""});
  return join({"{", service_and_status, ",", caller, R"(,"request_summary":{"operation":)", op, ",",
               workload_and_resource, R"(,"artifact_profile":)", profile,
               R"(,"key_reference_present":true,"content_digest_present":true,"purpose":"testing",)"
               R"("label_count":1,"attribute_count":1},)"
               R"("decision":{"allow":true,"required_scopes":["sdk:keys"],"operation":)",
               op, R"(,"key_reference_present":true},)"
               R"("execution":{"local_cryptographic_operation":true,"platform_role":"policy_only",)"
               R"("send_plaintext_to_platform":false,"send_only":["metadata"],"artifact_profile":)",
               profile, R"(,"authorization_strategy":"platform_decision",)", key_transport, "},",
               domains_and_warnings, "}"});
}

// Every other path gets its stored body. A request that cannot be read here also gets the default
// wrap/envelope plan rather than an error.
std::string answer_for(std::string_view path, std::string_view request_body) {
  if (path != routes::key_access_plan) return body(path);
  const std::optional<JsonDocument> ask = JsonDocument::parse(request_body);
  if (!ask) return body(path);
  // string() is empty for a missing member, a non-string value or a string with escapes, and each
  // of these falls back to the default.
  const std::optional<std::string> operation = ask->string("operation");
  if (!operation || !is_one_of(*operation, {"wrap", "unwrap", "rewrap"})) return body(path);
  // A request that names no profile, or null, asks for an envelope.
  const std::optional<std::string> named = ask->get("artifact_profile");
  // get() gives compact JSON text, so a null value reads as the four letters null; e.g.
  // {"operation":"rewrap"} gives the rewrap plan for an envelope.
  if (!named || *named == "null") return key_access_plan_for(*operation, "envelope");
  const std::optional<std::string> profile = ask->string("artifact_profile");
  // A profile that is present but not a string, or not one of the three known spellings, gives the
  // stored default, not a plan that names it.
  if (!profile || !is_one_of(*profile, {"tdf", "envelope", "detached_signature"})) return body(path);
  return key_access_plan_for(*operation, *profile);
}

}  // namespace mervok::test::platform_defaults
