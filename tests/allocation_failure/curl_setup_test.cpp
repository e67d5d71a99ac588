// Setting up curl for a call under failing allocations: the n-th allocation of
// curl's outside a transfer fails, for every n that the set-up reaches. Such a
// call fails as out of memory, sends nothing, never goes through the proxy the
// environment names, and leaves the client fit for its next call. curl's
// allocator can only be replaced before its first use, so this is a program
// of its own.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "fakes/fake_platform.h"
#include "host_text.h"
#include "mervok_sdk.h"

namespace {

using mervok::test::FakePlatform;
using mervok::test::last_error;
using mervok::test::take;

constexpr std::string_view kOutOfMemory = "Connection error: out of memory while handling the call";
constexpr const char* kPolicyRequest =
    R"({"operation":"protect","workload":{"application":"app"},"resource":{"kind":"doc"}})";

// Counts curl's allocations while armed and fails the one the test chose.
// A transfer is left alone: its failures are curl's to report, and only the
// options set before it decide where it goes.
struct Injection {
  long left = -1;  // allocations before the failing one; -1: none fails
  bool fired = false;
  bool in_transfer = false;

  void fail_after(long allocations) {
    left = allocations;
    fired = false;
  }
  // Whether the chosen allocation was reached; disarms.
  bool disarm() {
    left = -1;
    return fired;
  }
  bool allocation_fails() {
    if (left < 0 || in_transfer) return false;
    if (left-- > 0) return false;
    fired = true;
    return true;
  }
} injection;

void* failing_malloc(std::size_t n) { return injection.allocation_fails() ? nullptr : std::malloc(n); }
void* failing_calloc(std::size_t count, std::size_t n) {
  return injection.allocation_fails() ? nullptr : std::calloc(count, n);
}
void* failing_realloc(void* p, std::size_t n) { return injection.allocation_fails() ? nullptr : std::realloc(p, n); }
char* failing_strdup(const char* text) { return injection.allocation_fails() ? nullptr : strdup(text); }
void plain_free(void* p) { std::free(p); }

}  // namespace

// Stand in for libcurl's own, which the library reaches through this
// program's symbols, so that the transfer itself, from the handle's joining
// its multi handle to its leaving it, runs with memory.
extern "C" __attribute__((visibility("default"))) CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  using Add = CURLMcode (*)(CURLM*, CURL*);
  static const auto add = reinterpret_cast<Add>(dlsym(RTLD_NEXT, "curl_multi_add_handle"));
  injection.in_transfer = true;
  return add(multi, easy);
}

extern "C" __attribute__((visibility("default"))) CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  using Remove = CURLMcode (*)(CURLM*, CURL*);
  static const auto remove = reinterpret_cast<Remove>(dlsym(RTLD_NEXT, "curl_multi_remove_handle"));
  const CURLMcode code = remove(multi, easy);
  injection.in_transfer = false;
  return code;
}

namespace {

// "ok", or the last error of a call that failed.
std::string outcome(char* answer) {
  if (answer == nullptr) return last_error();
  take(answer);
  return "ok";
}

// The platform, and a proxy that every scheme's variable names: the proxy
// must never see a request.
class CurlSetUp : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
      setenv(name, proxy_.base_url().c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
  }

  mervok_sdk_client* new_client() const {
    const std::string options = R"({"base_url":")" + platform_.base_url() + "\"}";
    return mervok_sdk_client_new(options.c_str());
  }

  // Fails the n-th allocation of `call` for n = 0, 1, ... until the call's
  // set-up no longer reaches it; returns how many allocations the set-up made.
  long fail_each_allocation(const std::function<void(mervok_sdk_client*)>& before,
                            const std::function<char*(mervok_sdk_client*)>& call) {
    long n = 0;
    for (;; ++n) {
      mervok_sdk_client* client = new_client();
      if (client == nullptr) {
        ADD_FAILURE() << "no client: " << last_error();
        return n;
      }
      before(client);
      const std::size_t sent = platform_.request_count();
      injection.fail_after(n);
      const std::string failed = outcome(call(client));
      const bool fired = injection.disarm();
      if (!fired) {
        EXPECT_EQ(failed, "ok") << "the call with memory enough";
        mervok_sdk_client_free(client);
        break;
      }
      EXPECT_EQ(failed, kOutOfMemory) << "allocation " << n;
      EXPECT_EQ(platform_.request_count(), sent) << "allocation " << n << ": a handle whose set-up failed was used";
      // With memory again, the same client's next call goes straight to the platform.
      EXPECT_EQ(outcome(call(client)), "ok") << "after allocation " << n;
      EXPECT_EQ(platform_.request_count(), sent + 1) << "after allocation " << n;
      EXPECT_EQ(proxy_.request_count(), 0u) << "allocation " << n;
      mervok_sdk_client_free(client);
    }
    EXPECT_EQ(proxy_.request_count(), 0u);
    return n;
  }

  FakePlatform platform_;
  FakePlatform proxy_;
};

// Runs first: the share of TLS sessions and names is set up once per process,
// by the first client that gets it whole.
TEST_F(CurlSetUp, ProcessShareFailsTheClientsCreationUntilItIsWhole) {
  long n = 0;
  for (;; ++n) {
    injection.fail_after(n);
    mervok_sdk_client* client = new_client();
    const bool fired = injection.disarm();
    if (!fired) {
      ASSERT_NE(client, nullptr) << last_error();
      EXPECT_EQ(outcome(mervok_sdk_whoami(client)), "ok");
      mervok_sdk_client_free(client);
      break;
    }
    EXPECT_EQ(client, nullptr) << "allocation " << n;
    EXPECT_EQ(last_error(), kOutOfMemory) << "allocation " << n;
    mervok_sdk_client_free(client);  // a failed creation gives none
  }
  EXPECT_GT(n, 0) << "the share was set up before this test";
  EXPECT_EQ(proxy_.request_count(), 0u);
}

TEST_F(CurlSetUp, FreshHandle) {
  const long allocations = fail_each_allocation([](mervok_sdk_client*) {}, mervok_sdk_whoami);
  EXPECT_GT(allocations, 10);  // the handle itself, its texts and the header list
}

// A kept handle takes the new URL, method, body and, as they differ from the
// last request's, the headers.
TEST_F(CurlSetUp, KeptHandleWithOtherHeaders) {
  const long allocations =
      fail_each_allocation([](mervok_sdk_client* client) { ASSERT_EQ(outcome(mervok_sdk_whoami(client)), "ok"); },
                           [](mervok_sdk_client* client) { return mervok_sdk_policy_resolve(client, kPolicyRequest); });
  EXPECT_GT(allocations, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (curl_global_init_mem(CURL_GLOBAL_DEFAULT, failing_malloc, plain_free, failing_realloc, failing_strdup,
                           failing_calloc) != CURLE_OK) {
    std::fprintf(stderr, "curl could not be set up\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  curl_global_cleanup();
  return result;
}
