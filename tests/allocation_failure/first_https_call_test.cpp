// A fresh client's first HTTPS call under failing allocations: the n-th
// allocation that the calling thread makes during the call fails, for every
// n that the call reaches, both on a server's first connection (a full
// handshake) and on a connection that resumes a TLS session the process
// holds. The call succeeds or fails as a connection error, the client's next
// call goes through, and the process's TLS session cache stays whole for
// every later call: no block is given back twice, and sessions are resumed.
// This program takes the place of the C allocator's entry points and of mmap
// for the whole process, so it cannot run under the sanitizers; it trusts
// the fake platform's test authority as the library's roots.
#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "failing_allocator.h"
#include "fakes/fake_platform.h"
#include "host_text.h"
#include "mervok_sdk.h"

extern "C" void __libc_free(void*);  // NOLINT: glibc's own entry point

namespace {

// Small blocks given back are marked and held a while before the C allocator
// has them again, so that a block given back twice is seen (and counted)
// rather than freed again or handed to someone else meanwhile.
class Quarantine {
 public:
  void give_back(void* block) {
    if (block == nullptr) return;
    if (malloc_usable_size(block) > kLargest) return __libc_free(block);
    void* oldest = nullptr;
    {
      const std::lock_guard lock(mutex_);
      if (std::memcmp(block, kMark.data(), kMark.size()) == 0) {
        given_back_twice_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      std::memcpy(block, kMark.data(), kMark.size());
      oldest = std::exchange(held_[next_], block);
      next_ = (next_ + 1) % held_.size();
      if (oldest != nullptr) std::memset(oldest, 0, kMark.size());
    }
    __libc_free(oldest);
  }
  long given_back_twice() const { return given_back_twice_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kLargest = 256;
  static constexpr std::array<unsigned char, 16> kMark{0xde, 0xad, 'g', 'i', 'v', 'e', 'n', ' ',
                                                       'b',  'a',  'c', 'k', 0x5a, 0xa5, 0x0f, 0xf0};
  std::mutex mutex_;
  std::array<void*, std::size_t{1} << 16> held_{};
  std::size_t next_ = 0;
  std::atomic<long> given_back_twice_{0};
};
constinit Quarantine quarantine;

}  // namespace

// Exported, as the allocator's other entry points are.
extern "C" __attribute__((visibility("default"))) void free(void* p) { quarantine.give_back(p); }

namespace {

using namespace mervok::test;

constexpr std::string_view kConnectionError = "Connection error: ";

// libcurl 7.88 can take a handshake step or a read that OpenSSL failed for
// want of memory for one to try again, and then waits for input that never
// comes: the time limit ends such a call, as it would in a host that sets one.
constexpr std::string_view kTimedOut = "Connection error: Timeout was reached";

mervok_sdk_client* new_client(const FakePlatform& platform) {
  const std::string options = R"({"base_url":")" + platform.base_url() + R"(","timeout_secs":5})";
  mervok_sdk_client* client = mervok_sdk_client_new(options.c_str());
  EXPECT_NE(client, nullptr) << last_error();
  return client;
}

// One whoami of a client of its own, with memory enough.
std::string whoami_of_a_new_client(const FakePlatform& platform) {
  mervok_sdk_client* client = new_client(platform);
  if (client == nullptr) return "(no client)";
  const std::string answer = take(mervok_sdk_whoami(client));
  mervok_sdk_client_free(client);
  return answer;
}

struct FirstHttpsCall : ::testing::Test {
  // Runs a fresh client's first whoami on a new thread with the thread's n-th
  // allocation failing, for n = 0, 1, ... until the call no longer reaches
  // it. `server` gives the platform of each round. After each round another
  // client calls the same platform, with memory, so that its TLS session is
  // stored where the armed call left the cache.
  void fail_each_allocation(const std::function<const FakePlatform&()>& server) {
    long twice = quarantine.given_back_twice();
    std::string timed_out;
    long n = 0;
    for (bool fired = true; fired && !HasFailure(); ++n) {
      const FakePlatform& platform = server();
      mervok_sdk_client* client = new_client(platform);
      if (client == nullptr) return;
      std::string answer;
      std::string error;
      std::thread([&] {
        fail_after(n);
        char* result = mervok_sdk_whoami(client);
        fired = disarm();
        answer = take(result);
        if (result == nullptr) error = last_error();
      }).join();
      if (answer == "(null)") {
        EXPECT_TRUE(error.starts_with(kConnectionError)) << "allocation " << n << ": " << error;
        if (error.starts_with(kTimedOut)) timed_out += " " + std::to_string(n);
        EXPECT_TRUE(fired) << "with memory enough: " << error;
        // With memory again, the same client's next call goes through.
        answer = take(mervok_sdk_whoami(client));
      }
      EXPECT_EQ(answer, whoami_) << "allocation " << n << ": " << last_error();
      mervok_sdk_client_free(client);
      EXPECT_EQ(whoami_of_a_new_client(platform), whoami_) << "after allocation " << n;
      const long seen = quarantine.given_back_twice();
      EXPECT_EQ(seen, twice) << "after allocation " << n << ": a block was given back twice";
      twice = seen;
    }
    RecordProperty("allocations", static_cast<int>(n - 1));
    if (!timed_out.empty()) {
      RecordProperty("timed_out", timed_out);
      std::printf("calls that ended at their time limit, by failed allocation:%s\n", timed_out.c_str());
    }
  }

  // What remains of the process's session cache serves the next client.
  void expect_resumed(const FakePlatform& platform) const {
    ASSERT_EQ(whoami_of_a_new_client(platform), whoami_);
    ASSERT_EQ(whoami_of_a_new_client(platform), whoami_);
    const auto connections = platform.connections();
    ASSERT_FALSE(connections.empty());
    EXPECT_TRUE(connections.back().session_reused);
  }

  const std::string whoami_ = whoami_of_a_new_client(FakePlatform{});
};

// What the session cache is for, with memory: one client's calls share one
// connection, and every other client's connection resumes a session.
TEST_F(FirstHttpsCall, ConnectionsAreKeptAndSessionsResumed) {
  const FakePlatform platform{Tls{}};
  mervok_sdk_client* client = new_client(platform);
  ASSERT_NE(client, nullptr);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(take(mervok_sdk_whoami(client)), whoami_) << "call " << i;
  mervok_sdk_client_free(client);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(whoami_of_a_new_client(platform), whoami_) << "client " << i;
  const auto connections = platform.connections();
  ASSERT_EQ(connections.size(), 11u);
  EXPECT_FALSE(connections.front().session_reused);
  for (std::size_t i = 1; i < connections.size(); ++i) EXPECT_TRUE(connections[i].session_reused) << "client " << i;
}

// Each round has a server of its own: no session to resume, a full handshake,
// and the session the server sends after it stored in the process's cache.
TEST_F(FirstHttpsCall, FullHandshake) {
  std::unique_ptr<FakePlatform> platform;
  fail_each_allocation([&]() -> const FakePlatform& {
    platform = std::make_unique<FakePlatform>(Tls{});
    return *platform;
  });
  expect_resumed(*platform);
}

// Each round's armed call resumes the session the process holds for the
// server (from the call before it) and replaces it with the one the server
// sends.
TEST_F(FirstHttpsCall, ResumedSession) {
  const FakePlatform platform{Tls{}};
  ASSERT_EQ(whoami_of_a_new_client(platform), whoami_);
  fail_each_allocation([&]() -> const FakePlatform& { return platform; });
  expect_resumed(platform);
}

}  // namespace
