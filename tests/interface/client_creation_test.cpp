// Client creation and the export frame's check order, through the shared library.
#include <gtest/gtest.h>

#include <string>

#include "host_text.h"
#include "mervok_sdk.h"

namespace {

using mervok::test::last_error;
using mervok::test::take;

// Reduces one creation attempt to a single text: the last error when no client comes back, "ok"
// when a client comes back with the last error empty, and a separate text when a client comes back
// while an error is still reported, so a stale message cannot pass as success.
std::string create_error(const char* options) {
  mervok_sdk_client* client = mervok_sdk_client_new(options);
  if (client != nullptr) {
    mervok_sdk_client_free(client);
    return last_error().empty() ? "ok" : "ok with a last error";
  }
  return last_error();
}

const std::string kKey32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

TEST(ClientCreation, OptionsAndProviderErrors) {
  // The expected texts carry the line and column where JSON parsing stopped. Some cases show rules
  // the field list does not: timeout_secs may be null but headers may not, the provider kind is
  // matched case-sensitively ("Command" is unknown, "command" goes on to ask for a command), an
  // empty provider name is accepted, and options may be given as positional JSON arrays, where a
  // five-element provider array is accepted and a four-element top-level array is not.
  const struct {
    std::string options;
    std::string expected;
  } cases[] = {
      {R"({"base_url":"http://127.0.0.1:1"})", "ok"},
      {R"({})", "Serialization error: invalid JSON argument: missing field `base_url` at line 1 column 2"},
      {R"({"base_url":" / "})", "Invalid input: base_url cannot be empty"},
      {R"({"base_url":"x","timeout_secs":-1})",
       "Serialization error: invalid JSON argument: invalid value: integer `-1`, expected u64 at line 1 column 33"},
      {R"({"base_url":"x","timeout_secs":1.5})",
       "Serialization error: invalid JSON argument: invalid type: floating point `1.5`, expected u64 at line 1 column "
       "34"},
      {R"({"base_url":"x","timeout_secs":null,"headers":{}})", "ok"},
      {R"({"base_url":"x","headers":null})",
       "Serialization error: invalid JSON argument: invalid type: null, expected a map at line 1 column 30"},
      {R"(["x",null,null,null])",
       "Serialization error: invalid JSON argument: invalid length 4, expected struct FfiClientOptions with 7 "
       "elements at line 1 column 20"},
      {R"({"base_url":"x","managed_symmetric_key_providers":[{}]})",
       "Serialization error: invalid JSON argument: missing field `name` at line 1 column 53"},
      {R"({"base_url":"x","managed_symmetric_key_providers":[{"name":"p"}]})", "ok"},
      {R"({"base_url":"x","managed_symmetric_key_providers":[{"kind":null,"name":""}]})", "ok"},
      {R"({"base_url":"/","managed_symmetric_key_providers":[{"kind":"Command","name":"p"}]})",
       "Invalid input: unsupported managed symmetric key provider kind Command"},
      {R"({"base_url":"x","managed_symmetric_key_providers":[{"kind":"command","name":"p"}]})",
       "Invalid input: managed symmetric key command provider requires a command"},
      {R"({"base_url":"x","managed_symmetric_key_providers":[{"name":"p","keys":{"a":")" + kKey32 +
           R"(","b":"AAAA"}}]})",
       "Invalid input: managed_symmetric_key_provider.keys must decode to exactly 32 bytes"},
      {R"({"base_url":"x","managed_symmetric_key_providers":[{"name":"p","keys":{"a":"**"}}]})",
       "Invalid input: invalid base64 for managed_symmetric_key_provider.keys: Invalid symbol 42, offset 0."},
      {R"({"base_url":"x","managed_symmetric_key_providers":[["in_memory","p",[],{},null]]})", "ok"},
      {R"({"base_url":"x","managed_symmetric_key_providers":[["in_memory","p"]]})",
       "Serialization error: invalid JSON argument: invalid length 4, expected struct "
       "FfiManagedSymmetricKeyProviderConfig with 7 elements at line 1 column 68"},
  };
  // Streams the options into each failure message so a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(create_error(c.options.c_str()), c.expected) << c.options;
}

TEST(ExportFrame, CheckOrderAndArgumentTexts) {
  // Both exports get a null handle and, for policy_resolve, a null argument as well; the handle
  // error is the one reported, so the handle is checked before the argument.
  EXPECT_EQ(mervok_sdk_policy_resolve(nullptr, nullptr), nullptr);
  EXPECT_EQ(last_error(), "Invalid input: sdk-vorn client handle cannot be null");
  EXPECT_EQ(mervok_sdk_whoami(nullptr), nullptr);
  EXPECT_EQ(last_error(), "Invalid input: sdk-vorn client handle cannot be null");

  mervok_sdk_client* client = mervok_sdk_client_new(R"({"base_url":"http://127.0.0.1:1"})");
  ASSERT_NE(client, nullptr);
  // Ordered by the check each one reaches: null pointer, then UTF-8 validity, then JSON parsing,
  // then required fields. In the first UTF-8 case the bytes {, ", a, ", : take indexes 0 to 4, so
  // the 0xFF byte sits at index 5; in the second the cut-off three-byte sequence starts at index
  // 2. An empty string fails as EOF at column 0.
  const struct {
    const char* argument;
    const char* expected;
  } cases[] = {
      {nullptr, "Invalid input: JSON argument cannot be null"},
      {"{\"a\":\xFF}", "Invalid input: invalid UTF-8 argument: invalid utf-8 sequence of 1 bytes from index 5"},
      {"ab\xE2\x82", "Invalid input: invalid UTF-8 argument: incomplete utf-8 byte sequence from index 2"},
      {"", "Serialization error: invalid JSON argument: EOF while parsing a value at line 1 column 0"},
      {"{\"event_type\":\"protect\"}",
       "Serialization error: invalid JSON argument: missing field `workload` at line 1 column 24"},
      {"{}", "Serialization error: invalid JSON argument: missing field `event_type` at line 1 column 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mervok_sdk_evidence(client, c.argument), nullptr);
    EXPECT_EQ(last_error(), c.expected);
  }
  // Freeing a null client does not touch the last error, so the message left by the loop is still
  // there for the next check.
  mervok_sdk_client_free(nullptr);
  EXPECT_EQ(last_error(), "Serialization error: invalid JSON argument: missing field `event_type` at line 1 column 2");
  mervok_sdk_client_free(client);
}

}  // namespace
