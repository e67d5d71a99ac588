// Key sources in request documents, their two-phase reading, and resolving
// them (or the older base64 member) into the key a workflow receives.
#include "ffi/key_input.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/key_text.h"
#include "internal/keyed_request.h"
#include "platform/model/record_mapping.h"
#include "support/base64.h"

namespace mervok::ffi {
namespace {

using test::KeyedRequest;

// Thirty-two bytes, the exact length resolution accepts, all of one nonzero value, so a moved-from
// or wiped key (all zeros) reads differently.
const std::string kKey(32, '\x07');
// Base64 of 32 bytes is 44 characters ending in one '=' pad, which the resolution cases below cut
// short and extend.
const std::string kKeyB64 = support::base64_encode(kKey);

// "inline:<key bytes>" / "managed:<reference>|<provider or ->" / "none" / the error text.
std::string read_source(const std::string& json) {
  // Reading errors come back as text too, so one table can hold both accepted forms and failures.
  auto request = platform::read_json_text<KeyedRequest>(json);
  if (!request) return request.error().text();
  // A null key_source and a missing one both arrive here as an empty optional.
  if (!request->key_source) return "none";
  // The source holds either the inline form or a managed reference, so anything not inline is read
  // as managed below.
  if (auto* inline_source = std::get_if<InlineKeySource>(&*request->key_source)) {
    return "inline:" + std::string(inline_source->key_b64);
  }
  const auto& managed = std::get<local::ManagedSymmetricKeyReference>(*request->key_source);
  // A missing or null provider prints as "-", while an empty provider name prints as nothing, so
  // "managed:|" shows an empty string is kept rather than treated as missing.
  return "managed:" + managed.key_reference + "|" + managed.provider_name.value_or("-");
}

// Member order is free, an array gives the members by position after the kind, unknown members are
// skipped even when they name a field of the other kind or hold the wrong type, and a null
// provider_name equals leaving it out.
TEST(KeySource, FormsThatReadAlike) {
  const struct {
    const char* json;
    const char* expected;
  } cases[] = {
      {R"({"key_source":{"kind":"inline","key_b64":"QQ=="}})", "inline:QQ=="},
      {R"({"key_source":{"key_b64":"QQ==","kind":"inline"}})", "inline:QQ=="},
      {R"({"key_source":["inline","QQ=="]})", "inline:QQ=="},
      {R"({"key_source":{"kind":"inline","key_b64":"QQ==","key_reference":5,"x":[{}]}})", "inline:QQ=="},
      {R"({"key_source":{"kind":"managed_reference","key_reference":"r"}})", "managed:r|-"},
      {R"({"key_source":{"provider_name":null,"kind":"managed_reference","key_reference":"r"}})", "managed:r|-"},
      {R"({"key_source":["managed_reference","r",null]})", "managed:r|-"},
      {R"({"key_source":["managed_reference","",""]})", "managed:|"},
      {R"({"key_source":{"kind":"managed_reference","key_reference":"r","provider_name":"p","key_b64":1}})",
       "managed:r|p"},
      {R"({"key_source":null})", "none"},
      {R"({})", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_source(c.json), c.expected) << c.json;
}

// In the array form the reported length counts only the elements after the kind, so
// ["managed_reference","r"] has 1 of the 2 expected. A top-level key_b64 does not fill a missing
// field of key_source, the kind's spelling is case-sensitive, and unknown members must still be
// valid JSON, as 1e999 shows.
TEST(KeySource, ReadingErrors) {
  const struct {
    const char* json;
    const char* expected;
  } cases[] = {
      {R"({"key_source":{"key_b64":"QQ=="}})", "missing field `kind` at line 1 column 32"},
      {R"({"key_source":[]})", "missing field `kind` at line 1 column 16"},
      {R"({"key_source":{"kind":"inline","kind":"inline"}})", "duplicate field `kind` at line 1 column 37"},
      {R"({"key_source":{"kind":"Inline"}})",
       "unknown variant `Inline`, expected `inline` or `managed_reference` at line 1 column 30"},
      {R"({"key_source":{"kind":5}})", "invalid type: integer `5`, expected variant identifier at line 1 column 23"},
      {R"({"key_source":5})",
       "invalid type: integer `5`, expected internally tagged enum FfiSymmetricKeySource at line 1 column 15"},
      {R"({"key_source":{"kind":"inline","key_b64":"a","key_b64":"b"}})",
       "duplicate field `key_b64` at line 1 column 60"},
      {R"({"key_source":{"kind":"inline"}})", "missing field `key_b64` at line 1 column 32"},
      {R"({"key_source":{"kind":"managed_reference"}, "key_b64":"x"})",
       "missing field `key_reference` at line 1 column 42"},
      {R"({"key_source":{"kind":"inline","key_b64":7}})",
       "invalid type: integer `7`, expected a string at line 1 column 44"},
      {R"({"key_source":{"kind":"managed_reference","key_reference":"r","provider_name":[]}})",
       "invalid type: sequence, expected a string at line 1 column 82"},
      {R"({"key_source":["managed_reference","r"]})",
       "invalid length 1, expected struct variant FfiSymmetricKeySource::ManagedReference with 2 elements at line 1 "
       "column 40"},
      {R"({"key_source":["inline"]})",
       "invalid length 0, expected struct variant FfiSymmetricKeySource::Inline with 1 element at line 1 column 25"},
      {R"({"key_source":["inline","a","b"]})",
       "invalid length 2, expected 1 element in sequence at line 1 column 33"},
      {R"({"key_source":["managed_reference","r",null,1]})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 47"},
      {R"({"key_source":{"kind":"inline","x":1e999}})", "number out of range at line 1 column 40"},
      {R"({"key_source":{"kind":"inline","key_b64":"a",}})", "trailing comma at line 1 column 46"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_source(c.json), c.expected) << c.json;
}

// The label only names the field in error texts; it does not choose which member of the request is
// read.
std::string resolve(const std::string& json, std::string_view label = "key_b64") {
  auto request = platform::read_json_text<KeyedRequest>(json);
  if (!request) return request.error().text();
  // key_source decides when present; key_b64 is used only when key_source is missing or null.
  auto input = resolve_symmetric_key_input(std::move(request->key_source), request->key_b64, label);
  if (!input) return input.error().text();
  // An inline key is encoded back to base64 so cases compare directly against key44.
  if (auto* key = std::get_if<support::SecretKey>(&*input))
    return "inline:" + support::base64_encode(test::text_of_key(*key));
  return "managed:" + std::get<local::ManagedSymmetricKeyReference>(*input).key_reference;
}

// A present key_source wins even over an invalid key_b64, and a managed reference passes with no
// check on its text. A 43-character prefix drops the '=' and fails on padding; the JSON escape
// adds a newline at offset 44, just past the key; 31, 33 and 0 decoded bytes fail the length rule.
TEST(KeyInput, ResolutionRulesAndTexts) {
  const std::string key44 = kKeyB64;
  const struct {
    std::string json;
    std::string label;
    std::string expected;
  } cases[] = {
      {R"({"key_source":{"kind":"inline","key_b64":")" + key44 + R"("},"key_b64":"not base64"})", "key_b64",
       "inline:" + key44},
      {R"({"key_source":{"kind":"inline","key_b64":"**"}})", "key_b64",
       "Invalid input: invalid base64 for key_b64: Invalid symbol 42, offset 0."},
      {R"({"key_b64":")" + key44.substr(0, 43) + R"("})", "key_b64",
       "Invalid input: invalid base64 for key_b64: Invalid padding"},
      {R"({"key_b64":")" + key44 + R"(\n"})", "key_b64",
       "Invalid input: invalid base64 for key_b64: Invalid symbol 10, offset 44."},
      {R"({"key_b64":")" + support::base64_encode(std::string(31, 'a')) + R"("})", "key_b64",
       "Invalid input: key_b64 must decode to exactly 32 bytes"},
      {R"({"key_b64":")" + support::base64_encode(std::string(33, 'a')) + R"("})", "new_key_b64",
       "Invalid input: new_key_b64 must decode to exactly 32 bytes"},
      {R"({"key_b64":""})", "key_b64", "Invalid input: key_b64 must decode to exactly 32 bytes"},
      {R"({})", "current_key_b64",
       "Invalid input: missing symmetric key input: provide either key_source or current_key_b64"},
      {R"({"key_source":null,"key_b64":")" + key44 + R"("})", "key_b64", "inline:" + key44},
      {R"({"key_source":{"kind":"managed_reference","key_reference":""},"key_b64":"**"})", "key_b64", "managed:"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.json, c.label), c.expected) << c.json;
}

// After the move the source reads as 32 zero bytes, and wipe() zeroes a key in place while keeping
// its length.
TEST(KeyInput, ReleasedKeysAreWiped) {
  auto key = decode_key_b64("key_b64", kKeyB64);
  ASSERT_TRUE(key.has_value());
  support::SecretKey moved = std::move(*key);
  EXPECT_EQ(test::text_of_key(*key), std::string(32, '\0'));
  EXPECT_EQ(test::text_of_key(moved), kKey);
  moved.wipe();
  EXPECT_EQ(test::text_of_key(moved), std::string(32, '\0'));
}

}  // namespace
}  // namespace mervok::ffi
