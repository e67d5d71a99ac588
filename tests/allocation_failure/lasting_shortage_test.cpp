// A shortage of memory that lasts: for n = 1, 2, ..., a fresh client's first
// HTTPS call runs on a new thread whose every allocation from its n-th on
// fails, and then the same client calls again on another new thread, with
// memory. Once memory is back every call works, on new threads and on the
// main thread, and so do a protect (which draws a nonce) and the opening of
// what it made: a shortage that fell inside OpenSSL's random generators
// leaves nothing that keeps the process's TLS connections refused.
// OpenSSL reseeds its primary generator at every 256th draw from it, on
// whichever thread draws then; here it reseeds at every draw, so that the
// shortage meets a reseed at each draw a call makes, not only where the count
// happens to fall. This program takes the place of the C allocator's entry
// points for the whole process, so it cannot run under the sanitizers; it
// trusts the fake platform's test authority as the library's roots.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "failing_allocator.h"
#include "fakes/document_growth.h"
#include "fakes/fake_platform.h"
#include "host_text.h"
#include "mervok_sdk.h"

namespace {

using namespace mervok::test;

const std::string kKey = inline_key("ERERERERERERERERERERERERERERERERERERERERERE=");

mervok_sdk_client* new_client(const FakePlatform& platform) {
  // A time limit, as libcurl 7.88 can wait for ever on a read that OpenSSL failed for want of memory.
  const std::string options = R"({"base_url":")" + platform.base_url() + R"(","timeout_secs":5})";
  mervok_sdk_client* client = mervok_sdk_client_new(options.c_str());
  EXPECT_NE(client, nullptr) << last_error();
  return client;
}

std::string on_a_new_thread(const std::function<std::string()>& work) {
  std::string result;
  std::thread([&] { result = work(); }).join();
  return result;
}

// A whoami, or the error it failed with.
std::string whoami(const mervok_sdk_client* client) {
  const std::string answer = take(mervok_sdk_whoami(client));
  return answer == "(null)" ? "failed: " + last_error() : answer;
}

// Every point, as where a call draws from the primary generator depends on
// the build; or every n-th with MERVOK_TEST_SHORTAGE_STRIDE=n.
long next_point(long point) {
  static const long stride = [] {
    const char* chosen = std::getenv("MERVOK_TEST_SHORTAGE_STRIDE");
    return chosen != nullptr ? std::max(1L, std::atol(chosen)) : 1L;
  }();
  return point + stride;
}

struct LastingShortage : ::testing::Test {
  static void SetUpTestSuite() {
    // The process's one-time set-up is made with memory first.
    const FakePlatform plain;
    mervok_sdk_client* client = new_client(plain);
    ASSERT_NE(client, nullptr);
    whoami_ = whoami(client);
    mervok_sdk_client_free(client);
    unsigned int every_draw = 1;
    const OSSL_PARAM reseed[] = {OSSL_PARAM_construct_uint(OSSL_DRBG_PARAM_RESEED_REQUESTS, &every_draw),
                                 OSSL_PARAM_construct_end()};
    ASSERT_EQ(EVP_RAND_CTX_set_params(RAND_get0_primary(nullptr), reseed), 1);
  }

  static inline std::string whoami_;
  FakePlatform platform_{Tls{}};
};

TEST_F(LastingShortage, CallsWorkOnceMemoryIsBack) {
  ASSERT_FALSE(whoami_.starts_with("failed")) << whoami_;
  long reached = 0;
  for (long point = 1;; point = next_point(point)) {
    mervok_sdk_client* client = new_client(platform_);
    ASSERT_NE(client, nullptr);
    bool fired = false;
    const std::string armed = on_a_new_thread([&] {
      fail_after(point - 1, Failing::FromThereOn);
      char* answer = mervok_sdk_whoami(client);
      fired = disarm();
      return take(answer);
    });
    if (!fired) {
      EXPECT_EQ(armed, whoami_) << "with memory enough";
      mervok_sdk_client_free(client);
      break;
    }
    reached = point;
    const std::string after = on_a_new_thread([&] { return whoami(client); });
    mervok_sdk_client_free(client);
    platform_.clear();
    // One point that leaves the process broken is enough: every later one would repeat it.
    ASSERT_EQ(after, whoami_) << "the next call after a shortage from allocation " << point;
  }
  RecordProperty("allocations", static_cast<int>(reached));
  std::printf("a first HTTPS call reached its allocation %ld\n", reached);

  // Memory is back for good: new clients, on new threads and on this one.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "on a new thread" : "on the main thread");
    const auto run = [&](const std::function<std::string()>& work) {
      return round == 0 ? on_a_new_thread(work) : work();
    };
    mervok_sdk_client* client = new_client(platform_);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(run([&] { return whoami(client); }), whoami_);
    EXPECT_EQ(run([&] { return protect_and_open(client, kKey, DocumentGrowth{}.request_member()); }), "ok");
    mervok_sdk_client_free(client);
  }
  EXPECT_EQ(RAND_status(), 1);
}

}  // namespace
