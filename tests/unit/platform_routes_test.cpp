// The eight routes against the loopback fake platform: what goes on the wire,
// and how every status, body and transport failure maps to an error text.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/client/sdk_client.h"
#include "platform/client/trusted_roots.h"
#include "fakes/fake_platform.h"
#include "fakes/platform_defaults.h"

namespace mervok::platform {
namespace {

using test::FakePlatform;
using test::Response;
namespace routes = test::routes;

// Drives the client's routes against a fake platform on loopback and checks what the client sends
// and how each outcome becomes text. client_for builds a client with the tenant fixed, and outcome
// flattens a Result into either its re-serialised JSON or its error text, so each case compares
// one string. Each test starts its own FakePlatform, sets canned responses by path, calls the
// client, then inspects the requests and connections the fake recorded. Tests that run several
// scenarios clear the fake between them, so counts and back() refer only to the latest calls.
SdkClient client_for(const std::string& base_url, std::optional<std::uint64_t> timeout = std::nullopt,
                     std::optional<std::string> token = std::nullopt, TextMap headers = {}) {
  // Fields go in declaration order: timeout, base URL, bearer token, tenant, user left empty, then
  // the extra default headers.
  auto client = SdkClient::create(SdkClientConfig{timeout, base_url, std::move(token), "tenant-1", {},
                                                  std::move(headers)});
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

template <class T>
std::string outcome(const Result<T>& result) {
  // A success is written back to JSON, so cases can match its start, such as {"service":, while a
  // failure gives the error text with its category prefix, such as Connection error:.
  return result ? std::string(write_json(*result).view()) : result.error().text();
}

// Built once from JSON that gives only the required parts; the omitted fields come back as null or
// empty when the request is written, which RequestsOnTheWire checks byte for byte.
const SdkPolicyResolveRequest kPolicyRequest = [] {
  auto request = read_json_text<SdkPolicyResolveRequest>(
      R"({"operation":"protect","workload":{"application":"app"},"resource":{"kind":"doc"}})");
  return *request;
}();

TEST(PlatformRoutes, RequestsOnTheWire) {
  FakePlatform platform;
  // Surrounding spaces and trailing slashes are stripped, so the routes join with a single slash:
  // the padded URL ending in /api// sends bootstrap to /api/v1/sdk/bootstrap.
  const std::string padded_url = std::string(" ").append(platform.base_url()).append("/api// ");
  // The token's spaces are trimmed to give Bearer tok, and the headers, given b before a, come out
  // sorted by name.
  const SdkClient client = client_for(padded_url, std::nullopt, " tok ", {{"b-extra", "2"}, {"a-extra", ""}});
  platform.set_response("/api/v1/sdk/bootstrap", Response::json(FakePlatform::default_body(routes::bootstrap)));
  platform.set_response("/api/v1/sdk/policy-resolve",
                        Response::json(FakePlatform::default_body(routes::policy_resolve)));
  ASSERT_TRUE(client.bootstrap().has_value());
  ASSERT_TRUE(client.policy_resolve(kPolicyRequest).has_value());
  const auto requests = platform.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/sdk/bootstrap");
  // A GET carries neither a body nor a Content-Type.
  EXPECT_EQ(requests[0].body, "");
  EXPECT_FALSE(requests[0].header("Content-Type").has_value());
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].target, "/api/v1/sdk/policy-resolve");
  // Every optional field is written out explicitly: absent values as null, labels as an empty list
  // and attributes as an empty object.
  EXPECT_EQ(requests[1].body,
            R"({"operation":"protect","workload":{"application":"app","environment":null,"component":null},)"
            R"("resource":{"kind":"doc","id":null,"mime_type":null},"content_digest":null,)"
            R"("content_size_bytes":null,"purpose":null,"labels":[],"attributes":{}})");
  // Ours in this order after the transport's own: Content-Type, defaults by name, Authorization.
  std::vector<std::string> ours;
  // Keeps only the headers the client adds itself, leaving out the transport's own, such as Host
  // and Accept, so that their order can be compared exactly.
  for (const auto& h : requests[1].headers) {
    if (h.name == "Content-Type" || h.name.ends_with("-extra") || h.name.starts_with("x-mervok") ||
        h.name == "Authorization") {
      ours.push_back(h.name + "=" + h.value);
    }
  }
  EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type=application/json", "a-extra=", "b-extra=2",
                                            "x-mervok-tenant-id=tenant-1", "Authorization=Bearer tok"}));
  // These come from the transport: any media type, gzip accepted, and no Expect header even for a
  // POST with a body.
  EXPECT_EQ(requests[1].header("Accept"), "*/*");
  EXPECT_EQ(requests[1].header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(requests[1].header("Expect").has_value());
  // Both calls went over one kept-alive connection.
  EXPECT_EQ(requests[0].connection_id, requests[1].connection_id);
}

TEST(PlatformRoutes, StatusAndBodyMapping) {
  FakePlatform platform;
  const SdkClient client = client_for(platform.base_url());
  // One byte over the cap, so the body is larger than the client will read.
  const std::string big(kMaxResponseBody + 1, 'x');
  const std::string bootstrap = FakePlatform::default_body(routes::bootstrap);
  // Each case pairs the fake's answer with the start of the expected text: a non-2xx status
  // becomes Server error with the body appended, and an invalid byte in that body is replaced by
  // the UTF-8 replacement character; an empty or wrong-shaped 200 body becomes Serialization
  // error; a 200 body over the cap becomes Connection error.
  const struct {
    Response response;
    std::string expected_prefix;
  } cases[] = {
      {Response::json("not found", 404), "Server error: HTTP 404: not found"},
      {Response::json("", 500), "Server error: HTTP 500: "},
      {Response::json(big, 403), "Server error: HTTP 403: "},
      {Response::json(std::string("bad \xFF byte"), 400), "Server error: HTTP 400: bad \xEF\xBF\xBD byte"},
      {Response::json(""), "Serialization error: failed to decode JSON response body: EOF while parsing a value at line 1 column 0"},
      {Response::json_of_size(bootstrap, kMaxResponseBody + 1),
       "Connection error: failed to read HTTP response body: response too big for into_string"},
      {Response::json_of_size(bootstrap, kMaxResponseBody), "{\"service\":"},
      {Response::json(R"({"status":"ok"})"), "Serialization error: failed to decode JSON response body: missing field `service` at line 1 column 15"},
  };
  for (const auto& c : cases) {
    platform.set_response(routes::bootstrap, c.response);
    const std::string text = outcome(client.bootstrap());
    // Only a prefix is compared because a success runs on past {"service":, and on a mismatch only
    // the first 200 characters are printed, to keep the output short.
    EXPECT_EQ(text.substr(0, c.expected_prefix.size()), c.expected_prefix) << text.substr(0, 200);
    // For the oversized 403 the whole text must equal the prefix, showing that an error body over
    // the cap is left out rather than appended.
    if (c.expected_prefix.starts_with("Server error: HTTP 403")) {
      EXPECT_EQ(text, c.expected_prefix);
    }
  }
}

TEST(PlatformRoutes, AnswersAreDecodedThenWrittenAgain) {
  FakePlatform platform;
  const SdkClient client = client_for(platform.base_url());
  // A gzipped answer with unknown fields at both levels and no scopes: decoding drops the extras
  // and fills scopes with an empty list, so writing it again shows "scopes":[] and no extra.
  Response gzipped = Response::json(R"({"caller":{"tenant_id":"t","principal_id":"p","subject":"s\uFFFF",)"
                                    R"("auth_source":"a","extra":1},"extra":[1,2],"service":"s","status":"ok"})");
  gzipped.gzip = true;
  platform.set_response(routes::whoami, gzipped);
  auto whoami = client.whoami();
  ASSERT_TRUE(whoami.has_value()) << whoami.error().text();
  const std::string written(write_json(*whoami).view());
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_NE(written.find(R"("scopes":[])"), std::string::npos);

  // An invalid byte in service and a caller given as an array: decoding still succeeds, with the
  // bad byte replaced by the replacement character.
  platform.set_response(routes::whoami, Response::json(std::string(
      "{\"service\":\"s\xFF\",\"status\":\"ok\",\"caller\":[\"t\",\"p\",\"s\",\"a\"]}")));
  auto lossy = client.whoami();
  ASSERT_TRUE(lossy.has_value()) << lossy.error().text();
  EXPECT_EQ(lossy->service, "s\xEF\xBF\xBD");
}

// A loopback address nothing listens on: a port the system just handed out and took back.
std::string closed_port_url() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at zero, so bind takes a free port from the system and getsockname reads back
  // which one.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // Closing releases the port, so connecting to it is refused unless something else takes the port
  // in between.
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

TEST(PlatformRoutes, TransportFailures) {
  FakePlatform platform;
  const SdkClient client = client_for(platform.base_url());
  Response cut = Response::json(FakePlatform::default_body(routes::bootstrap));
  cut.fault = test::Fault::close_mid_body;
  platform.set_response(routes::bootstrap, cut);
  // A connection cut mid-body is reported as a body read failure.
  EXPECT_TRUE(outcome(client.bootstrap()).starts_with("Connection error: failed to read HTTP response body: "));

  Response silent;
  silent.fault = test::Fault::close_without_answer;
  platform.set_response(routes::capabilities, silent);
  // A connection closed with no answer at all still gives Connection error, but not the body read
  // text of the case above.
  const std::string closed = outcome(client.capabilities());
  EXPECT_TRUE(closed.starts_with("Connection error: ")) << closed;
  EXPECT_FALSE(closed.starts_with("Connection error: failed to read HTTP response body")) << closed;

  // A refused port, an unparsable URL and an unsupported scheme all fail as Connection error;
  // create accepts each of them, so the failure only shows when a call is made.
  EXPECT_TRUE(outcome(client_for(closed_port_url()).whoami()).starts_with("Connection error: "));
  EXPECT_TRUE(outcome(client_for("not a url").whoami()).starts_with("Connection error: "));
  EXPECT_TRUE(outcome(client_for("ftp://127.0.0.1").whoami()).starts_with("Connection error: "));
}

TEST(PlatformRoutes, HeadersHttpForbidsFailBeforeSending) {
  FakePlatform platform;
  const struct {
    std::optional<std::string> token;
    TextMap headers;
    const char* expected;
  } cases[] = {
      {"a\r\nInjected: 1", {}, "Connection error: invalid HTTP header value for Authorization"},
      {{}, {{"x-ok", "a\nb"}}, "Connection error: invalid HTTP header value for x-ok"},
      {{}, {{"bad name", "v"}}, "Connection error: invalid HTTP header name"},
      {{}, {{"x-nul", std::string("a\0b", 3)}}, "Connection error: invalid HTTP header value for x-nul"},
  };
  for (const auto& c : cases) {
    // A fresh client is built for each bad token or header, and whoami fails while it assembles
    // the request.
    EXPECT_EQ(outcome(client_for(platform.base_url(), std::nullopt, c.token, c.headers).whoami()), c.expected);
  }
  // Zero recorded requests shows that none of the four calls reached the fake.
  EXPECT_EQ(platform.request_count(), 0u);
}

TEST(PlatformRoutes, RedirectsDropAuthorization) {
  FakePlatform platform;
  const SdkClient client = client_for(platform.base_url(), std::nullopt, "secret");
  platform.set_response("/old", Response::redirect(302, "/new"));
  platform.set_response("/new", Response::json(FakePlatform::default_body(routes::bootstrap)));
  // The chain runs from bootstrap to the absolute URL of /old, then to the relative /new; only the
  // first hop carries the token, even though every hop stays on the same host and port.
  platform.set_response(routes::bootstrap, Response::redirect(301, platform.url("/old")));
  auto answer = client.bootstrap();
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  const auto requests = platform.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret");
  EXPECT_FALSE(requests[1].header("Authorization").has_value());
  EXPECT_FALSE(requests[2].header("Authorization").has_value());
  EXPECT_EQ(requests[2].target, "/new");

  // A POST answered with 303 goes on as a GET; 307 keeps the method and body.
  platform.clear();
  // The follow-up GET lands on the whoami path, whose answer does not decode as a policy answer,
  // so the call ends in Serialization error rather than success.
  platform.set_response(routes::policy_resolve, Response::redirect(303, "/v1/sdk/whoami"));
  EXPECT_TRUE(outcome(client.policy_resolve(kPolicyRequest)).starts_with("Serialization error: "));
  EXPECT_EQ(platform.requests().back().method, "GET");
  platform.clear();
  platform.set_response(routes::policy_resolve, Response::redirect(307, "/moved"));
  platform.set_response("/moved", Response::json(FakePlatform::default_body(routes::policy_resolve)));
  EXPECT_TRUE(client.policy_resolve(kPolicyRequest).has_value());
  EXPECT_EQ(platform.requests().back().method, "POST");
  // front() is the first POST, so this shows the 307 hop resent the same body bytes.
  EXPECT_EQ(platform.requests().back().body, platform.requests().front().body);

  platform.clear();
  platform.set_response("/loop", Response::redirect(302, "/loop"));
  platform.set_response(routes::capabilities, Response::redirect(302, "/loop"));
  // The capabilities request plus five hops to /loop make six requests; the sixth answer is
  // another redirect and ends the call.
  EXPECT_EQ(outcome(client.capabilities()), "Connection error: too many redirects");
  EXPECT_EQ(platform.request_count(), 6u);
}

TEST(PlatformRoutes, OverallTimeLimit) {
  FakePlatform platform;
  Response slow = Response::json(FakePlatform::default_body(routes::bootstrap));
  // Far beyond the limit, so that a loaded machine cannot blur the two; the fake's end cuts it short.
  slow.delay = std::chrono::seconds(60);
  platform.set_response(routes::bootstrap, slow);
  const auto started = std::chrono::steady_clock::now();
  // The limit covers the whole call, not just connecting: the fake accepts the request and then
  // stalls, and the call returns after about one second.
  const std::string text = outcome(client_for(platform.base_url(), 1).bootstrap());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(text.starts_with("Connection error: ")) << text;
  // The lower bound shows the client waited out the limit, and the upper bound shows it did not
  // wait for the 60-second delay.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  // A timeout of zero does not mean unlimited: the call fails.
  EXPECT_TRUE(outcome(client_for(platform.base_url(), 0).whoami()).starts_with("Connection error: "));
  // Thirty seconds leaves whoami, which has no delay, room to succeed.
  EXPECT_TRUE(client_for(platform.base_url(), 30).whoami().has_value());
}

TEST(PlatformRoutes, HttpsWithBuiltInAndAddedRoots) {
  FakePlatform platform{test::Tls{}};
  const SdkClient client = client_for(platform.base_url());
  // The test authority is not among the built-in roots.
  EXPECT_TRUE(outcome(client.whoami()).starts_with("Connection error: "));
  // Adds the fake's authority to the roots the process trusts; the client built above picks it up
  // without being rebuilt.
  ASSERT_TRUE(add_trusted_root_for_testing(FakePlatform::ca_certificate_pem()));
  auto answer = client.whoami();
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  ASSERT_TRUE(client.whoami().has_value());
  const auto connections = platform.connections();
  const auto& last = connections.back();
  EXPECT_TRUE(last.handshake_completed);
  // Only the first nine offered suites are pinned, in preference order: the three TLS 1.3 suites,
  // then ECDSA, then RSA, each as AES-256, AES-128, ChaCha20.
  ASSERT_GE(last.offered_ciphers.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(last.offered_ciphers.begin(), last.offered_ciphers.begin() + 9),
            (std::vector<std::string>{"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256",
                                      "TLS_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                                      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                                      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
                                      "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                      "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"}));
  // Pins the offered key-exchange groups and their order.
  EXPECT_EQ(last.offered_groups, (std::vector<std::uint16_t>{0x001d, 0x0017, 0x0018}));

  // TLS sessions are shared by the process: another client resumes one.
  ASSERT_TRUE(client_for(platform.base_url()).whoami().has_value());
  EXPECT_TRUE(platform.connections().back().session_reused);
}

TEST(PlatformRoutes, ProxySettingsOfTheEnvironmentAreIgnored) {
  FakePlatform platform;
  const char* names[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  // Every variable points at another loopback port, so if any were honoured the request would not
  // reach the fake.
  for (const char* name : names) setenv(name, "http://127.0.0.1:9", 1);
  const auto answer = client_for(platform.base_url()).whoami();
  // Unset before the assertions, so that a failure cannot leave them set for later tests.
  for (const char* name : names) unsetenv(name);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(platform.requests().back().target, routes::whoami);
}

}  // namespace
}  // namespace mervok::platform
