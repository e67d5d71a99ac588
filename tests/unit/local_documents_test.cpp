// The argument documents of the local exports (read only) and their result
// documents (write only).
#include <gtest/gtest.h>

#include <string>

#include "ffi/request_documents.h"
#include "local/artifacts/digest.h"
#include "local/engine/envelope_workflows.h"
#include "local/engine/signature_workflows.h"
#include "local/engine/tdf_workflows.h"
#include "support/base64.h"

namespace mervok::ffi {
namespace {

// Turns a read into "ok" or the error text, so read_error for different document types has one
// function-pointer type and the rows can share one table.
template <class Document>
std::string read_error(std::string_view json) {
  auto document = platform::read_json_text<Document>(json);
  return document ? "ok" : document.error().text();
}

TEST(RequestDocuments, ShapesAndErrors) {
  // Each row pairs a reader with its input and expected outcome. The texts show what reading
  // takes: a member differing only in letter case, such as Key_b64, is skipped; a repeated member
  // is refused at the closing quote of its second name, column 25; the array form must give
  // exactly the struct's member count, with an extra element reported as trailing characters; and
  // a nested request is checked for its own missing members.
  const struct {
    std::string (*read)(std::string_view);
    const char* json;
    const char* expected;
  } cases[] = {
      {read_error<FfiEnvelopeAccessRequest>, R"({"artifact_bytes_b64":"x"})", "ok"},
      {read_error<FfiEnvelopeAccessRequest>, R"({"key_source":null,"key_b64":null,"artifact_bytes_b64":"x","Key_b64":{}})", "ok"},
      {read_error<FfiEnvelopeAccessRequest>, R"({"key_b64":null,"key_b64":"a","artifact_bytes_b64":"x"})",
       "duplicate field `key_b64` at line 1 column 25"},
      {read_error<FfiEnvelopeAccessRequest>, R"([null,null,"x"])", "ok"},
      {read_error<FfiEnvelopeAccessRequest>, R"(["x"])",
       "invalid length 1, expected struct FfiEnvelopeAccessRequest with 3 elements at line 1 column 5"},
      {read_error<FfiEnvelopeAccessRequest>, R"([])",
       "invalid length 0, expected struct FfiEnvelopeAccessRequest with 3 elements at line 1 column 2"},
      {read_error<FfiEnvelopeAccessRequest>, R"([null,null,"x",1])", "trailing characters at line 1 column 16"},
      {read_error<FfiEnvelopeAccessRequest>, R"({"artifact_bytes_b64":null})",
       "invalid type: null, expected a string at line 1 column 26"},
      {read_error<FfiEnvelopeAccessRequest>, R"({})", "missing field `artifact_bytes_b64` at line 1 column 2"},
      {read_error<FfiEnvelopeProtectRequest>, R"({})", "missing field `plaintext_b64` at line 1 column 2"},
      {read_error<FfiEnvelopeProtectRequest>, R"(true)",
       "invalid type: boolean `true`, expected struct FfiEnvelopeProtectRequest at line 1 column 4"},
      {read_error<FfiEnvelopeProtectRequest>, R"({"plaintext_b64":"","request":{"workload":{"application":"a"}}})",
       "missing field `resource` at line 1 column 62"},
      {read_error<FfiEnvelopeRewrapRequest>, R"([null,null,null,null,"x"])", "ok"},
      {read_error<FfiEnvelopeRewrapRequest>, R"([null,null,null,null])",
       "invalid length 4, expected struct FfiEnvelopeRewrapRequest with 5 elements at line 1 column 21"},
      {read_error<FfiEnvelopeRewrapRequest>, R"({})", "missing field `artifact_bytes_b64` at line 1 column 2"},
      {read_error<FfiTdfSetAttributesRequest>, R"([null,null,"x"])", "ok"},
      {read_error<FfiTdfSetAttributesRequest>, R"({"artifact_bytes_b64":"x","attributes":null})",
       "invalid type: null, expected a map at line 1 column 43"},
      {read_error<FfiTdfEditAttributesRequest>, R"([null,null,"x"])", "ok"},
      {read_error<FfiTdfEditAttributesRequest>, R"({"artifact_bytes_b64":"x","edit":null})",
       "invalid type: null, expected struct LocalAttributeEdit at line 1 column 37"},
      {read_error<FfiPrepareLocalProtectionRequest>, R"({})", "missing field `content_b64` at line 1 column 2"},
      {read_error<FfiDetachedSignatureSignRequest>, R"({})", "missing field `signing_key_b64` at line 1 column 2"},
      {read_error<FfiDetachedSignatureSignRequest>, R"({"content_b64":"","signing_key_b64":""})",
       "missing field `request` at line 1 column 39"},
      {read_error<FfiDetachedSignatureVerifyRequest>, R"({})", "missing field `verifying_key_b64` at line 1 column 2"},
      {read_error<FfiDetachedSignatureVerifyRequest>, R"({"verifying_key_b64":"","artifact_bytes_b64":""})",
       "missing field `content_b64` at line 1 column 48"},
      {read_error<FfiDetachedSignatureVerifyRequest>, R"(null)",
       "invalid type: null, expected struct FfiDetachedSignatureVerifyRequest at line 1 column 4"},
  };
  // The input is streamed on failure so the failing row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;
}

TEST(RequestDocuments, PayloadTextsReferIntoTheInputUnlessEscaped) {
  const std::string plain = R"({"artifact_bytes_b64":"QUJD"})";
  auto borrowed = platform::read_json_text<FfiEnvelopeAccessRequest>(plain);
  ASSERT_TRUE(borrowed.has_value());
  // Without escapes the member is a view into `plain` itself: offset 23 is the first character
  // after `{"artifact_bytes_b64":"`, which spans 23 characters.
  EXPECT_EQ(borrowed->artifact_bytes_b64.view(), "QUJD");
  EXPECT_EQ(borrowed->artifact_bytes_b64.view().data(), plain.data() + 23);
  // The escape "\/" makes the value differ from the input bytes, so it cannot be a view into them;
  // the value is held as "QU/D", and the move below checks that this held copy survives moving the
  // record.
  auto escaped = platform::read_json_text<FfiEnvelopeAccessRequest>(R"({"artifact_bytes_b64":"QU\/D"})");
  ASSERT_TRUE(escaped.has_value());
  const FfiEnvelopeAccessRequest moved = std::move(*escaped);
  EXPECT_EQ(moved.artifact_bytes_b64.view(), "QU/D");
}

TEST(RequestDocuments, DefaultsAndLastValueWins) {
  auto set = platform::read_json_text<FfiTdfSetAttributesRequest>(
      R"({"artifact_bytes_b64":"x","attributes":{"a":"1","a":"2"}})");
  ASSERT_TRUE(set.has_value());
  // Inside the attributes map a repeated key is not an error: the later value "2" replaces "1",
  // unlike a repeated top-level member.
  EXPECT_EQ(set->attributes, (platform::TextMap{{"a", "2"}}));
  auto edit = platform::read_json_text<FfiTdfEditAttributesRequest>(R"({"artifact_bytes_b64":"x"})");
  ASSERT_TRUE(edit.has_value());
  // An absent edit reads as an edit with nothing to set and nothing to remove.
  EXPECT_TRUE(edit->edit.set.empty() && edit->edit.remove.empty());
}

TEST(ResultDocuments, ArtifactWrapperCarriesTheExactBytesAndTheirDigest) {
  // The artifact bytes as a workflow wrote them: the wrapper encodes exactly these.
  local::ProducedArtifact<local::LocalEnvelopeArtifact> wrapper;
  // The default record's own JSON serves as the artifact bytes; bytes and digest are set by hand,
  // and the written wrapper must carry the record inline, then these same bytes in base64, then
  // their sha256 digest, in that order.
  const std::string bytes(platform::write_json(wrapper.record).view());
  wrapper.bytes = bytes;
  wrapper.digest = local::sha256_digest(bytes);
  const std::string written(platform::write_json(wrapper).view());
  EXPECT_EQ(written, R"({"envelope":)" + bytes + R"(,"artifact_bytes_b64":")" + support::base64_encode(bytes) +
                         R"(","artifact_digest":")" + local::sha256_digest(bytes) + R"("})");

  local::LocalTdfAccessResult access;
  // A default access result still writes its nested artifact and evidence objects, and an empty
  // plaintext as an empty string rather than leaving the member out.
  const std::string access_json(platform::write_json(access).view());
  EXPECT_TRUE(access_json.starts_with(R"({"artifact":{)"));
  EXPECT_NE(access_json.find(R"(,"plaintext_b64":"","evidence":{)"), std::string::npos);
  access.plaintext_b64 = "aGk=";  // the plaintext is opened into the document as its base64
  EXPECT_NE(std::string(platform::write_json(access).view()).find(R"("plaintext_b64":"aGk=")"), std::string::npos);
}

TEST(ResultDocuments, MembersInOrder) {
  // Collects member names at depth 1 only. Inside a string a backslash skips the next character,
  // so an escaped quote does not end it, and characters are kept only at depth 1; a colon at depth
  // 1 then marks the string just read as a name. For `{"a":{"b":"c"}}` the result is "a,": "b"
  // sits at depth 2 and "c" is never followed by a colon.
  const auto keys_of = [](std::string_view json) {
    // Top-level member names, in order.
    std::string keys;
    int depth = 0;
    bool in_string = false;
    std::string current;
    for (std::size_t i = 0; i < json.size(); ++i) {
      const char c = json[i];
      if (in_string) {
        if (c == '\\') { ++i; continue; }
        if (c == '"') in_string = false; else if (depth == 1) current += c;
        continue;
      }
      if (c == '"') { in_string = true; current.clear(); }
      else if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') --depth;
      else if (c == ':' && depth == 1) keys += current + ",";
    }
    return keys;
  };
  // Each result is written from a default-constructed record, so these strings pin the declared
  // member order alone, whatever the values.
  EXPECT_EQ(keys_of(platform::write_json(local::LocalEnvelopeProtectResult{}).view()),
            "prepared,key_access_plan,artifact,artifact_registration,evidence,");
  EXPECT_EQ(keys_of(platform::write_json(local::LocalEnvelopeAccessResult{}).view()),
            "artifact,artifact_digest,policy_resolution,key_access_plan,plaintext_b64,evidence,");
  EXPECT_EQ(keys_of(platform::write_json(local::LocalEnvelopeRewrapResult{}).view()),
            "content_binding,policy_resolution,protection_plan,key_access_plan,original_artifact_digest,artifact,"
            "artifact_registration,evidence,");
  EXPECT_EQ(keys_of(platform::write_json(local::LocalTdfRewriteResult{}).view()),
            "content_binding,manifest,policy_resolution,protection_plan,key_access_plan,original_artifact_digest,"
            "artifact,artifact_registration,evidence,");
  EXPECT_EQ(keys_of(platform::write_json(local::LocalDetachedSignatureVerifyResult{}).view()),
            "artifact,artifact_digest,policy_resolution,key_access_plan,content_binding,evidence,");
  EXPECT_EQ(keys_of(platform::write_json(local::LocalTdfAccessResult{}).view()),
            "artifact,manifest,artifact_digest,policy_resolution,key_access_plan,plaintext_b64,evidence,");
  // ProducedArtifact writes its record under a name that depends on the artifact type, ahead of
  // the bytes and the digest.
  EXPECT_EQ(keys_of(platform::write_json(local::ProducedArtifact<local::LocalDetachedSignatureArtifact>{}).view()),
            "detached_signature,artifact_bytes_b64,artifact_digest,");
  EXPECT_EQ(keys_of(platform::write_json(local::ProducedArtifact<local::LocalTdfArtifact>{}).view()),
            "tdf,artifact_bytes_b64,artifact_digest,");
}

}  // namespace
}  // namespace mervok::ffi
