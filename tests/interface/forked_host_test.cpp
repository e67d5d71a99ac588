// Hosts that fork: a client made before fork() serves both processes, each on
// connections of its own, also when other threads of the parent were inside
// calls at the fork. The fake platform answers each request from its own
// content, so that an answer read by the wrong process shows, and the tests
// wait for the requests they hold, never for time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_platform.h"
#include "fakes/json_document.h"
#include "fakes/platform_defaults.h"
#include "fakes/sanitizers.h"
#include "forked_child.h"
#include "host_text.h"
#include "mervok_sdk.h"

namespace {

using namespace mervok::test;

// What the platform saw of a request: its purpose, or "" when it named none.
std::string purpose_of(const RecordedRequest& request) {
  const std::optional<JsonDocument> body = JsonDocument::parse(request.body);
  return body ? body->string("purpose").value_or("") : "";
}

// A key-access plan whose request summary names the request's operation,
// profile and purpose.
Response plan_naming(const RecordedRequest& request) {
  const std::string plan = platform_defaults::answer_for(request.path(), request.body);
  return Response::json(json_changed(plan, {{"request_summary.purpose", json_quoted(purpose_of(request))}}));
}

std::string plan_request(std::string_view operation, std::string_view profile, const std::string& purpose) {
  return std::string(R"({"operation":")") + std::string(operation) +
         R"(","workload":{"application":"app"},"resource":{"kind":"doc"},"artifact_profile":")" + std::string(profile) +
         R"(","key_reference":"k1","purpose":")" + purpose + R"("})";
}

// "operation profile purpose" as the answer's request summary names them, or the call's error.
std::string summary_of(char* answer) {
  if (answer == nullptr) return last_error();
  const std::optional<JsonDocument> document = JsonDocument::parse(take(answer));
  if (!document) return "(not JSON)";
  const auto field = [&](const char* name) {
    return document->string(std::string("request_summary.") + name).value_or("(none)");
  };
  return field("operation") + " " + field("artifact_profile") + " " + field("purpose");
}

// The connections that carried the requests whose purpose starts so.
std::set<std::uint64_t> connections_of(const std::vector<RecordedRequest>& requests, std::string_view prefix) {
  std::set<std::uint64_t> ids;
  for (const RecordedRequest& request : requests) {
    if (purpose_of(request).starts_with(prefix)) ids.insert(request.connection_id);
  }
  return ids;
}

bool disjoint(const std::set<std::uint64_t>& a, const std::set<std::uint64_t>& b) {
  return std::none_of(a.begin(), a.end(), [&](std::uint64_t id) { return b.contains(id); });
}

// Parent and child each ask the one client for plans of their own, at the
// same time, after a fork that left a warm connection in its pool: each gets
// exactly its own answers, on connections the other never used.
TEST(ForkedHost, EachProcessGetsItsOwnAnswersOnItsOwnConnections) {
  if (!kForksBesideAllocatingThreadsWork) GTEST_SKIP() << kForksBesideThreadsHang;
  FakePlatform platform;
  platform.set_responder(routes::key_access_plan, plan_naming);
  mervok_sdk_client* client = mervok_sdk_client_new((R"({"base_url":")" + platform.base_url() + R"("})").c_str());
  ASSERT_NE(client, nullptr) << last_error();
  ASSERT_EQ(summary_of(mervok_sdk_key_access_plan(client, plan_request("wrap", "envelope", "parent-warm").c_str())),
            "wrap envelope parent-warm");
  constexpr int kForks = 16;
  constexpr int kCalls = 5;
  for (int fork = 0; fork < kForks && !HasFailure(); ++fork) {
    const std::string round = std::to_string(fork) + "-";
    ForkedChild child([&] {
      std::string lines;
      for (int i = 0; i < kCalls; ++i) {
        const std::string purpose = "child-" + round + std::to_string(i);
        lines += summary_of(mervok_sdk_key_access_plan(client, plan_request("unwrap", "tdf", purpose).c_str())) + "\n";
      }
      return lines;
    });
    std::string expected_from_child;
    for (int i = 0; i < kCalls; ++i) {
      const std::string purpose = "parent-" + round + std::to_string(i);
      EXPECT_EQ(summary_of(mervok_sdk_key_access_plan(client, plan_request("wrap", "envelope", purpose).c_str())),
                "wrap envelope " + purpose);
      expected_from_child += "unwrap tdf child-" + round + std::to_string(i) + "\n";
    }
    EXPECT_EQ(child.report(), expected_from_child) << "fork " << fork;
  }
  const std::vector<RecordedRequest> requests = platform.requests();
  EXPECT_EQ(requests.size(), 1u + 2u * kForks * kCalls);
  EXPECT_TRUE(disjoint(connections_of(requests, "parent-"), connections_of(requests, "child-")));
  mervok_sdk_client_free(client);
}

// Holds the answers to the requests it is given until released, and tells
// the test when they have arrived.
class AnswerGate {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  void wait_for_arrivals(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= count; });
  }
  void release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool released_ = false;
};

// Releases the gate when the test ends, even early, so that the fake's
// connection threads can finish.
struct OpenOnExit {
  std::shared_ptr<AnswerGate> gate;
  ~OpenOnExit() { gate->release(); }
};

constexpr const char* kKeyB64 = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
constexpr const char* kManagedKey = "k1";

// A client whose key commands "quick" and "held" give the same key, the
// held one only once the test lets it (see the fixture's "held" mode); the
// platform releases the managed key by reference and lets inline keys be
// provided locally.
mervok_sdk_client* client_with_key_commands(FakePlatform& platform, const std::string& fifo) {
  platform.set_responder(routes::key_access_plan, [](const RecordedRequest& request) {
    const std::string plan = platform_defaults::answer_for(request.path(), request.body);
    const std::optional<JsonDocument> body = JsonDocument::parse(request.body);
    if (!body || body->string("key_reference") != kManagedKey) return Response::json(plan);
    return Response::json(json_changed(plan, {{"execution.key_transport.mode", R"("wrapped_key_reference")"}}));
  });
  const std::string options =
      R"({"base_url":")" + platform.base_url() +
      R"(","managed_symmetric_key_providers":[)"
      R"({"kind":"command","name":"held","command":")" MERVOK_KEY_PROVIDER_FIXTURE R"(","args":["held",")" +
      fifo +
      R"("]},)"
      R"({"kind":"command","name":"quick","command":")" MERVOK_KEY_PROVIDER_FIXTURE R"(","args":["valid"]}]})";
  return mervok_sdk_client_new(options.c_str());
}

std::string request_member(const std::string& purpose) {
  return R"("request":{"workload":{"application":"app"},"resource":{"kind":"doc"},)"
         R"("preferred_artifact_profile":"envelope","purpose":")" +
         purpose + R"(","labels":[],"attributes":{}})";
}

std::string managed_key(const char* provider) {
  return std::string(R"({"kind":"managed_reference","key_reference":")") + kManagedKey + R"(","provider_name":")" +
         provider + R"("})";
}

// Protects the plaintext and opens the artifact again: "ok", or what failed.
std::string protect_and_open(const mervok_sdk_client* client, const std::string& key_source, const std::string& purpose,
                             const std::string& opening_key_source) {
  const std::string plaintext = random_bytes(3000);
  const std::string sealed = take(mervok_sdk_protect_bytes_with_envelope(
      client, protect_json(key_source, encoded(plaintext), request_member(purpose)).c_str()));
  if (sealed == "(null)") return "protect " + purpose + ": " + last_error();
  const std::string access = R"({"key_source":)" + opening_key_source + R"(,"artifact_bytes_b64":")" +
                             member(sealed, "artifact_bytes_b64") + "\"}";
  const std::string opened = take(mervok_sdk_access_bytes_with_envelope(client, access.c_str()));
  if (opened == "(null)") return "open " + purpose + ": " + last_error();
  return decoded(member(opened, "plaintext_b64")) == plaintext ? "ok" : "open " + purpose + ": other bytes";
}

std::string policy_call(const mervok_sdk_client* client, const std::string& purpose) {
  const std::string request =
      R"({"operation":"protect","workload":{"application":"app"},"resource":{"kind":"doc"},"purpose":")" + purpose +
      R"("})";
  const std::string answer = take(mervok_sdk_policy_resolve(client, request.c_str()));
  return answer == "(null)" ? "policy " + purpose + ": " + last_error() : "ok";
}

// A fork while three threads are inside calls: one waits for a platform
// answer, one for the protection plan of a protect, one for a key command.
// The child calls the same client at once (a platform call, protects with an
// inline and a command-provided key, each opened again) and succeeds, on
// connections of its own; then the parent's calls complete.
TEST(ForkedHost, ChildOfThreadsInsideCallsCallsAtOnce) {
  if (!kForksBesideAllocatingThreadsWork) GTEST_SKIP() << kForksBesideThreadsHang;
  const std::string fifo = testing::TempDir() + "mervok_held_key_" + std::to_string(::getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FakePlatform platform;
  auto gate = std::make_shared<AnswerGate>();
  const OpenOnExit open_on_exit{gate};
  const auto holding = [gate](std::string_view held_purpose) {
    return [gate, held_purpose](const RecordedRequest& request) {
      if (purpose_of(request) == held_purpose) gate->hold();
      return Response::json(platform_defaults::answer_for(request.path(), request.body));
    };
  };
  platform.set_responder(routes::policy_resolve, holding("held-call"));
  platform.set_responder(routes::protection_plan, holding("held-protect"));
  mervok_sdk_client* client = client_with_key_commands(platform, fifo);
  ASSERT_NE(client, nullptr) << last_error();
  const std::string inline_source = inline_key(kKeyB64);

  std::string call_outcome, protect_outcome, provider_outcome;
  std::vector<std::thread> threads;
  threads.emplace_back([&] { call_outcome = policy_call(client, "held-call"); });
  threads.emplace_back(
      [&] { protect_outcome = protect_and_open(client, inline_source, "held-protect", inline_source); });
  // Both commands give the same key; the held one waits only once.
  threads.emplace_back(
      [&] { provider_outcome = protect_and_open(client, managed_key("held"), "held-key", managed_key("quick")); });
  gate->wait_for_arrivals(2);
  // Returns once the key command has read its request and waits on the FIFO.
  const int key_release = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(key_release, 0);
  const std::vector<RecordedRequest> before = platform.requests();

  const std::string report = in_forked_child([&] {
    ::close(key_release);  // the parent's key command waits for the end of it
    return policy_call(client, "child-call") + " " +
           protect_and_open(client, inline_source, "child-protect", inline_source) + " " +
           protect_and_open(client, managed_key("quick"), "child-key", managed_key("quick"));
  });
  EXPECT_EQ(report, "ok ok ok");
  const std::vector<RecordedRequest> after = platform.requests();

  gate->release();
  ::close(key_release);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(call_outcome, "ok");
  EXPECT_EQ(protect_outcome, "ok");
  EXPECT_EQ(provider_outcome, "ok");

  // Whatever arrived while the child ran is the child's.
  ASSERT_GT(after.size(), before.size());
  std::set<std::uint64_t> parent_connections, child_connections;
  for (const RecordedRequest& request : before) parent_connections.insert(request.connection_id);
  for (std::size_t i = before.size(); i < after.size(); ++i) child_connections.insert(after[i].connection_id);
  EXPECT_TRUE(disjoint(parent_connections, child_connections));
  mervok_sdk_client_free(client);
  ::unlink(fifo.c_str());
}

// Forks at any moment of calls on other threads: every child calls the
// client it inherited at once, and every call of the parent completes. The
// locks of the client's connection pool and of the process's shared TLS and
// name caches are taken around each fork, so no child finds one held, and no
// fork splits the start of a key command, whose pipes would then not end.
TEST(ForkedHost, ForksAmidCallsOfOtherThreads) {
  if (!kForksBesideAllocatingThreadsWork) GTEST_SKIP() << kForksBesideThreadsHang;
  FakePlatform platform;
  mervok_sdk_client* client = client_with_key_commands(platform, "");
  ASSERT_NE(client, nullptr) << last_error();
  std::atomic<bool> forking{true};
  std::atomic<int> calls{0};
  std::atomic<int> stopped{0};
  const std::string quick_key = managed_key("quick");
  const std::vector<std::function<std::string()>> callers{
      [&] { return policy_call(client, "parent"); },
      [&] {
        const std::string answer = take(mervok_sdk_whoami(client));
        return answer == "(null)" ? "whoami: " + last_error() : "ok";
      },
      [&] { return protect_and_open(client, quick_key, "parent-key", quick_key); },
      [&] { return policy_call(client, "parent"); },
  };
  std::vector<std::string> failures(callers.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < callers.size(); ++t) {
    threads.emplace_back([&, t] {
      while (forking.load() && failures[t].empty()) {
        if (std::string outcome = callers[t](); outcome != "ok") failures[t] = std::move(outcome);
        calls.fetch_add(1);
      }
      stopped.fetch_add(1);
    });
  }
  constexpr int kForks = 64;
  for (int fork = 0; fork < kForks && !HasFailure(); ++fork) {
    // Some calls between forks, so that each fork meets calls under way.
    for (const int next = calls.load() + 4; calls.load() < next && stopped.load() == 0;) std::this_thread::yield();
    EXPECT_EQ(in_forked_child([&] {
                const std::string answer = take(mervok_sdk_whoami(client));
                return (answer == "(null)" ? last_error() : "ok") + " " + policy_call(client, "child");
              }),
              "ok ok")
        << "fork " << fork;
  }
  forking = false;
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
  mervok_sdk_client_free(client);
}

// A client with two key commands and a long key reference for both: "waiting"
// reads its request only once the test lets it and leaves a copy of it in a
// file (the fixture's "held-before-input" mode); "quick" gives the same key at
// once. The platform asks for every key by reference.
mervok_sdk_client* client_with_waiting_key_command(FakePlatform& platform, const std::string& fifo,
                                                   const std::string& copy) {
  platform.set_responder(routes::key_access_plan, [](const RecordedRequest& request) {
    const std::string plan = platform_defaults::answer_for(request.path(), request.body);
    return Response::json(json_changed(plan, {{"execution.key_transport.mode", R"("wrapped_key_reference")"}}));
  });
  const std::string options = R"({"base_url":")" + platform.base_url() +
                              R"(","managed_symmetric_key_providers":[)"
                              R"({"kind":"command","name":"waiting","command":")" MERVOK_KEY_PROVIDER_FIXTURE
                              R"(","args":["held-before-input",")" +
                              fifo + R"(",")" + copy +
                              R"("]},)"
                              R"({"kind":"command","name":"quick","command":")" MERVOK_KEY_PROVIDER_FIXTURE
                              R"(","args":["valid"]}]})";
  return mervok_sdk_client_new(options.c_str());
}

std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A key request larger than a pipe holds at first (a long key reference), and
// one beyond the largest pipe an unprivileged process may have, each while
// the host forks a child that does not exec and lives on: the command gets
// the end of its request, exactly, and the key call completes while that
// child still lives. The command reads nothing until the child is forked; the
// child ends only after the call, or after a deadline that turns a call
// waiting for it into a failure.
TEST(ForkedHost, LargeKeyRequestsDoNotWaitForAForkedChild) {
  if (!kForksBesideAllocatingThreadsWork) GTEST_SKIP() << kForksBesideThreadsHang;
  const std::string base = testing::TempDir() + "mervok_large_key_request_" + std::to_string(::getpid());
  const std::string fifo = base + ".fifo";
  const std::string copy = base + ".copy";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FakePlatform platform;
  mervok_sdk_client* client = client_with_waiting_key_command(platform, fifo, copy);
  ASSERT_NE(client, nullptr) << last_error();

  for (const std::size_t size : {std::size_t{200} << 10, std::size_t{2} << 20}) {
    SCOPED_TRACE("key reference of " + std::to_string(size) + " bytes");
    const std::string reference = "k-" + std::string(size, 'r');
    const auto source = [&](const char* provider) {
      return R"({"kind":"managed_reference","key_reference":")" + reference + R"(","provider_name":")" + provider +
             R"("})";
    };
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    std::packaged_task<std::string()> call(
        [&] { return protect_and_open(client, source("waiting"), "large", source("quick")); });
    std::future<std::string> outcome = call.get_future();
    std::thread caller(std::move(call));
    // Returns once the command has started and waits on the FIFO, its request unread.
    const int release = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(release, 0);
    ForkedChild child([&] {
      ::close(release);  // the command waits for the end of it
      ::close(hold[1]);
      char byte = 0;
      return ::read(hold[0], &byte, 1) == 0 ? std::string("released") : std::string("read failed");
    });
    ::close(hold[0]);
    ::close(release);
    const bool completed = outcome.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ::close(hold[1]);  // the child ends, and with it anything it held open
    EXPECT_TRUE(completed) << "the key call waited for the forked child";
    EXPECT_EQ(child.report(), "released");
    caller.join();
    EXPECT_EQ(outcome.get(), "ok");
    EXPECT_EQ(file_text(copy), R"({"provider_name":"waiting","key_reference":")" + reference +
                                   R"(","requested_provider_name":"waiting"})");
  }
  mervok_sdk_client_free(client);
  ::unlink(fifo.c_str());
  ::unlink(copy.c_str());
}

}  // namespace
