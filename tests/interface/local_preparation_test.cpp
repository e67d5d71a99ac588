// Preparing a local protection and its content-identifier binding, end to
// end against the fake platform: requests in order, each answer gated, and
// the bindings built from the right answers.
#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_platform.h"
#include "fakes/platform_defaults.h"
#include "host_text.h"
#include "mervok_sdk.h"

namespace {

using namespace mervok::test;

// "abc" and its digest.
constexpr const char* kRequest =
    R"({"content_b64":"YWJj","request":{"workload":{"application":"app"},"resource":{"kind":"doc"},)"
    R"("preferred_artifact_profile":"envelope","purpose":"archive","labels":["l1"],"attributes":{"k":"v"}}})";
// Used both as the request's content digest and as the binding's raw CID.
constexpr const char* kDigest = "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

using Preparation = PlatformClientTest;

// Policy and plan answers carry different tenants, so "plan-tenant" in the output shows which
// answer the binding comes from; the bind targets are out of order and repeat one entry.
TEST_F(Preparation, AsksInOrderAndBindsContentToPolicy) {
  platform.set_response(routes::policy_resolve,
                        changed_answer(routes::policy_resolve, {{"handling.bind_policy_to", R"(["t2","t1","t2"])"},
                                                                {"caller.tenant_id", R"("policy-tenant")"}}));
  platform.set_response(routes::protection_plan,
                        changed_answer(routes::protection_plan, {{"caller.tenant_id", R"("plan-tenant")"}}));
  const std::string prepared = take(mervok_sdk_prepare_local_protection(client, kRequest));
  ASSERT_EQ(last_error(), "");
  const auto requests = platform.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, routes::bootstrap);
  EXPECT_EQ(requests[1].target, routes::policy_resolve);
  EXPECT_EQ(requests[2].target, routes::protection_plan);
  // Optional workload and resource members the request left out go out as null, and
  // content_size_bytes is the decoded length, 3, not the base64 length.
  EXPECT_EQ(requests[1].body,
            std::string(R"({"operation":"protect","workload":{"application":"app","environment":null,"component":null},)"
                        R"("resource":{"kind":"doc","id":null,"mime_type":null},"content_digest":")") +
                kDigest + R"(","content_size_bytes":3,"purpose":"archive","labels":["l1"],"attributes":{"k":"v"}})");
  // The preferred profile goes only to the protection plan, not to policy resolution.
  EXPECT_NE(requests[2].body.find(R"("preferred_artifact_profile":"envelope","content_digest":")"), std::string::npos);

  // Here raw_cid equals the content digest, and the tenant is taken from the plan.
  const std::string content_binding = std::string(R"("content_binding":{"tenant_id":"plan-tenant","content_digest":")") +
                                      kDigest + R"(","content_size_bytes":3,"raw_cid":")" + kDigest + R"("})";
  EXPECT_NE(prepared.find(content_binding), std::string::npos) << prepared.substr(0, 400);
  EXPECT_TRUE(prepared.starts_with(R"({"caller":{"tenant_id":"plan-tenant")")) << prepared.substr(0, 200);
  // The targets come back in the order the policy gave, duplicate included.
  EXPECT_NE(prepared.find(R"("binding_targets":["t2","t1","t2"],"binding_hash":"sha256:)"), std::string::npos);

  // The binding alone is byte for byte the prepared one, from the same three requests.
  platform.clear();
  const std::string binding = take(mervok_sdk_generate_cid_binding(client, kRequest));
  EXPECT_EQ(platform.request_count(), 3u);
  EXPECT_TRUE(binding.starts_with(R"({"version":1,"tenant_id":"plan-tenant","raw_cid":")")) << binding;
  // The prepared document carries the standalone binding verbatim, placed between artifact_binding
  // and bootstrap.
  EXPECT_NE(prepared.find(R"("artifact_binding":)" + binding + R"(,"bootstrap":)"), std::string::npos);
}

TEST_F(Preparation, RefusalsEndTheWorkflowAtTheirStep) {
  // Only bootstrap is asked before the remote enforcement model is refused, so the count is 1.
  platform.set_response(routes::bootstrap, changed_answer(routes::bootstrap, {{"enforcement_model", R"("remote")"}}));
  EXPECT_EQ(take(mervok_sdk_generate_cid_binding(client, kRequest)), "(null)");
  EXPECT_EQ(last_error(),
            "Invalid input: bootstrap enforcement model \"remote\" is incompatible with embedded local protection");
  EXPECT_EQ(platform.request_count(), 1u);

  platform.clear();
  // Responses are reset to the defaults, so only the plan fails; bootstrap and policy resolution
  // come first, giving 3 requests.
  platform.clear_responses();
  platform.set_response(routes::protection_plan, Response::json("down", 502));
  EXPECT_EQ(take(mervok_sdk_prepare_local_protection(client, kRequest)), "(null)");
  EXPECT_EQ(last_error(), "Server error: HTTP 502: down");
  EXPECT_EQ(platform.request_count(), 3u);

  platform.clear();
  // Bad base64 and a missing field are both refused before any request is sent, so the count stays
  // 0 across both calls.
  EXPECT_EQ(take(mervok_sdk_prepare_local_protection(
                client, R"({"content_b64":"YWJ","request":{"workload":{"application":"a"},"resource":{"kind":"k"}}})")),
            "(null)");
  EXPECT_EQ(last_error(), "Invalid input: invalid base64 for content_b64: Invalid padding");
  EXPECT_EQ(take(mervok_sdk_prepare_local_protection(client, "{}")), "(null)");
  EXPECT_EQ(last_error(), "Serialization error: invalid JSON argument: missing field `content_b64` at line 1 column 2");
  EXPECT_EQ(platform.request_count(), 0u);
}

TEST_F(Preparation, EachGateStopsTheRequestsThatFollowIt) {
  const struct {
    std::string_view route;
    Response answer;
    const char* expected;
    std::size_t requests;
  } cases[] = {
      {routes::bootstrap, changed_answer(routes::bootstrap, {{"plaintext_to_platform", "true"}}),
       "Invalid input: bootstrap indicates plaintext may be transported to the platform; refusing local-only workflow",
       1},
      {routes::bootstrap, changed_answer(routes::bootstrap, {{"supported_artifact_profiles", R"(["tdf"])"}}),
       "Invalid input: requested artifact profile Envelope is not advertised by bootstrap", 1},
      {routes::bootstrap, Response::json("{}"),
       "Serialization error: failed to decode JSON response body: missing field `service` at line 1 column 2", 1},
      {routes::policy_resolve, changed_answer(routes::policy_resolve, {{"decision.allow", "false"}}),
       "Invalid input: policy resolution denied the protect operation", 2},
      {routes::policy_resolve,
       changed_answer(routes::policy_resolve, {{"handling.plaintext_transport", R"("allowed")"}}),
       "Invalid input: policy resolution returned unsupported plaintext transport mode \"allowed\"", 2},
      {routes::protection_plan,
       changed_answer(routes::protection_plan, {{"execution.send_plaintext_to_platform", "true"}}),
       "Invalid input: protection plan requested plaintext transport to the platform; refusing local-only workflow", 3},
  };
  // Each round clears both requests and answers, so only that case's route differs from the
  // defaults and the count starts at 0.
  for (const auto& c : cases) {
    platform.clear();
    platform.clear_responses();
    platform.set_response(c.route, c.answer);
    EXPECT_EQ(take(mervok_sdk_prepare_local_protection(client, kRequest)), "(null)");
    EXPECT_EQ(last_error(), c.expected);
    // The expected count is that route's place in the order (bootstrap 1, policy 2, plan 3), so no
    // later route is asked.
    EXPECT_EQ(platform.request_count(), c.requests) << c.expected;
  }
}

TEST_F(Preparation, EmptyContentAndNoPreferredProfile) {
  // The request names no preferred profile, so a bootstrap that lists only tdf is not refused
  // here, unlike the envelope case in the gate table.
  platform.set_response(routes::bootstrap,
                        changed_answer(routes::bootstrap, {{"supported_artifact_profiles", R"(["tdf"])"}}));
  const std::string binding = take(mervok_sdk_generate_cid_binding(
      client, R"({"content_b64":"","request":{"workload":{"application":"a"},"resource":{"kind":"k"}}})"));
  // Empty content is still hashed and bound, with size 0.
  EXPECT_NE(binding.find(R"("content_digest":"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","content_size_bytes":0)"),
            std::string::npos)
      << binding << last_error();
  // `back()` reads the latest protection-plan request, which sends the missing preference as null.
  EXPECT_NE(platform.requests_to(routes::protection_plan).back().body.find(R"("preferred_artifact_profile":null)"),
            std::string::npos);
}

}  // namespace
