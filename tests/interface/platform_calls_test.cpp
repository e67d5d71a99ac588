// The platform-call exports end to end: answers re-encoded for the host,
// errors through the last error, and one handle shared by many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_platform.h"
#include "fakes/platform_defaults.h"
#include "host_text.h"
#include "mervok_sdk.h"

namespace {

using namespace mervok::test;

// The request carries a member named "unknown"; the first test checks that it never reaches the
// platform, and the thread test reuses the same request for its resolve calls.
constexpr const char* kPolicyRequest =
    R"({"operation":"protect","workload":{"application":"app"},"resource":{"kind":"doc"},"unknown":1})";

using PlatformCalls = PlatformClientTest;

// Answers are compared as text with the fake's default bodies, and a success must leave the last
// error empty.
TEST_F(PlatformCalls, AnswersComeBackReencoded) {
  EXPECT_EQ(take(mervok_sdk_bootstrap(client)), FakePlatform::default_body(routes::bootstrap));
  EXPECT_EQ(last_error(), "");
  // The fake answer gets an extra member spliced in after its opening brace (substr(1) drops the
  // '{'), so equality with the default body shows the answer is re-encoded rather than passed
  // through.
  platform.set_response(routes::policy_resolve,
                        Response::json(R"({"extra":true,)" + FakePlatform::default_body(routes::policy_resolve).substr(1)));
  EXPECT_EQ(take(mervok_sdk_policy_resolve(client, kPolicyRequest)), FakePlatform::default_body(routes::policy_resolve));
  // The request went out as the library writes it, the unknown member dropped.
  EXPECT_EQ(platform.requests_to(routes::policy_resolve).back().body.find("unknown"), std::string::npos);
}

TEST_F(PlatformCalls, ErrorsGoToTheLastErrorAndNothingIsSentForBadArguments) {
  platform.set_response(routes::capabilities, Response::json("nope", 503));
  // take renders a null result as "(null)", so a failure compares as that text.
  EXPECT_EQ(take(mervok_sdk_capabilities(client)), "(null)");
  EXPECT_EQ(last_error(), "Server error: HTTP 503: nope");
  EXPECT_EQ(take(mervok_sdk_evidence(client, R"({"workload":{"application":"a"}})")), "(null)");
  EXPECT_EQ(last_error(), "Serialization error: invalid JSON argument: missing field `event_type` at line 1 column 32");
  EXPECT_EQ(take(mervok_sdk_whoami(nullptr)), "(null)");
  EXPECT_EQ(last_error(), "Invalid input: sdk-vorn client handle cannot be null");
  // Neither the bad evidence argument nor the null handle sent a request.
  EXPECT_EQ(platform.requests_to(routes::evidence).size(), 0u);
  EXPECT_EQ(platform.requests_to(routes::whoami).size(), 0u);
  // A success clears the last error that the previous failure left behind.
  EXPECT_NE(take(mervok_sdk_whoami(client)), "(null)");
  EXPECT_EQ(last_error(), "");

  // A NUL byte in an error body comes back as a space, at full length.
  platform.set_response(routes::whoami, Response::json(std::string("a\0b", 3), 500));
  EXPECT_EQ(take(mervok_sdk_whoami(client)), "(null)");
  char* text = mervok_sdk_last_error_message();
  EXPECT_EQ(std::string(text), "Server error: HTTP 500: a b");
  mervok_sdk_string_free(text);
}

TEST_F(PlatformCalls, ConcurrentThreadsShareOneHandle) {
  platform.set_response("/v1/sdk/none", Response::json("missing", 404));
  constexpr int kThreads = 8;
  constexpr int kCalls = 500;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string answer;
        // (i + t) % 4 starts each thread on a different call; 500 is divisible by 4, so each
        // thread makes 125 calls of each kind.
        switch ((i + t) % 4) {
          case 0: answer = take(mervok_sdk_bootstrap(client)); break;
          case 1: answer = take(mervok_sdk_whoami(client)); break;
          case 2: answer = take(mervok_sdk_policy_resolve(client, kPolicyRequest)); break;
          default:
            // An empty evidence argument fails to parse, so each of these calls must fail and
            // leave its own error; continue skips the success check below.
            answer = take(mervok_sdk_evidence(client, "{}"));
            if (answer != "(null)" || last_error().find("missing field `event_type`") == std::string::npos) ++failures;
            continue;
        }
        // The other calls must succeed with an empty last error even while other threads are
        // failing evidence calls at the same moment.
        if (answer == "(null)" || !last_error().empty()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Only three calls in four reach the platform: 8 × 500 × 3 / 4 = 3000 requests.
  EXPECT_EQ(platform.request_count(), static_cast<std::size_t>(kThreads * kCalls * 3 / 4));
  // Connections were kept alive and reused, at most one per thread.
  EXPECT_LE(platform.connections().size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
