// Whole result documents of the payload workflows, pinned byte for byte. This
// program supplies the random source itself (a counter), so nonces and with
// them ciphertexts and digests are the same on every run; each document is
// pinned by its length and digest, recorded from the library's first writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fakes/fake_platform.h"
#include "host_text.h"
#include "mervok_sdk.h"

namespace {
std::uint8_t next_random_byte = 0;
}  // namespace

// Every random byte the library draws comes from here, in draw order.
extern "C" __attribute__((visibility("default"))) int RAND_bytes(unsigned char* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = next_random_byte++;
  return 1;
}

namespace {

constexpr const char* kKey = R"({"kind":"inline","key_b64":"QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE="})";
// Texts that need every kind of escape, a slash and a non-ASCII letter.
constexpr const char* kRequest =
    R"("request":{"workload":{"application":"app\"q\\b/\u0001\t\u001f","component":"c\u00e9"},)"
    R"("resource":{"kind":"doc","id":"d\n1"},"purpose":"p\r\f\b","labels":["l\"1","",")"
    "\xC3\xA9"
    R"("],"attributes":{"k\\":"v\u007f","a":"\u0000"}})";

using mervok::test::last_error;
using mervok::test::member;
using mervok::test::sha256_digest;

// The document, or the failure that took its place.
std::string take(char* text) {
  const std::string document = mervok::test::take(text);
  return document == "(null)" ? document + " " + last_error() : document;
}

// Bytes of every value, so that base64 of them has all three tail forms
// depending on the length.
std::string payload(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xFF);
  return bytes;
}

struct Pinned {
  std::size_t length;
  const char* sha256;
};

struct FixedNonceResults : ::testing::Test {
  mervok::test::FakePlatform platform;
  mervok_sdk_client* client = nullptr;
  void SetUp() override {
    next_random_byte = 0;
    const std::string options = R"({"base_url":")" + platform.base_url() + R"("})";
    client = mervok_sdk_client_new(options.c_str());
    ASSERT_NE(client, nullptr);
  }
  void TearDown() override { mervok_sdk_client_free(client); }

  std::string protect(char* (*call)(const mervok_sdk_client*, const char*), std::size_t size) {
    const std::string request = mervok::test::protect_json(kKey, mervok::test::encoded(payload(size)), kRequest);
    return take(call(client, request.c_str()));
  }
  std::string with_artifact(char* (*call)(const mervok_sdk_client*, const char*), const std::string& keys,
                            const std::string& artifact_b64, const std::string& extra = "") {
    const std::string request = "{" + keys + R"(,"artifact_bytes_b64":")" + artifact_b64 + "\"" + extra + "}";
    return take(call(client, request.c_str()));
  }
};

void expect_pinned(const std::string& document, const Pinned& pinned, const char* what) {
  EXPECT_EQ(document.size(), pinned.length) << what;
  EXPECT_EQ(sha256_digest(document), "sha256:" + std::string(pinned.sha256)) << what << ": " << document.substr(0, 400);
}

// One chain per size and format: protect, access, rewrap (and for TDF the
// attribute rewrites), each of the artifact the previous step produced.
TEST_F(FixedNonceResults, EnvelopeDocumentsKeepTheirBytes) {
  const std::string key = std::string(R"("key_source":)") + kKey;
  const std::string keys = std::string(R"("current_key_source":)") + kKey + R"(,"new_key_source":)" + kKey;
  struct Case {
    std::size_t size;
    Pinned protect, access, rewrap;
  };
  const Case cases[] = {
      {0,
       {9205, "badc9cf8c8a15e4e65f7f771a56acb8e87a97301f5b0e53f8fd8fda3418f4d8b"},
       {3997, "96042ba24099f06ae33b1349a180a04d05b2b526b43a865be14874fa653c093d"},
       {7736, "a0bbc16594ddf0fb44c0572503b79bb8cbd3d59b33378d92a4d8147e220502d1"}},
      {(std::size_t{3} << 20) + 5,
       {9795951, "2b21af3f687b04c40200081cf2c7d01ea4c0e1b728a033e294865513c0272c47"},
       {8392623, "4e1f1917141a6f4019d6d67fff24858b2bed9acdc6ffbef6189f582512c783d2"},
       {9794476, "2cb4a7e26e80a800d5049d560637f2d6232f60e437126ed95c2b015522c9db08"}},
  };
  for (const Case& c : cases) {
    const std::string protected_document = protect(mervok_sdk_protect_bytes_with_envelope, c.size);
    expect_pinned(protected_document, c.protect, "protect");
    const std::string artifact = member(protected_document, "artifact_bytes_b64");
    expect_pinned(with_artifact(mervok_sdk_access_bytes_with_envelope, key, artifact), c.access, "access");
    expect_pinned(with_artifact(mervok_sdk_rewrap_bytes_with_envelope, keys, artifact), c.rewrap, "rewrap");
  }
}

TEST_F(FixedNonceResults, TdfDocumentsKeepTheirBytes) {
  const std::string key = std::string(R"("key_source":)") + kKey;
  const std::string keys = std::string(R"("current_key_source":)") + kKey + R"(,"new_key_source":)" + kKey;
  struct Case {
    std::size_t size;
    Pinned protect, access, rewrap, set, edit;
  };
  const Case cases[] = {
      {0,
       {10450, "bfc24a44eef77d8605f576c8757dad9cd769b98e61a1ad6e0d77f220552f5cee"},
       {4771, "0016f8ec7eeb442cf7ca1721a9de5e52fb79543f62fc023b9bf10a1b34f8f084"},
       {9225, "fadad05dacf9964e92eca3519101ffc1da5b9797d5adeabebd578ffe003c4782"},
       {9131, "18d6fd76c6fad6b08a32a12f3c10bf848e7fbb85273b1049a9b8d3fad1f08c7e"},
       {9191, "26c3115d6485538bde61ab9b2f5058d1f50a8dfc3b547352c7e56e9f9ba2efce"}},
      {(std::size_t{3} << 20) + 4,
       {9797196, "ea8a8f9a34faa58d1721ed5faa3f9d7cec8ea6cfe0482f5e8e4b78b22dd497e8"},
       {8393397, "631f1913635e7c4c08a4e211486d7b38bfbfec71158c891ddd1000df0256240b"},
       {9795965, "0070382a76e591ec9b32b57431ab091f5f5d70ab3f0cc182d325c31be9304982"},
       {9795867, "0439f18884c1ac1754d45f9fa687349bad47993fe5785dea6cf8f33950a316c4"},
       {9795931, "017d3509f9b2d5aadc63cf6e326e479b2497e6faf940dfd551fca5410812406d"}},
  };
  for (const Case& c : cases) {
    const std::string protected_document = protect(mervok_sdk_protect_bytes_with_tdf, c.size);
    expect_pinned(protected_document, c.protect, "protect");
    const std::string artifact = member(protected_document, "artifact_bytes_b64");
    expect_pinned(with_artifact(mervok_sdk_access_bytes_with_tdf, key, artifact), c.access, "access");
    expect_pinned(with_artifact(mervok_sdk_rewrap_bytes_with_tdf, keys, artifact), c.rewrap, "rewrap");
    expect_pinned(with_artifact(mervok_sdk_set_tdf_attributes, key, artifact, R"(,"attributes":{"z":"\""})"), c.set,
                  "set");
    expect_pinned(
        with_artifact(mervok_sdk_edit_tdf_attributes, key, artifact, R"(,"edit":{"set":{"n":"1"},"remove":["a"]})"),
        c.edit, "edit");
  }
}

}  // namespace

namespace {

// Ciphertext text read with escapes is decoded as it was read: an escaped
// quote is the symbol the decoder names, an escaped slash a base64 character.
TEST_F(FixedNonceResults, AccessDecodesCiphertextTextAsRead) {
  using mervok::test::decoded;
  using mervok::test::encoded;
  const std::string key = std::string(R"("key_source":)") + kKey;
  const std::string protected_document = protect(mervok_sdk_protect_bytes_with_envelope, 3000);
  const std::string artifact = decoded(member(protected_document, "artifact_bytes_b64"));
  const std::string opening = R"("ciphertext_b64":")";
  const auto text_at = artifact.find(opening) + opening.size();

  std::string quoted = artifact;
  quoted.replace(text_at, 1, "\\u0022");
  EXPECT_EQ(with_artifact(mervok_sdk_access_bytes_with_envelope, key, encoded(quoted)),
            "(null) Serialization error: failed to decode local envelope ciphertext: Invalid symbol 34, offset 0.");

  std::string slashed = artifact;
  const auto slash = slashed.find('/', text_at);
  ASSERT_NE(slash, std::string::npos);
  slashed.replace(slash, 1, "\\/");
  const std::string opened = with_artifact(mervok_sdk_access_bytes_with_envelope, key, encoded(slashed));
  EXPECT_EQ(member(opened, "plaintext_b64"), encoded(payload(3000))) << opened.substr(0, 200);
}

}  // namespace
