// Payloads whose documents stand on either side of the size from which the
// library's buffers are mappings of their own, and a 64 MiB one: each opens
// to the exact plaintext, and every text is released whole.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "host_text.h"
#include "mervok_sdk.h"

namespace {

using namespace mervok::test;

constexpr const char* kKeySource = R"({"kind":"inline","key_b64":"QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE="})";
constexpr std::size_t kMiB = std::size_t{1} << 20;

// Whether the page holding the address is mapped at all.
bool page_is_mapped(const void* address) {
  const auto page = reinterpret_cast<std::uintptr_t>(address) & ~std::uintptr_t{4095};
  return msync(reinterpret_cast<void*>(page), 4096, MS_ASYNC) == 0;
}

// Whether this kernel lets a mapping ask for transparent huge pages.
bool huge_pages_on_request() {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  return std::getline(setting, line) && line.find("[never]") == std::string::npos;
}

// The host's copy of a returned text, which is released; a text of many
// MiB stands in a mapping of its own, which goes back to the system.
std::string take_large(char* text) {
  if (text == nullptr) return "(null)";
  std::string copy(text);
  const bool large = copy.size() >= 8 * kMiB && huge_pages_on_request();
  mervok_sdk_string_free(text);
  if (large) {
    EXPECT_FALSE(page_is_mapped(text)) << copy.size();
  }
  return copy;
}

using Export = char* (*)(const mervok_sdk_client*, const char*);

struct LargePayloads : PlatformClientTest {};

TEST_F(LargePayloads, OpenToTheExactPlaintextAroundTheMappedBlockSize) {
  // A protect's document takes about 3.1 times the payload, an access's 2.7
  // times: these put them below, at and above 4 MiB, and far beyond.
  const std::size_t sizes[] = {1228 * 1024, 1331 * 1024, 1434 * 1024, 1536 * 1024, 64 * kMiB};
  const struct {
    Export protect;
    Export access;
  } workflows[] = {{mervok_sdk_protect_bytes_with_envelope, mervok_sdk_access_bytes_with_envelope},
                   {mervok_sdk_protect_bytes_with_tdf, mervok_sdk_access_bytes_with_tdf}};
  for (const std::size_t size : sizes) {
    const std::string plaintext_b64 = encoded(random_bytes(size));
    const std::string protect = std::string(R"({"key_source":)") + kKeySource + R"(,"plaintext_b64":")" +
                                plaintext_b64 +
                                R"(","request":{"workload":{"application":"app"},"resource":{"kind":"doc"}}})";
    for (const auto& w : workflows) {
      SCOPED_TRACE(size);
      const std::string sealed = take_large(w.protect(client, protect.c_str()));
      ASSERT_NE(sealed, "(null)") << last_error();
      const std::string access = std::string(R"({"key_source":)") + kKeySource + R"(,"artifact_bytes_b64":")" +
                                 member(sealed, "artifact_bytes_b64") + "\"}";
      const std::string opened = take_large(w.access(client, access.c_str()));
      ASSERT_NE(opened, "(null)") << last_error();
      EXPECT_TRUE(member(opened, "plaintext_b64") == plaintext_b64);
      platform.clear();
    }
  }
}

}  // namespace
