// A host that uses OpenSSL itself finds its thread's error queue as it left
// it after every call into the library: nothing of ours added, nothing of its
// own taken away.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "host_text.h"
#include "mervok_sdk.h"

namespace {

using mervok::test::FakePlatform;
using mervok::test::take;

// Compares library, reason, text data and file of an entry; line and function are not read.
struct QueuedError {
  int lib = 0;
  int reason = 0;
  std::string data;
  std::string file;
  bool operator==(const QueuedError&) const = default;
};

// Pops entries oldest first until the code is 0, which leaves the queue empty; data counts only
// when flagged as a string, otherwise it is "".
std::vector<QueuedError> drain_queue() {
  std::vector<QueuedError> found;
  const char* data = nullptr;
  const char* file = nullptr;
  int flags = 0;
  while (const unsigned long code = ERR_get_error_all(&file, nullptr, nullptr, &data, &flags)) {
    found.push_back({ERR_GET_LIB(code), ERR_GET_REASON(code), (flags & ERR_TXT_STRING) ? data : "", file ? file : ""});
  }
  return found;
}

std::string options_for(const std::string& base_url) { return R"({"base_url":")" + base_url + R"("})"; }

constexpr const char* kProtect =
    R"({"key_source":{"kind":"inline","key_b64":"QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE="},)"
    R"("plaintext_b64":"aGVsbG8=","request":{"workload":{"application":"app"},"resource":{"kind":"doc"},)"
    R"("preferred_artifact_profile":"tdf","purpose":"archive","labels":[],"attributes":{}}})";

TEST(OpenSslErrorQueue, EveryCallLeavesTheHostsQueueAsItFoundIt) {
  FakePlatform plain;
  FakePlatform secure{mervok::test::Tls{}};  // its authority is not trusted: the handshake fails
  mervok_sdk_client* plain_client = nullptr;
  mervok_sdk_client* secure_client = nullptr;
  // Entries run in this order: the lambdas capture the client pointers by reference, so the calls
  // use clients made by earlier entries, and the free comes last.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"client_new", [&] { plain_client = mervok_sdk_client_new(options_for(plain.base_url()).c_str()); }},
      {"secure client_new", [&] { secure_client = mervok_sdk_client_new(options_for(secure.base_url()).c_str()); }},
      {"failed https call", [&] { EXPECT_EQ(take(mervok_sdk_whoami(secure_client)), "(null)"); }},
      {"http call", [&] { EXPECT_NE(take(mervok_sdk_whoami(plain_client)), "(null)"); }},
      {"envelope protect",
       [&] { EXPECT_NE(take(mervok_sdk_protect_bytes_with_envelope(plain_client, kProtect)), "(null)"); }},
      {"client_free",
       [&] {
         mervok_sdk_client_free(secure_client);
         mervok_sdk_client_free(plain_client);
       }},
  };
  // `ERR_raise_data` records the raising file, which is this one, so `__FILE__` is what the
  // drained entry shows.
  const QueuedError host_error{ERR_LIB_USER, 42, "the host's own", __FILE__};
  // The first pass checks that the library adds nothing to an empty queue; the second checks that
  // one host entry, raised before each call, is still the only entry after it.
  for (const bool host_has_errors : {false, true}) {
    for (const auto& [name, call] : calls) {
      if (host_has_errors) ERR_raise_data(host_error.lib, host_error.reason, "%s", host_error.data.c_str());
      call();
      const std::vector<QueuedError> expected =
          host_has_errors ? std::vector<QueuedError>{host_error} : std::vector<QueuedError>{};
      // Draining after each call empties the queue, so every call is judged on its own.
      EXPECT_EQ(drain_queue(), expected) << name << (host_has_errors ? " after a host error" : "");
    }
  }
}

}  // namespace
