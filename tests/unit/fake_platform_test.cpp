// The fake platform service itself, spoken to in raw HTTP: what it records,
// how it answers, and the faults it puts on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/model/bootstrap.h"
#include "platform/model/capabilities.h"
#include "platform/model/record_mapping.h"
#include "platform/plans/artifact_registration.h"
#include "platform/plans/evidence_ingestion.h"
#include "platform/plans/key_access_plan.h"
#include "platform/plans/policy_resolution.h"
#include "platform/plans/protection_plan.h"
#include "fakes/fake_platform.h"
#include "fakes/gzip_codec.h"
#include "fakes/raw_http_client.h"

namespace mervok::test {
namespace {

using namespace std::chrono_literals;

// Send or read failures are recorded as non-fatal expectations, and an empty RawResponse comes
// back, so the calling test goes on and fails on its own checks.
RawResponse round_trip(RawHttpConnection& connection, std::string_view request) {
  EXPECT_TRUE(connection.send(request));
  std::optional<RawResponse> response = connection.read_response();
  EXPECT_TRUE(response.has_value());
  return response.value_or(RawResponse{});
}

// Each call opens a new connection, so requests sent with get never share a connection_id with one
// another or with an explicit connection.
RawResponse get(const FakePlatform& platform, std::string_view path) {
  std::unique_ptr<RawHttpConnection> connection = RawHttpConnection::connect(platform.port());
  EXPECT_NE(connection, nullptr);
  return round_trip(*connection, simple_get(path));
}

// Content-Length is taken from the body's byte count, and no Connection header is added, so
// several of these can go out on one kept connection.
std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Polls every millisecond for up to 5000 tries, about five seconds, because the platform records
// requests on its own threads. The final comparison is returned, so a late arrival after the last
// sleep still counts.
bool wait_for_requests(const FakePlatform& platform, std::size_t count) {
  for (int i = 0; i < 5000 && platform.request_count() < count; ++i) std::this_thread::sleep_for(1ms);
  return platform.request_count() >= count;
}

// Uses the same polling as wait_for_requests, but counts connections the platform has seen,
// including ones whose handshake never completed.
bool wait_for_connections(const FakePlatform& platform, std::size_t count) {
  for (int i = 0; i < 5000 && platform.connections().size() < count; ++i) std::this_thread::sleep_for(1ms);
  return platform.connections().size() >= count;
}

TEST(FakePlatform, RecordsEachRequestAsItArrivedAndKeepsTheConnection) {
  FakePlatform platform;
  std::unique_ptr<RawHttpConnection> connection = RawHttpConnection::connect(platform.port());
  ASSERT_NE(connection, nullptr);
  // The header names keep their case and their order as sent. The value "  1 " is recorded trimmed
  // as "1", and the query string stays in the target.
  const RawResponse first = round_trip(*connection,
                                     "POST /v1/sdk/policy-resolve?trace=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Content-Type: application/json\r\nx-B: 2\r\nX-a:  1 \r\n"
                                     "Content-Length: 7\r\n\r\n{\"a\":1}");
  // A chunked body with a chunk extension and a trailer field. The platform joins the 3-byte and
  // 4-byte chunks into {"a":2} and does not record the trailer among the headers.
  const RawResponse second = round_trip(*connection,
                                      "POST /v1/sdk/evidence HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n"
                                      "3;note=x\r\n{\"a\r\n4\r\n\":2}\r\n0\r\nTrailer-Field: t\r\n\r\n");
  const RawResponse elsewhere = get(platform, routes::whoami);

  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, FakePlatform::default_body(routes::policy_resolve));
  EXPECT_EQ(second.body, FakePlatform::default_body(routes::evidence));
  EXPECT_EQ(elsewhere.body, FakePlatform::default_body(routes::whoami));
  const std::vector<RecordedRequest> requests = platform.requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/sdk/policy-resolve?trace=1");
  EXPECT_EQ(requests[0].path(), routes::policy_resolve);
  const std::vector<Header> expected_headers{
      {"Host", "127.0.0.1"}, {"Content-Type", "application/json"}, {"x-B", "2"}, {"X-a", "1"},
      {"Content-Length", "7"}};
  EXPECT_EQ(requests[0].headers, expected_headers);
  // Header lookup ignores case: "x-a" finds the header sent as "X-a".
  EXPECT_EQ(requests[0].header("x-a"), "1");
  EXPECT_EQ(requests[0].body, "{\"a\":1}");
  EXPECT_EQ(requests[1].body, "{\"a\":2}");
  // The first two requests share the explicit connection. The get opens a second one, which is why
  // exactly two connections are recorded.
  EXPECT_EQ(requests[0].connection_id, requests[1].connection_id);
  EXPECT_NE(requests[0].connection_id, requests[2].connection_id);
  EXPECT_EQ(platform.connections().size(), 2U);
}

TEST(FakePlatform, AnswersContinueBeforeReadingAnExpectedBody) {
  FakePlatform platform;
  std::unique_ptr<RawHttpConnection> connection = RawHttpConnection::connect(platform.port());
  ASSERT_NE(connection, nullptr);
  // Only the headers go out here. The platform must answer 100 before it waits for the 2-byte
  // body, otherwise this read would block.
  const RawResponse interim = round_trip(*connection,
                                       "POST /v1/sdk/evidence HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                       "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  // The body sent after the interim answer completes the same request: it gets the final 200 and
  // is recorded as that request's body.
  const RawResponse final_answer = round_trip(*connection, "{}");

  EXPECT_EQ(interim.status, 100);
  EXPECT_EQ(final_answer.status, 200);
  EXPECT_EQ(platform.requests().at(0).body, "{}");
}

TEST(FakePlatform, AnswersUnknownPathsAndWrongMethodsWithErrors) {
  FakePlatform platform;
  const RawResponse unknown = get(platform, "/v1/sdk/nothing");
  // The evidence route exists but is answered 405 to a GET, while an unknown path gets 404 with a
  // plain-text body.
  const RawResponse wrong_method = get(platform, routes::evidence);

  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "not found");
  EXPECT_EQ(wrong_method.status, 405);
}

TEST(FakePlatform, OverridesAPathAndItsNthCall) {
  FakePlatform platform;
  // Only the second call to the route is overridden, so the calls answer 200, 503, 200.
  platform.set_response_for_call(routes::bootstrap, 2, Response::json("{}", 503));
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) statuses.push_back(get(platform, routes::bootstrap).status);
  // A path override replaces the default for every later call that has no per-call override.
  platform.set_response(routes::bootstrap, Response::json("{\"x\":1}", 500));
  const RawResponse overridden = get(platform, routes::bootstrap);
  // clear() empties the recorded requests and restarts the call count but keeps both overrides.
  // The first call after it gets the path override (500), and the second again gets the per-call
  // 503, which wins over the path override.
  platform.clear();
  const RawResponse first_after_clear = get(platform, routes::bootstrap);
  const RawResponse second_after_clear = get(platform, routes::bootstrap);
  // clear_responses() drops the overrides and restores the default body. The three requests
  // counted afterwards are those made since clear().
  platform.clear_responses();
  const RawResponse back_to_default = get(platform, routes::bootstrap);

  EXPECT_EQ(statuses, (std::vector<int>{200, 503, 200}));
  EXPECT_EQ(overridden.status, 500);
  EXPECT_EQ(overridden.body, "{\"x\":1}");
  EXPECT_EQ(first_after_clear.status, 500);
  EXPECT_EQ(second_after_clear.status, 503);
  EXPECT_EQ(back_to_default.body, FakePlatform::default_body(routes::bootstrap));
  EXPECT_EQ(platform.requests_to(routes::bootstrap).size(), 3U);
}

TEST(FakePlatform, KeyAccessPlanFollowsTheRequestedOperationAndProfile) {
  FakePlatform platform;
  std::unique_ptr<RawHttpConnection> connection = RawHttpConnection::connect(platform.port());
  ASSERT_NE(connection, nullptr);
  // The answer is built from the operation and artifact_profile members of the request.
  const RawResponse named = round_trip(
      *connection, post(routes::key_access_plan, R"({"operation":"rewrap","artifact_profile":"tdf","labels":[]})"));
  // When artifact_profile is absent, the plan is built for "envelope".
  const RawResponse unnamed = round_trip(*connection, post(routes::key_access_plan, R"({"operation":"unwrap"})"));
  // A body that is not JSON gets the route's plain default instead of an error.
  const RawResponse unreadable = round_trip(*connection, post(routes::key_access_plan, "not json"));

  EXPECT_EQ(named.body, platform_defaults::key_access_plan_for("rewrap", "tdf"));
  EXPECT_EQ(unnamed.body, platform_defaults::key_access_plan_for("unwrap", "envelope"));
  EXPECT_EQ(unreadable.body, FakePlatform::default_body(routes::key_access_plan));
}

// Every default decodes as its answer record and is written back unchanged:
// complete, in declared order, compact.
template <class R>
std::string written_back(std::string_view body) {
  // A decoding failure is returned as text, so the comparison with the body shows the reason
  // instead of crashing. Equality after write_json shows the default holds every member, in
  // declared order, with no extra whitespace.
  const auto record = platform::read_json_text<R>(body);
  if (!record) return "decoding failed: " + record.error().text();
  return std::string(platform::write_json(*record).view());
}

TEST(FakePlatform, DefaultsAreCompleteAnswerRecords) {
  const struct {
    std::string_view route;
    std::string (*round_trip)(std::string_view);
  } cases[] = {
      {routes::bootstrap, written_back<platform::SdkBootstrapResponse>},
      {routes::capabilities, written_back<platform::SdkCapabilitiesResponse>},
      {routes::whoami, written_back<platform::CallerIdentityResponse>},
      {routes::policy_resolve, written_back<platform::SdkPolicyResolveResponse>},
      {routes::protection_plan, written_back<platform::SdkProtectionPlanResponse>},
      {routes::key_access_plan, written_back<platform::SdkKeyAccessPlanResponse>},
      {routes::artifact_register, written_back<platform::SdkArtifactRegisterResponse>},
      {routes::evidence, written_back<platform::SdkEvidenceIngestResponse>},
  };
  for (const auto& c : cases) {
    // The body is compared byte for byte with what the record writes back, so any missing, extra
    // or reordered member fails for that route.
    const std::string body = FakePlatform::default_body(c.route);
    EXPECT_EQ(c.round_trip(body), body) << c.route;
  }
}

TEST(FakePlatform, DefaultsKeepEnforcementLocal) {
  using namespace platform;
  const auto bootstrap = read_json_text<SdkBootstrapResponse>(FakePlatform::default_body(routes::bootstrap));
  const auto policy = read_json_text<SdkPolicyResolveResponse>(FakePlatform::default_body(routes::policy_resolve));
  const auto plan = read_json_text<SdkProtectionPlanResponse>(FakePlatform::default_body(routes::protection_plan));
  const auto keys = read_json_text<SdkKeyAccessPlanResponse>(FakePlatform::default_body(routes::key_access_plan));
  const auto registration =
      read_json_text<SdkArtifactRegisterResponse>(FakePlatform::default_body(routes::artifact_register));
  const auto evidence = read_json_text<SdkEvidenceIngestResponse>(FakePlatform::default_body(routes::evidence));
  // All six defaults must decode before any member is read.
  ASSERT_TRUE(bootstrap && policy && plan && keys && registration && evidence);

  EXPECT_FALSE(bootstrap->plaintext_to_platform);
  EXPECT_EQ(bootstrap->enforcement_model, "embedded_local_library");
  // The counts pin the bootstrap default to three operations and three artifact profiles. This is
  // why the gate tests in the bootstrap suite can remove one and see a refusal.
  EXPECT_EQ(bootstrap->supported_operations.size(), 3U);
  EXPECT_EQ(bootstrap->supported_artifact_profiles.size(), 3U);
  EXPECT_TRUE(policy->decision.allow && policy->handling.protect_locally);
  EXPECT_EQ(policy->handling.plaintext_transport, "forbidden_by_default");
  EXPECT_TRUE(plan->decision.allow && plan->execution.protect_locally);
  EXPECT_FALSE(plan->execution.send_plaintext_to_platform);
  EXPECT_EQ(plan->decision.plaintext_transport, "forbidden_by_default");
  ASSERT_TRUE(plan->execution.key_transport.has_value());
  EXPECT_TRUE(plan->execution.key_transport->raw_key_delivery_forbidden);
  EXPECT_TRUE(keys->decision.allow && keys->execution.local_cryptographic_operation);
  EXPECT_FALSE(keys->execution.send_plaintext_to_platform);
  ASSERT_TRUE(keys->execution.key_transport.has_value());
  EXPECT_TRUE(keys->execution.key_transport->raw_key_delivery_forbidden);
  // Besides forbidding raw key delivery, the default key-access plan names LocalProvided as the
  // transport mode.
  EXPECT_EQ(keys->execution.key_transport->mode, KeyTransportMode::LocalProvided);
  EXPECT_TRUE(registration->registration.accepted);
  EXPECT_FALSE(registration->registration.send_plaintext_to_platform);
  EXPECT_TRUE(evidence->ingestion.accepted);
  EXPECT_EQ(evidence->ingestion.plaintext_transport, "forbidden_by_default");
}

TEST(FakePlatform, SendsGzipChunkedAndRedirectAnswers) {
  FakePlatform platform;
  const std::string body = FakePlatform::default_body(routes::bootstrap);
  Response gzip = Response::json(body);
  // With the gzip flag set, the platform compresses the JSON and labels it. Decompressing the
  // received body must give back the original text.
  gzip.gzip = true;
  Response chunked = Response::json(body);
  chunked.chunked = true;
  platform.set_response(routes::bootstrap, gzip);
  platform.set_response(routes::whoami, chunked);
  // The redirect points at an absolute URL on the same platform, and its Location header must
  // carry it unchanged.
  platform.set_response(routes::capabilities, Response::redirect(307, platform.url("/moved")));
  const RawResponse compressed = get(platform, routes::bootstrap);
  const RawResponse redirect = get(platform, routes::capabilities);
  // The chunked answer is read on its own connection, and only the Transfer-Encoding header is
  // checked.
  std::unique_ptr<RawHttpConnection> connection = RawHttpConnection::connect(platform.port());
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->send(simple_get(routes::whoami)));
  const std::optional<RawResponse> framed = connection->read_response();

  EXPECT_EQ(compressed.header("Content-Encoding"), "gzip");
  EXPECT_EQ(gzip_decompress(compressed.body), body);
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.header("Location"), platform.url("/moved"));
  ASSERT_TRUE(framed.has_value());
  EXPECT_EQ(framed->header("Transfer-Encoding"), "chunked");
}

TEST(FakePlatform, SendsBodiesAroundTheTenMebibyteLimitWhole) {
  FakePlatform platform;
  const std::string json = FakePlatform::default_body(routes::bootstrap);
  // 10,485,760 is 10 × 1024 × 1024, so this tries a body exactly at ten mebibytes and one a single
  // byte over.
  for (const std::size_t size : {std::size_t{10'485'760}, std::size_t{10'485'761}}) {
    // json_of_size pads the JSON text out to the exact size, and the padding ends in a space, as
    // the last check shows.
    platform.set_response(routes::bootstrap, Response::json_of_size(json, size));
    const RawResponse response = get(platform, routes::bootstrap);

    // Both sizes arrive complete, with Content-Length matching the byte count, so the platform
    // itself neither truncates nor caps large answers.
    EXPECT_TRUE(response.complete);
    EXPECT_EQ(response.header("Content-Length"), std::to_string(size));
    ASSERT_EQ(response.body.size(), size);
    EXPECT_TRUE(response.body.starts_with(json));
    EXPECT_EQ(response.body.back(), ' ');
  }
}

TEST(FakePlatform, ClosesMidBodyOrWithoutAnswerAndGoesOnServing) {
  FakePlatform platform;
  Response cut = Response::json(std::string(1000, 'x'));
  // close_mid_body advertises the full 1000-byte length and then closes after 500 bytes, so the
  // reader sees an incomplete response.
  cut.fault = Fault::close_mid_body;
  Response silent;
  silent.fault = Fault::close_without_answer;
  platform.set_response(routes::bootstrap, cut);
  platform.set_response(routes::whoami, silent);
  const RawResponse partial = get(platform, routes::bootstrap);
  std::unique_ptr<RawHttpConnection> connection = RawHttpConnection::connect(platform.port());
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->send(simple_get(routes::whoami)));
  // close_without_answer closes the connection with nothing written, so read_response yields no
  // response at all.
  const std::optional<RawResponse> nothing = connection->read_response();
  const RawResponse afterwards = get(platform, routes::capabilities);

  EXPECT_EQ(partial.header("Content-Length"), "1000");
  EXPECT_FALSE(partial.complete);
  EXPECT_EQ(partial.body.size(), 500U);
  EXPECT_FALSE(nothing.has_value());
  EXPECT_EQ(afterwards.status, 200);
  // The count of 3 includes both faulted requests, so faults are recorded like any other request,
  // and the platform keeps answering afterwards.
  EXPECT_EQ(platform.request_count(), 3U);
}

TEST(FakePlatform, DelaysItsAnswerAndShutsDownWithoutWaitingItOut) {
  // The platform is held in a unique_ptr so the test can destroy it in the middle of the test and
  // time the shutdown.
  auto platform = std::make_unique<FakePlatform>();
  Response slow = Response::json("{}");
  slow.delay = 100ms;
  Response stalled = Response::json("{}");
  stalled.delay = 60s;
  platform->set_response(routes::whoami, slow);
  platform->set_response(routes::bootstrap, stalled);
  const auto before_slow = std::chrono::steady_clock::now();
  EXPECT_EQ(get(*platform, routes::whoami).status, 200);
  // The elapsed time must be at least the 100 ms delay, so the delay is applied before the answer
  // is sent.
  EXPECT_GE(std::chrono::steady_clock::now() - before_slow, 100ms);

  std::unique_ptr<RawHttpConnection> connection = RawHttpConnection::connect(platform->port());
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(connection->send(simple_get(routes::bootstrap)));
  // Waiting until the second request is recorded makes sure the platform is already inside the
  // 60-second delay when it is destroyed.
  ASSERT_TRUE(wait_for_requests(*platform, 2));
  const auto before_shutdown = std::chrono::steady_clock::now();
  platform.reset();

  // Destruction must finish well under the 60-second delay, and the waiting client then reads no
  // response.
  EXPECT_LT(std::chrono::steady_clock::now() - before_shutdown, 5s);
  EXPECT_FALSE(connection->read_response().has_value());
}

TEST(FakePlatform, ServesHttpsWithACertificateFromTheTestAuthority) {
  const struct {
    TlsVersion max_version;
    std::string_view negotiated;
  } cases[] = {{TlsVersion::tls1_3, "TLSv1.3"}, {TlsVersion::tls1_2, "TLSv1.2"}};
  for (const auto& c : cases) {
    // The maximum version caps the negotiation: a 1.3 cap yields TLSv1.3 and a 1.2 cap yields
    // TLSv1.2. The client and the platform's record must agree on the version.
    FakePlatform platform(Tls{.max_version = c.max_version});
    std::unique_ptr<RawHttpConnection> connection = RawHttpConnection::connect_tls(platform.port());
    ASSERT_NE(connection, nullptr) << c.negotiated;
    const RawResponse response = round_trip(*connection, simple_get(routes::bootstrap));

    EXPECT_TRUE(platform.base_url().starts_with("https://127.0.0.1:"));
    EXPECT_EQ(connection->tls_version(), c.negotiated);
    EXPECT_EQ(response.body, FakePlatform::default_body(routes::bootstrap));
    const std::vector<ConnectionInfo> connections = platform.connections();
    ASSERT_EQ(connections.size(), 1U);
    EXPECT_TRUE(connections[0].handshake_completed);
    EXPECT_EQ(connections[0].tls_version, c.negotiated);
    // The recorded connection lists the ciphers and groups the client offered, so both lists must
    // be filled in.
    EXPECT_FALSE(connections[0].offered_ciphers.empty());
    EXPECT_FALSE(connections[0].offered_groups.empty());
  }
}

TEST(FakePlatform, HttpsCertificateCoversOnlyItsNames) {
  FakePlatform platform(Tls{.dns_names = {"elsewhere.test"}, .ip_addresses = {}});

  EXPECT_EQ(RawHttpConnection::connect_tls(platform.port()), nullptr);
  // The platform records the failed handshake on its own thread, so the test polls for the
  // connection before reading it.
  ASSERT_TRUE(wait_for_connections(platform, 1));
  EXPECT_FALSE(platform.connections()[0].handshake_completed);
}

}  // namespace
}  // namespace mervok::test
