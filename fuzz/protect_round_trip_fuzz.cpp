// A protect (envelope or TDF) whose result document grows before its
// artifact by an amount and from a source the input chooses, against the fake
// platform in this process; the access of the artifact must return exactly
// the plaintext protected.
//
// The plaintext is the input itself, or the input repeated to a size it
// names, up to just past the size from which the library's buffers are
// mappings of their own. Its first bytes also choose: byte 0 the format (bit
// 0), byte 1 the growth source, bytes 2-3 the growth in bytes, byte 4 the
// stretch (none below 48 of 64) and bytes 5-6 the stretched size, all
// little-endian; bytes past the input's end read as zero.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "fakes/document_growth.h"
#include "fakes/document_text.h"
#include "fakes/fake_platform.h"
#include "fakes/openssl_base64.h"
#include "mervok_sdk.h"

namespace {

using mervok::test::DocumentGrowth;
using mervok::test::FakePlatform;
using mervok::test::kGrowthSources;

constexpr std::size_t kMappedBlockThreshold = std::size_t{4} << 20;

void require(bool condition) {
  if (!condition) std::abort();
}

// The input's bytes at and after `at` as a little-endian number of `count` bytes.
std::size_t number_at(std::string_view input, std::size_t at, std::size_t count) {
  std::size_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t byte = at + i < input.size() ? static_cast<std::uint8_t>(input[at + i]) : 0;
    value |= byte << (8 * i);
  }
  return value;
}

// Texts of several MiB are put together with the C library's memcpy: the
// fuzz build instruments std::string's own character loops unoptimised,
// which would take most of each run.
void append(std::string& text, std::string_view more) {
  text.resize_and_overwrite(text.size() + more.size(), [&](char* out, std::size_t size) {
    std::memcpy(out + size - more.size(), more.data(), more.size());
    return size;
  });
}

std::string joined(std::initializer_list<std::string_view> texts) {
  std::size_t size = 0;
  for (const std::string_view each : texts) size += each.size();
  std::string text;
  text.reserve(size);
  for (const std::string_view each : texts) append(text, each);
  return text;
}

// The text of a string member the library must have written, where it stands.
std::string_view member_in(std::string_view document, std::string_view name) {
  const std::string_view text = mervok::test::member_view(document, name);
  require(text != "(absent)");
  return text;
}

// The input as it is, or repeated to a size of up to 64 KiB, up to 1 MiB, or
// around kMappedBlockThreshold: the larger, the rarer, as they take longest.
std::string plaintext_of(std::string_view input) {
  const std::size_t stretch = number_at(input, 4, 1) % 64;
  const std::size_t named = number_at(input, 5, 2);
  if (stretch < 48) return std::string(input);  // a stretch needs a byte 4, so the input is not empty
  const std::size_t size = stretch < 60 ? named : stretch < 63 ? named << 4 : kMappedBlockThreshold - 32 * 1024 + named;
  std::string bytes;
  bytes.resize_and_overwrite(size, [&](char* out, std::size_t) {
    // The input, then what is written so far copied after itself until full.
    std::size_t filled = std::min(input.size(), size);
    std::memcpy(out, input.data(), filled);
    while (filled < size) {
      const std::size_t more = std::min(filled, size - filled);
      std::memcpy(out + filled, out, more);
      filled += more;
    }
    return size;
  });
  return bytes;
}

// A text the library returned, released when it goes.
using Returned = std::unique_ptr<char, void (*)(char*)>;

// The call's result; a failed call ends the run with its last error.
Returned result_of(char* result) {
  if (result == nullptr) {
    char* error = mervok_sdk_last_error_message();
    std::fprintf(stderr, "call failed: %s\n", error != nullptr ? error : "(no last error)");
    mervok_sdk_string_free(error);
    std::abort();
  }
  return Returned(result, mervok_sdk_string_free);
}

struct Setting {
  std::unique_ptr<FakePlatform> platform = std::make_unique<FakePlatform>();
  mervok_sdk_client* client = nullptr;
  Setting() {
    const std::string options = R"({"base_url":")" + platform->base_url() + "\"}";
    client = mervok_sdk_client_new(options.c_str());
    require(client != nullptr);
  }
};

Setting& setting() {
  static Setting* const instance = new Setting();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Setting& s = setting();
  const bool tdf = (number_at(input, 0, 1) & 1) != 0;
  const DocumentGrowth growth{kGrowthSources[number_at(input, 1, 1) % kGrowthSources.size()], number_at(input, 2, 2)};
  const std::string plaintext = plaintext_of(input);

  s.platform->clear();
  s.platform->clear_responses();
  growth.apply(*s.platform, "wrap", tdf ? "tdf" : "envelope");
  const std::string key = mervok::test::inline_key("QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=");
  const std::string protect = joined({R"({"key_source":)", key, R"(,"plaintext_b64":")",
                                      mervok::test::openssl_base64(plaintext), "\",", growth.request_member(), "}"});
  const Returned sealed = result_of(tdf ? mervok_sdk_protect_bytes_with_tdf(s.client, protect.c_str())
                                        : mervok_sdk_protect_bytes_with_envelope(s.client, protect.c_str()));

  s.platform->clear_responses();
  const std::string access = joined(
      {R"({"key_source":)", key, R"(,"artifact_bytes_b64":")", member_in(sealed.get(), "artifact_bytes_b64"), "\"}"});
  const Returned opened = result_of(tdf ? mervok_sdk_access_bytes_with_tdf(s.client, access.c_str())
                                        : mervok_sdk_access_bytes_with_envelope(s.client, access.c_str()));
  const auto bytes = mervok::test::openssl_unbase64(member_in(opened.get(), "plaintext_b64"));
  require(bytes.has_value() && bytes->size() == plaintext.size() &&
          std::memcmp(bytes->data(), plaintext.data(), plaintext.size()) == 0);
  return 0;
}
