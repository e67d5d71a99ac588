// Memory that held plaintext or its base64 is wiped before the library gives
// it back, on success and on failure: this program takes the place of free,
// realloc and munmap for the whole process and, while a call runs, scans
// every block given back for a marker payload. A program of its own, as it
// replaces the C allocator's entry points (and so cannot run under the
// sanitizers, which replace them too).
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>

#include "fakes/platform_defaults.h"
#include "host_text.h"
#include "mervok_sdk.h"

extern "C" {
void __libc_free(void*);           // NOLINT: glibc's own entry points
void* __libc_malloc(std::size_t);  // NOLINT
}

namespace {

// 48 bytes, so that the base64 of the repeated marker repeats this text's.
constexpr std::string_view kMarker = "plaintext-marker:0123456789abcdefghijklmnopqrstu";
static_assert(kMarker.size() == 48);
constexpr std::string_view kMarkerB64 = "cGxhaW50ZXh0LW1hcmtlcjowMTIzNDU2Nzg5YWJjZGVmZ2hpamtsbW5vcHFyc3R1";

std::atomic<bool> scanning{false};
std::atomic<int> blocks_with_plaintext{0};

bool holds_marker(const void* block, std::size_t size) {
  return memmem(block, size, kMarker.data(), kMarker.size()) != nullptr ||
         memmem(block, size, kMarkerB64.data(), kMarkerB64.size()) != nullptr;
}

}  // namespace

extern "C" {

// Every block given back is scanned while a call runs, and cleared in any
// case, so that a marker the test itself left in freed memory is never found
// again in a block that memory is given out for later.
void free(void* block) {  // NOLINT: replaces the C allocator's
  if (block == nullptr) return;
  const std::size_t size = malloc_usable_size(block);
  if (scanning.load(std::memory_order_relaxed) && holds_marker(block, size)) {
    ++blocks_with_plaintext;
  }
  std::memset(block, 0, size);
  __libc_free(block);
}

// Always moves, so that the old block is scanned and cleared like any other.
void* realloc(void* block, std::size_t size) {  // NOLINT
  if (block == nullptr) return __libc_malloc(size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  void* grown = __libc_malloc(size);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, std::min(size, malloc_usable_size(block)));
  free(block);
  return grown;
}

int munmap(void* start, std::size_t length) {  // NOLINT
  if (scanning.load(std::memory_order_relaxed) && holds_marker(start, length)) ++blocks_with_plaintext;
  return static_cast<int>(syscall(SYS_munmap, start, length));
}

}  // extern "C"

namespace mervok::test {
namespace {

constexpr const char* kKey = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
constexpr const char* kNewKey = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";

std::string key_source(const char* key) { return std::string(R"({"kind":"inline","key_b64":")") + key + "\"}"; }

std::string request(std::string_view attributes) {
  return std::string(R"("request":{"workload":{"application":"app"},"resource":{"kind":"doc"},)") +
         R"("purpose":"archive","labels":["l1"],"attributes":{)" + std::string(attributes) + "}}";
}

// A payload of the marker repeated, at least `size` bytes.
std::string payload_b64(std::size_t size) {
  std::string text;
  for (std::size_t n = 0; n < size; n += kMarker.size()) text += kMarkerB64;
  return text;
}

using Export = char* (*)(const mervok_sdk_client*, const char*);

struct WipeTest : PlatformClientTest {
  // Runs one call with the scan on; returns whether it succeeded.
  bool scanned(Export call, const std::string& argument) {
    blocks_with_plaintext = 0;
    scanning = true;
    char* result = call(client, argument.c_str());
    scanning = false;
    const bool ok = result != nullptr;
    if (ok) last_result = take(result);
    return ok;
  }

  std::string protect(std::size_t size, std::string_view attributes = R"("k":"v")") {
    return R"({"key_source":)" + key_source(kKey) + R"(,"plaintext_b64":")" + payload_b64(size) + "\"," +
           request(attributes) + "}";
  }
  std::string artifact_of(Export call, std::size_t size) {
    char* result = call(client, protect(size).c_str());
    EXPECT_NE(result, nullptr) << last_error();
    return member(take(result), "artifact_bytes_b64");
  }
  std::string access(const std::string& artifact_b64) {
    return R"({"key_source":)" + key_source(kKey) + R"(,"artifact_bytes_b64":")" + artifact_b64 + "\"}";
  }

  std::string last_result;
};

// Plaintext sizes on the C allocator's blocks and on mapped ones.
constexpr std::size_t kSizes[] = {64 * 1024, 3 * 1024 * 1024};

TEST_F(WipeTest, ProtectLeavesNoPlaintextBehind) {
  const std::string big_attributes = R"("k":")" + std::string(40 * 1024, 'a') + "\"";
  const std::string big_warnings = R"([")" + std::string(64 * 1024, 'w') + R"("])";
  for (const std::size_t size : kSizes) {
    for (const Export call : {mervok_sdk_protect_bytes_with_envelope, mervok_sdk_protect_bytes_with_tdf}) {
      SCOPED_TRACE(size);
      EXPECT_TRUE(scanned(call, protect(size))) << last_error();
      EXPECT_EQ(blocks_with_plaintext, 0) << "success";

      // Text read with an escape is copied out of the argument.
      const std::string escaped = replaced(protect(size), R"("plaintext_b64":"c)", R"("plaintext_b64":"\u0063)");
      EXPECT_TRUE(scanned(call, escaped)) << last_error();
      EXPECT_EQ(blocks_with_plaintext, 0) << "escaped text";
      platform.set_response(routes::key_access_plan,
                            changed_answer(routes::key_access_plan, {{"decision.allow", "false"}}));
      EXPECT_FALSE(scanned(call, escaped));
      EXPECT_EQ(blocks_with_plaintext, 0) << "escaped text, refused";
      platform.clear_responses();

      // The document outgrows its estimate before and after the artifact.
      EXPECT_TRUE(scanned(call, protect(size, big_attributes))) << last_error();
      EXPECT_EQ(blocks_with_plaintext, 0) << "large attributes";
      platform.set_response(routes::evidence, changed_answer(routes::evidence, {{"warnings", big_warnings}}));
      EXPECT_TRUE(scanned(call, protect(size))) << last_error();
      EXPECT_EQ(blocks_with_plaintext, 0) << "large answer after the artifact";
      platform.clear_responses();

      // Refused once the plaintext is decoded, and after it is sealed.
      platform.set_response(routes::key_access_plan,
                            changed_answer(routes::key_access_plan, {{"decision.allow", "false"}}));
      EXPECT_FALSE(scanned(call, protect(size)));
      EXPECT_EQ(blocks_with_plaintext, 0) << "key access refused";
      platform.set_response(routes::evidence, Response::json("", 500));
      platform.set_response(routes::key_access_plan,
                            Response::json(FakePlatform::default_body(routes::key_access_plan)));
      EXPECT_FALSE(scanned(call, protect(size)));
      EXPECT_EQ(blocks_with_plaintext, 0) << "evidence failed";
      platform.clear_responses();
    }
  }
}

TEST_F(WipeTest, AccessLeavesNoPlaintextBehind) {
  for (const std::size_t size : kSizes) {
    const struct {
      Export protect;
      Export access;
    } workflows[] = {{mervok_sdk_protect_bytes_with_envelope, mervok_sdk_access_bytes_with_envelope},
                     {mervok_sdk_protect_bytes_with_tdf, mervok_sdk_access_bytes_with_tdf}};
    for (const auto& w : workflows) {
      SCOPED_TRACE(size);
      const std::string argument = access(artifact_of(w.protect, size));
      EXPECT_TRUE(scanned(w.access, argument)) << last_error();
      EXPECT_EQ(blocks_with_plaintext, 0) << "success";
      EXPECT_TRUE(contains(last_result, kMarkerB64));

      // Failures once the plaintext stands in the document.
      platform.set_response(routes::evidence, changed_answer(routes::evidence, {{"ingestion.accepted", "false"}}));
      EXPECT_FALSE(scanned(w.access, argument));
      EXPECT_EQ(blocks_with_plaintext, 0) << "evidence refused";
      platform.set_response(routes::evidence, Response::json("", 500));
      EXPECT_FALSE(scanned(w.access, argument));
      EXPECT_EQ(blocks_with_plaintext, 0) << "evidence failed";
      platform.clear_responses();
    }
  }
}

TEST_F(WipeTest, RewrapAttributeChangesAndSigningLeaveNoPlaintextBehind) {
  for (const std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    const std::string envelope = artifact_of(mervok_sdk_protect_bytes_with_envelope, size);
    const std::string tdf = artifact_of(mervok_sdk_protect_bytes_with_tdf, size);
    const auto rewrap = [&](const std::string& artifact) {
      return R"({"current_key_source":)" + key_source(kKey) + R"(,"new_key_source":)" + key_source(kNewKey) +
             R"(,"artifact_bytes_b64":")" + artifact + "\"}";
    };
    const std::string with_key = R"({"key_source":)" + key_source(kKey) + R"(,"artifact_bytes_b64":")" + tdf + "\"";
    const std::string sign = std::string(R"({"signing_key_b64":")") + kKey + R"(","content_b64":")" +
                             payload_b64(size) + "\"," + request(R"("k":"v")") + "}";
    const struct {
      const char* name;
      Export call;
      std::string argument;
    } calls[] = {
        {"envelope rewrap", mervok_sdk_rewrap_bytes_with_envelope, rewrap(envelope)},
        {"tdf rewrap", mervok_sdk_rewrap_bytes_with_tdf, rewrap(tdf)},
        {"set attributes", mervok_sdk_set_tdf_attributes, with_key + R"(,"attributes":{"x":"y"}})"},
        {"edit attributes", mervok_sdk_edit_tdf_attributes, with_key + R"(,"edit":{"set":{"x":"y"},"remove":[]}})"},
        {"sign", mervok_sdk_sign_bytes_with_detached_signature, sign},
    };
    for (const auto& c : calls) {
      EXPECT_TRUE(scanned(c.call, c.argument)) << c.name << ": " << last_error();
      EXPECT_EQ(blocks_with_plaintext, 0) << c.name;
      platform.set_response(routes::evidence, Response::json("", 500));
      EXPECT_FALSE(scanned(c.call, c.argument)) << c.name;
      EXPECT_EQ(blocks_with_plaintext, 0) << c.name << " failing";
      platform.clear_responses();
    }
  }
}

}  // namespace
}  // namespace mervok::test
