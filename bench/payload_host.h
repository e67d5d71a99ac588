#pragma once
// A host of one large payload: a client of the loopback fake platform, the
// payload (seeded random bytes) as base64, and its protect request with an
// inline key, shared by the benchmarks of large payloads.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "fakes/document_text.h"
#include "fakes/fake_platform.h"
#include "mervok_sdk.h"
#include "support/base64.h"

namespace mervok::bench {

inline constexpr std::size_t kLargePayload = std::size_t{64} << 20;
inline constexpr const char* kPayloadKeyB64 = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
inline constexpr const char* kPayloadRequest =
    R"("request":{"workload":{"application":"bench"},"resource":{"kind":"doc"},"purpose":"archive",)"
    R"("labels":["l1"],"attributes":{"k":"v"}})";

struct PayloadHost {
  test::FakePlatform platform;
  mervok_sdk_client* client = nullptr;
  std::string plaintext_b64;
  std::string protect_request;

  explicit PayloadHost(std::size_t size = kLargePayload) {
    const std::string options = R"({"base_url":")" + platform.base_url() + R"(","tenant_id":"t1"})";
    client = mervok_sdk_client_new(options.c_str());
    std::string plaintext(size, '\0');
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= plaintext.size(); i += 8) {
      const std::uint64_t word = random();
      std::memcpy(plaintext.data() + i, &word, 8);
    }
    plaintext_b64 = support::base64_encode(plaintext);
    protect_request = test::protect_json(test::inline_key(kPayloadKeyB64), plaintext_b64, kPayloadRequest);
  }
  ~PayloadHost() { mervok_sdk_client_free(client); }
  PayloadHost(const PayloadHost&) = delete;
  PayloadHost& operator=(const PayloadHost&) = delete;

  // The access request of an artifact, with the same inline key.
  static std::string access_request(std::string_view artifact_b64) {
    std::string request = R"({"key_source":)" + test::inline_key(kPayloadKeyB64) + R"(,"artifact_bytes_b64":")";
    request += artifact_b64;
    request += "\"}";
    return request;
  }
};

}  // namespace mervok::bench
