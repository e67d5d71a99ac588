// A thread's first call under failing allocations: the n-th allocation that a
// new thread makes during one call fails, alone or with every later one, for
// every n that the call reaches. Such a call succeeds (and what it made opens
// to the exact bytes) or fails as out of memory; it never ends the process,
// even where the thread's own set-up (its last-error slot, its random
// generator) is what runs out. This program takes the place of the C allocator's entry points and
// of mmap for the whole process, so it cannot run under the sanitizers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "failing_allocator.h"
#include "fakes/document_growth.h"
#include "host_text.h"
#include "mervok_sdk.h"

namespace {

using namespace mervok::test;

constexpr std::string_view kOutOfMemory = "Connection error: out of memory while handling the call";
// curl's own text (and its detail), for an allocation that fails inside an HTTP exchange.
constexpr std::string_view kTransferOutOfMemory = "Connection error: Out of memory";
const std::string kKey = inline_key("ERERERERERERERERERERERERERERERERERERERERERE=");
const std::string kPlaintext = random_bytes(3000);
// The first key pair of RFC 8032's test vectors.
const std::string kSeed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
const std::string kPublicKey = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
constexpr const char* kPolicyRequest =
    R"({"operation":"protect","workload":{"application":"app"},"resource":{"kind":"doc"}})";

using Export = char* (*)(const mervok_sdk_client*, const char*);

struct FirstCallOfAThread : PlatformClientTest {
  // Runs `call` on a new thread with its n-th allocation failing, alone and
  // with every later one, for n = 0, 1, ... until the call no longer reaches
  // it, and hands each result to `check` on that thread, with memory again.
  // The last call, which had memory enough, must succeed unless `succeeds` is
  // false. How many allocations the call made is recorded with the test.
  void fail_each_allocation(const std::function<char*()>& call, const std::function<void(char*, long)>& check,
                            bool succeeds = true) {
    // The process's one-time set-up (OpenSSL's providers above all) is done
    // first, by a call checked like the rest: what is under test is a
    // thread's first call.
    check(call(), -1);
    long n = 0;
    for (bool fired = true; fired && !HasFailure(); ++n) {
      for (const Failing failing : {Failing::One, Failing::FromThereOn}) {
        std::thread([&] {
          fail_after(n, failing);
          char* result = call();
          fired = disarm();
          if (!fired) {
            EXPECT_EQ(result != nullptr, succeeds) << "with memory enough: " << last_error();
          }
          check(result, n);
        }).join();
        platform.clear();
      }
    }
    RecordProperty("allocations", static_cast<int>(n - 1));
  }

  // A failed call must have run out of memory; a success is handed on.
  static bool succeeded(char* result, long n) {
    if (result != nullptr) return true;
    const std::string error = last_error();
    EXPECT_TRUE(error == kOutOfMemory || error.starts_with(kTransferOutOfMemory))
        << "allocation " << n << ": " << error;
    return false;
  }

  std::string with_artifact(const std::string& artifact_b64) const {
    return R"({"key_source":)" + kKey + R"(,"artifact_bytes_b64":")" + artifact_b64 + "\"}";
  }
  // Opens the artifact of a protect's result and compares the plaintext.
  void expect_opens(Export access, char* sealed, long n) {
    const std::string artifact = member(take(sealed), "artifact_bytes_b64");
    const std::string opened = take(access(client, with_artifact(artifact).c_str()));
    EXPECT_EQ(decoded(member(opened, "plaintext_b64")), kPlaintext) << "allocation " << n << ": " << last_error();
  }

  void protect_and_open(Export protect, Export access, std::string_view profile, const DocumentGrowth& growth) {
    growth.apply(platform, "wrap", profile);
    const std::string request = protect_json(kKey, encoded(kPlaintext), growth.request_member());
    fail_each_allocation([&] { return protect(client, request.c_str()); },
                         [&](char* sealed, long n) {
                           if (succeeded(sealed, n)) expect_opens(access, sealed, n);
                         });
  }

  void open(Export protect, Export access) {
    const std::string sealed =
        take(protect(client, protect_json(kKey, encoded(kPlaintext), DocumentGrowth{}.request_member()).c_str()));
    const std::string request = with_artifact(member(sealed, "artifact_bytes_b64"));
    fail_each_allocation([&] { return access(client, request.c_str()); },
                         [&](char* opened, long n) {
                           if (!succeeded(opened, n)) return;
                           EXPECT_EQ(decoded(member(take(opened), "plaintext_b64")), kPlaintext) << "allocation " << n;
                         });
  }
};

TEST_F(FirstCallOfAThread, EnvelopeProtect) {
  protect_and_open(mervok_sdk_protect_bytes_with_envelope, mervok_sdk_access_bytes_with_envelope, "envelope", {});
}

TEST_F(FirstCallOfAThread, EnvelopeAccess) {
  open(mervok_sdk_protect_bytes_with_envelope, mervok_sdk_access_bytes_with_envelope);
}

// The result document grows past its first sizes before the artifact is written.
TEST_F(FirstCallOfAThread, TdfProtectOfAGrownDocument) {
  protect_and_open(mervok_sdk_protect_bytes_with_tdf, mervok_sdk_access_bytes_with_tdf, "tdf",
                   DocumentGrowth{GrowthSource::protection_plan, 20 * 1024});
}

TEST_F(FirstCallOfAThread, TdfAccess) { open(mervok_sdk_protect_bytes_with_tdf, mervok_sdk_access_bytes_with_tdf); }

const std::string kSignRequest = R"({"signing_key_b64":")" + encoded(kSeed) + R"(","content_b64":")" +
                                 encoded(kPlaintext) +
                                 R"(","request":{"workload":{"application":"app"},"resource":{"kind":"doc"}}})";

std::string verify_request(char* signed_result) {
  return R"({"verifying_key_b64":")" + encoded(kPublicKey) + R"(","content_b64":")" + encoded(kPlaintext) +
         R"(","artifact_bytes_b64":")" + member(take(signed_result), "artifact_bytes_b64") + "\"}";
}

TEST_F(FirstCallOfAThread, Signature) {
  fail_each_allocation([&] { return mervok_sdk_sign_bytes_with_detached_signature(client, kSignRequest.c_str()); },
                       [&](char* signed_result, long n) {
                         if (!succeeded(signed_result, n)) return;
                         const std::string verify = verify_request(signed_result);
                         EXPECT_NE(take(mervok_sdk_verify_bytes_with_detached_signature(client, verify.c_str())),
                                   "(null)")
                             << "allocation " << n << ": " << last_error();
                       });
}

// A valid signature is never taken for a forged one for want of memory.
TEST_F(FirstCallOfAThread, Verification) {
  const std::string verify =
      verify_request(mervok_sdk_sign_bytes_with_detached_signature(client, kSignRequest.c_str()));
  fail_each_allocation([&] { return mervok_sdk_verify_bytes_with_detached_signature(client, verify.c_str()); },
                       [&](char* verified, long n) {
                         if (succeeded(verified, n)) mervok_sdk_string_free(verified);
                       });
}

TEST_F(FirstCallOfAThread, PlatformCall) {
  const std::string expected = take(mervok_sdk_policy_resolve(client, kPolicyRequest));
  ASSERT_NE(expected, "(null)") << last_error();
  fail_each_allocation([&] { return mervok_sdk_policy_resolve(client, kPolicyRequest); },
                       [&](char* answer, long n) {
                         if (succeeded(answer, n)) {
                           EXPECT_EQ(take(answer), expected) << "allocation " << n;
                         }
                       });
}

TEST_F(FirstCallOfAThread, CallThatFailsOnItsArgument) {
  const std::string own_failure =
      "Serialization error: invalid JSON argument: missing field `plaintext_b64` at line 1 column 2";
  fail_each_allocation([&] { return mervok_sdk_protect_bytes_with_envelope(client, "{}"); },
                       [&](char* result, long n) {
                         EXPECT_EQ(take(result), "(null)");
                         const std::string error = last_error();
                         EXPECT_TRUE(error == own_failure || error == kOutOfMemory)
                             << "allocation " << n << ": " << error;
                       },
                       false);
}

// Resident bytes of this process.
std::size_t resident_bytes() {
  std::size_t pages = 0;
  std::size_t resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Each thread's last error goes with the thread: threads that end holding a
// long error text leave no memory behind.
TEST_F(FirstCallOfAThread, ShortLivedThreadsLeaveResidentMemoryFlat) {
  const std::string refused = R"({"operation":")" + std::string(16 * 1024, 'x') +
                              R"(","workload":{"application":"app"},)"
                              R"("resource":{"kind":"doc"}})";
  const auto callers = [&](int threads) {
    for (int i = 0; i < threads && !HasFailure(); ++i) {
      std::thread([&] {
        EXPECT_NE(take(mervok_sdk_policy_resolve(client, kPolicyRequest)), "(null)") << last_error();
        EXPECT_EQ(mervok_sdk_policy_resolve(client, refused.c_str()), nullptr);
      }).join();
      platform.clear();
    }
  };
  callers(1000);  // the process's own first-use costs settle
  const std::size_t before = resident_bytes();
  callers(10000);
  const std::size_t after = resident_bytes();
  // Each thread's text alone is 16 KiB: kept, they would take 160 MiB.
  EXPECT_LT(after > before ? after - before : 0, std::size_t{16} << 20) << "bytes kept by 10000 threads";
}

}  // namespace
