#pragma once
// What a host does with the texts the library returns (copy, then release),
// and what the interface tests share to read and change those texts and the
// platform's answers: plain text, base64 and digests, never the library's code.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/document_text.h"
#include "fakes/fake_platform.h"
#include "mervok_sdk.h"

namespace mervok::test {

// The text's copy, "(null)" for a null result; the text is released.
inline std::string take(char* text) {
  if (text == nullptr) return "(null)";
  std::string copy(text);
  mervok_sdk_string_free(text);
  return copy;
}

inline std::string last_error() { return take(mervok_sdk_last_error_message()); }

// A fresh fake platform and a client of it, made with the options that follow
// base_url, e.g. R"(,"managed_symmetric_key_providers":[...])".
struct PlatformClientTest : ::testing::Test {
  explicit PlatformClientTest(std::string more_options = "") : more_options_(std::move(more_options)) {}
  void SetUp() override {
    const std::string options = R"({"base_url":")" + platform.base_url() + "\"" + more_options_ + "}";
    client = mervok_sdk_client_new(options.c_str());
    ASSERT_NE(client, nullptr) << last_error();
  }
  void TearDown() override { mervok_sdk_client_free(client); }

  FakePlatform platform;
  mervok_sdk_client* client = nullptr;

 private:
  std::string more_options_;
};

bool contains(std::string_view text, std::string_view part);
// The text with its first `from` replaced; a failure of the test when there is none.
std::string replaced(std::string text, std::string_view from, std::string_view to);

std::string encoded(std::string_view bytes);
// Bytes that look random, the same for the same size.
std::string random_bytes(std::size_t size);
// A failure of the test when the text is not base64.
std::string decoded(std::string_view b64);
// "sha256:" and the digest in lowercase hex, as artifacts and requests name content.
std::string sha256_digest(std::string_view bytes);

// Protects 3000 bytes in an envelope with the key and opens the artifact
// again: "ok", or what failed.
std::string protect_and_open(const mervok_sdk_client* client, const std::string& key_source,
                             std::string_view request_member);

// Members of a JSON text to change, by path ("decision.allow") and new JSON value.
using JsonEdits = std::vector<std::pair<std::string_view, std::string_view>>;
// An answer with members changed: of any text, or of the default for a route.
Response changed(std::string_view body, const JsonEdits& edits);
Response changed_answer(std::string_view route, const JsonEdits& edits);
// The key-access plan for an operation and artifact profile whose key
// transport asks for the provider's key by reference.
Response wrapped_key_plan(std::string_view operation, std::string_view artifact_profile);

// The request targets the platform saw, in order.
std::vector<std::string> targets(const FakePlatform& platform);
// The targets of a whole protect, sign or rewrap: all but the discovery routes.
const std::vector<std::string>& workflow_targets();

}  // namespace mervok::test
