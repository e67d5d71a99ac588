// A protect stages the host's plaintext in the spare room of its result
// document: a document that grows before the artifact is written (long
// labels or attributes, long lists in the platform answers it holds ahead of
// the artifact) must not lose it. Every format, payload size and growth
// source, over growths fine enough to cross each point where the document is
// reallocated: each artifact opens to the exact plaintext, and so do the
// artifacts its rewrap and attribute change make.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

#include "fakes/document_growth.h"
#include "fakes/sanitizers.h"
#include "host_text.h"
#include "mervok_sdk.h"

namespace mervok::test {
void PrintTo(GrowthSource source, std::ostream* out) { *out << name_of(source); }
}  // namespace mervok::test

namespace {

using namespace mervok::test;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;
// Buffers of this size and more are mappings of the library's own.
constexpr std::size_t kMappedBlockThreshold = 4 * kMiB;
constexpr std::size_t kMostGrowth = 64 * kKiB;

constexpr std::size_t kDefaultGrowthStep = kAddressSanitizer ? 8 * kKiB : kKiB;

// MERVOK_TEST_GROWTH_STEP (bytes) makes the sweep coarser, as the memcheck stage does.
std::size_t growth_step() {
  const char* text = std::getenv("MERVOK_TEST_GROWTH_STEP");
  const std::size_t step = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
  return step != 0 ? step : kDefaultGrowthStep;
}

const std::string kKey1 = inline_key("ERERERERERERERERERERERERERERERERERERERERERE=");
const std::string kKey2 = inline_key("IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=");

using Export = char* (*)(const mervok_sdk_client*, const char*);

struct Format {
  std::string_view name;
  std::string_view profile;
  Export protect;
  Export access;
  Export rewrap;
  Export set_attributes;  // null where the format has no attribute change
};
const Format kFormats[] = {
    {"Envelope", "envelope", mervok_sdk_protect_bytes_with_envelope, mervok_sdk_access_bytes_with_envelope,
     mervok_sdk_rewrap_bytes_with_envelope, nullptr},
    {"Tdf", "tdf", mervok_sdk_protect_bytes_with_tdf, mervok_sdk_access_bytes_with_tdf,
     mervok_sdk_rewrap_bytes_with_tdf, mervok_sdk_set_tdf_attributes},
};

struct Size {
  std::string_view name;
  std::size_t bytes;
};
const Size kSizes[] = {
    {"0B", 0},
    {"1B", 1},
    {"3000B", 3000},
    {"100KiB", 100 * kKiB},
    {"1MiB", kMiB},
    {"4MiBLess1B", kMappedBlockThreshold - 1},
    {"4MiBMore1B", kMappedBlockThreshold + 1},
};

void PrintTo(const Format& format, std::ostream* out) { *out << format.name; }
void PrintTo(const Size& size, std::ostream* out) { *out << size.name; }

using Case = std::tuple<Format, Size, GrowthSource>;

// A text the library returned, released when it goes.
using Returned = std::unique_ptr<char, void (*)(char*)>;

struct ProtectRoundTrip : PlatformClientTest, ::testing::WithParamInterface<Case> {
  const Format& format = std::get<0>(GetParam());
  const std::string plaintext = random_bytes(std::get<1>(GetParam()).bytes);
  const std::string plaintext_b64 = encoded(plaintext);
  // Arguments and opened bytes of several MiB are written into storage kept
  // across calls: fresh memory costs a page fault per 4 KiB, which would
  // take most of the sweep's time.
  std::string argument;
  std::string opened_bytes;

  // Calls the export with {members}; a null result fails the test.
  Returned call(Export work, std::initializer_list<std::string_view> members) {
    argument.assign("{");
    for (const std::string_view text : members) argument += text;
    argument += '}';
    Returned result(work(client, argument.c_str()), mervok_sdk_string_free);
    EXPECT_NE(result, nullptr) << last_error();
    return result;
  }

  // Opens the artifact with the platform's default answers and compares the plaintext.
  void expect_opens(const std::string& key, const Returned& sealed) {
    platform.clear_responses();
    const Returned opened = call(format.access, {R"("key_source":)", key, R"(,"artifact_bytes_b64":")",
                                                 member_view(sealed.get(), "artifact_bytes_b64"), "\""});
    if (opened == nullptr) return;
    const std::string_view b64 = member_view(opened.get(), "plaintext_b64");
    ASSERT_EQ(b64.size() % 4, 0U);
    opened_bytes.resize(b64.size() / 4 * 3 + 3);
    const int length =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(opened_bytes.data()),
                        reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    ASSERT_GE(length, 0) << "not base64";
    // The block decoder counts the bytes the padding stands for.
    opened_bytes.resize(static_cast<std::size_t>(length) - (b64.ends_with("==") ? 2 : b64.ends_with('=') ? 1 : 0));
    EXPECT_EQ(opened_bytes.size(), plaintext.size());
    EXPECT_TRUE(opened_bytes == plaintext) << "the opened bytes differ from the plaintext";
  }

  // The artifact under a new key, then with changed attributes where the
  // format has them, with the document grown as for the protect; each opens.
  void expect_rewrites_open(const DocumentGrowth& growth, const Returned& sealed) {
    growth.apply(platform, "rewrap", format.profile);
    const Returned rewrapped =
        call(format.rewrap, {R"("current_key_source":)", kKey1, R"(,"new_key_source":)", kKey2,
                             R"(,"artifact_bytes_b64":")", member_view(sealed.get(), "artifact_bytes_b64"), "\""});
    if (rewrapped == nullptr) return;
    expect_opens(kKey2, rewrapped);
    if (format.set_attributes == nullptr) return;

    growth.apply(platform, "rewrap", format.profile);
    const std::string attributes =
        growth.source == GrowthSource::attributes ? grown_attributes(growth.bytes) : R"({"changed":"yes"})";
    const Returned changed = call(
        format.set_attributes, {R"("key_source":)", kKey2, R"(,"artifact_bytes_b64":")",
                                member_view(rewrapped.get(), "artifact_bytes_b64"), R"(","attributes":)", attributes});
    if (changed == nullptr) return;
    expect_opens(kKey2, changed);
  }
};

TEST_P(ProtectRoundTrip, OpensToTheExactPlaintextWhateverTheDocumentGrowsBy) {
  const std::size_t step = growth_step();
  const std::size_t steps = kMostGrowth / step;
  for (std::size_t i = 0; i <= steps; ++i) {
    const DocumentGrowth growth{std::get<2>(GetParam()), i * step};
    SCOPED_TRACE(testing::Message() << "growth " << growth.bytes);
    platform.clear();
    platform.clear_responses();
    growth.apply(platform, "wrap", format.profile);
    const Returned sealed = call(format.protect, {R"("key_source":)", kKey1, R"(,"plaintext_b64":")", plaintext_b64,
                                                  "\",", growth.request_member()});
    ASSERT_NE(sealed, nullptr);
    // The grown list stands in the document ahead of the artifact.
    if (const std::string last = growth.last_entry(); !last.empty()) {
      const std::string_view document = sealed.get();
      EXPECT_LT(document.find(last), document.find(R"("artifact":)")) << last;
    }
    expect_opens(kKey1, sealed);
    if (!HasFailure() && (i == 0 || i == steps / 2 || i == steps)) expect_rewrites_open(growth, sealed);
  }
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
  const auto& [format, size, source] = info.param;
  return std::string(format.name) + "_" + std::string(size.name) + "_" + std::string(name_of(source));
}

INSTANTIATE_TEST_SUITE_P(Growth, ProtectRoundTrip,
                         testing::Combine(testing::ValuesIn(kFormats), testing::ValuesIn(kSizes),
                                          testing::ValuesIn(kGrowthSources)),
                         case_name);

}  // namespace
