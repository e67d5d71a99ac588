// Signing and verifying with detached Ed25519 signatures end to end through
// the C interface against the fake platform: requests in order, the key and
// payload argument errors in their order, changed artifacts and other
// signers refused at their step, and every gate refusal ending the workflow.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "fakes/json_document.h"
#include "fakes/platform_defaults.h"
#include "host_text.h"
#include "mervok_sdk.h"

namespace {

using namespace mervok::test;
namespace defaults = mervok::test::platform_defaults;

// The first two key pairs of RFC 8032's test vectors.
const std::string kSeed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// The public key of the seed above; the artifact must carry its base64 as the signer key and its
// SHA-256 digest as the signer key id.
const std::string kPublicKey = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
// A second valid public key, used both as a wrong verifying key and as a substituted signer.
const std::string kOtherPublicKey = unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
constexpr const char* kHello = "aGVsbG8=";
// The host prefers tdf here, and signing must replace that with detached_signature. Purpose,
// labels and attributes come back word for word at the tail of each platform request.
constexpr const char* kRequest =
    R"({"workload":{"application":"app"},"resource":{"kind":"doc"},)"
    R"("preferred_artifact_profile":"tdf","purpose":"archive","labels":["l1"],"attributes":{"k":"v"}})";

// Builds the argument by concatenation with no escaping, so the error cases can pass malformed
// base64 straight through.
std::string sign_json(const std::string& key_b64, const std::string& content_b64 = kHello,
                      const std::string& request = kRequest) {
  return R"({"signing_key_b64":")" + key_b64 + R"(","content_b64":")" + content_b64 + R"(","request":)" + request + "}";
}
// The artifact goes in as base64 of the raw artifact JSON.
std::string verify_json(const std::string& key_b64, const std::string& content_b64, const std::string& artifact_b64) {
  return R"({"verifying_key_b64":")" + key_b64 + R"(","content_b64":")" + content_b64 + R"(","artifact_bytes_b64":")" +
         artifact_b64 + "\"}";
}

struct SignatureWorkflows : PlatformClientTest {
  // The raw artifact bytes of a successful signing.
  std::string signed_artifact(const std::string& request = kRequest) {
    // Signs the default content under the given request and expects success.
    const std::string result =
        take(mervok_sdk_sign_bytes_with_detached_signature(client, sign_json(encoded(kSeed), kHello, request).c_str()));
    EXPECT_EQ(last_error(), "");
    // Clearing the log makes each later request count start at zero for the verify under test.
    platform.clear();
    // Returns the decoded artifact JSON rather than its base64, so cases can edit its members.
    return decoded(member(result, "artifact_bytes_b64"));
  }
  // Defaults to the seed's own public key and the signed content; each case overrides one of them.
  std::string verify(const std::string& artifact, const std::string& key = kPublicKey, const char* content = kHello) {
    return take(mervok_sdk_verify_bytes_with_detached_signature(
        client, verify_json(encoded(key), content, encoded(artifact)).c_str()));
  }
};

TEST_F(SignatureWorkflows, SignThenVerifyWithTheRequestsInOrder) {
  const std::string signed_result =
      take(mervok_sdk_sign_bytes_with_detached_signature(client, sign_json(encoded(kSeed)).c_str()));
  ASSERT_EQ(last_error(), "");
  // sent[2] to sent[5] below are indexed by this route order.
  EXPECT_EQ(targets(platform), workflow_targets());
  const auto sent = platform.requests();
  // The host's preferred profile is replaced; the platform sees only detached_signature.
  EXPECT_TRUE(contains(sent[2].body, R"("preferred_artifact_profile":"detached_signature")")) << sent[2].body;
  // The artifact is raw JSON text; its SHA-256 is the artifact digest that registration and
  // evidence must carry.
  const std::string artifact_bytes = decoded(member(signed_result, "artifact_bytes_b64"));
  const std::string digest = sha256_digest(artifact_bytes);
  const std::string content_digest = sha256_digest("hello");
  // Descriptor members missing from the request are written out as null, so the exact bodies below
  // fix the library's serialization.
  const std::string descriptors =
      R"("workload":{"application":"app","environment":null,"component":null},"resource":{"kind":"doc","id":null,"mime_type":null})";
  const std::string tail = R"("purpose":"archive","labels":["l1"],"attributes":{"k":"v"}})";
  // The wrap key access plan carries only the content digest, since no artifact exists yet at this
  // step.
  EXPECT_EQ(
      sent[3].body,
      R"({"operation":"wrap",)" + descriptors +
          R"(,"artifact_profile":"detached_signature","key_reference":"local-detached-signature-key","content_digest":")" +
          content_digest + "\"," + tail);
  // Registration follows signing and carries the digest of the finished artifact bytes with a
  // fixed local key reference.
  EXPECT_EQ(sent[4].body,
            R"({"operation":"protect",)" + descriptors +
                R"(,"artifact_profile":"detached_signature","artifact_digest":")" + digest +
                R"(","artifact_locator":null,"decision_id":null,"key_reference":"local-detached-signature-key",)" +
                tail);
  EXPECT_EQ(sent[5].body, R"({"event_type":"protect",)" + descriptors +
                              R"(,"artifact_profile":"detached_signature","artifact_digest":")" + digest +
                              R"(","decision_id":null,"outcome":"success","occurred_at":null,)" + tail);

  // The result lists its sections in this order, and the artifact appears both embedded as JSON
  // and as base64.
  EXPECT_TRUE(signed_result.starts_with(R"({"prepared":{"caller":)")) << signed_result.substr(0, 100);
  EXPECT_TRUE(contains(signed_result, R"(,"key_access_plan":{)"));
  EXPECT_TRUE(contains(signed_result, R"(,"artifact":{"detached_signature":)" + artifact_bytes +
                                          R"(,"artifact_bytes_b64":")" + encoded(artifact_bytes) +
                                          R"(","artifact_digest":")" + digest + R"("},"artifact_registration":{)"));
  EXPECT_TRUE(contains(signed_result, R"(},"evidence":{)"));
  // Artifact members come in a fixed order, starting with version, profile and algorithm.
  EXPECT_TRUE(
      artifact_bytes.starts_with(R"({"version":1,"artifact_profile":"detached_signature","algorithm":"ed25519",)"))
      << artifact_bytes;
  EXPECT_EQ(member(artifact_bytes, "signer_public_key_b64"), encoded(kPublicKey));
  EXPECT_EQ(member(artifact_bytes, "signer_key_id"), sha256_digest(kPublicKey));
  // Ed25519 signatures are always 64 bytes.
  EXPECT_EQ(decoded(member(artifact_bytes, "signature_b64")).size(), 64u);

  // Deterministic: the same inputs and answers give the same bytes.
  platform.clear();
  // Ed25519 signing is deterministic and the fake answers are unchanged, so a second signing must
  // give byte-identical artifacts.
  const std::string again =
      take(mervok_sdk_sign_bytes_with_detached_signature(client, sign_json(encoded(kSeed)).c_str()));
  EXPECT_EQ(member(again, "artifact_bytes_b64"), member(signed_result, "artifact_bytes_b64"));

  platform.clear();
  const std::string verified = verify(artifact_bytes);
  ASSERT_EQ(last_error(), "");
  // Verifying skips bootstrap, the protection plan and registration.
  EXPECT_EQ(targets(platform),
            (std::vector<std::string>{std::string(routes::policy_resolve), std::string(routes::key_access_plan),
                                      std::string(routes::evidence)}));
  const auto checked = platform.requests();
  // The access resolve carries the content's digest and its size of 5 bytes, not an artifact
  // digest.
  EXPECT_EQ(checked[0].body, R"({"operation":"access",)" + descriptors + R"(,"content_digest":")" + content_digest +
                                 R"(","content_size_bytes":5,)" + tail);
  EXPECT_EQ(
      checked[1].body,
      R"({"operation":"unwrap",)" + descriptors +
          R"(,"artifact_profile":"detached_signature","key_reference":"local-detached-signature-key","content_digest":")" +
          content_digest + "\"," + tail);
  EXPECT_EQ(checked[2].body, R"({"event_type":"access",)" + descriptors +
                                 R"(,"artifact_profile":"detached_signature","artifact_digest":")" + digest +
                                 R"(","decision_id":null,"outcome":"success","occurred_at":null,)" + tail);
  // The verify result opens with the parsed artifact, its digest and then the policy resolution.
  EXPECT_TRUE(verified.starts_with(R"({"artifact":)" + artifact_bytes + R"(,"artifact_digest":")" + digest +
                                   R"(","policy_resolution":{)"))
      << verified.substr(0, 200);
  EXPECT_TRUE(contains(verified, R"(},"key_access_plan":{)"));
  EXPECT_TRUE(contains(verified, R"(},"content_binding":{"tenant_id":")"));
  // In the content binding, raw_cid repeats the content digest.
  EXPECT_TRUE(contains(verified, R"("content_digest":")" + content_digest + R"(","content_size_bytes":5,"raw_cid":")" +
                                     content_digest + R"("},"evidence":{)"));
}

// Every case fails before any request. Where a key is bad the content is bad too, so the error
// shows that key checks come before content checks, and content checks before the artifact checks.
TEST_F(SignatureWorkflows, KeyAndPayloadErrorsInTheirOrder) {
  const std::string seed = encoded(kSeed);
  const std::string key = encoded(kPublicKey);
  const struct {
    std::string json;
    bool sign;
    const char* expected;
  } cases[] = {
      {sign_json("AAA", "!"), true, "Invalid input: invalid base64 for signing_key_b64: Invalid padding"},
      {sign_json(encoded(kSeed + kPublicKey), "!"), true,
       "Invalid input: signing_key_b64 must decode to exactly 32 bytes"},
      {sign_json(encoded(kSeed.substr(1)), "!"), true,
       "Invalid input: signing_key_b64 must decode to exactly 32 bytes"},
      {sign_json(seed, "YWJ"), true, "Invalid input: invalid base64 for content_b64: Invalid padding"},
      {R"({"signing_key_b64":")" + seed + R"(","content_b64":""})", true,
       "Serialization error: invalid JSON argument: missing field `request` at line 1 column 83"},
      {verify_json("*", "!", "!"), false,
       "Invalid input: invalid base64 for verifying_key_b64: Invalid symbol 42, offset 0."},
      {verify_json(encoded(kPublicKey.substr(1)), "!", "!"), false,
       "Invalid input: verifying_key_b64 must decode to exactly 32 bytes"},
      {verify_json(key, "YWJ", "!"), false, "Invalid input: invalid base64 for content_b64: Invalid padding"},
      {verify_json(key, "", "YW="), false, "Invalid input: invalid base64 for artifact_bytes_b64: Invalid padding"},
      {verify_json(key, "", ""), false,
       "Serialization error: failed to decode local detached signature artifact: EOF while parsing a value at line 1 "
       "column 0"},
  };
  // Each case calls the sign or verify export according to its flag.
  for (const auto& c : cases) {
    const char* json = c.json.c_str();
    EXPECT_EQ(take(c.sign ? mervok_sdk_sign_bytes_with_detached_signature(client, json)
                          : mervok_sdk_verify_bytes_with_detached_signature(client, json)),
              "(null)");
    EXPECT_EQ(last_error(), c.expected) << c.json;
  }
  // With both arguments null, the handle is the one reported, so it is checked first.
  EXPECT_EQ(take(mervok_sdk_sign_bytes_with_detached_signature(nullptr, nullptr)), "(null)");
  EXPECT_EQ(last_error(), "Invalid input: sdk-vorn client handle cannot be null");
  // No case in the table and not the null-handle call reached the platform.
  EXPECT_EQ(platform.request_count(), 0u);
}

// Each case is refused either locally before any request (0) or after the resolve and the key
// access plan (2), which shows which checks run before the platform is asked.
TEST_F(SignatureWorkflows, ChangedArtifactsAndOtherSignersAreRefusedAtTheirStep) {
  const std::string artifact = signed_artifact();
  // The same signing under label l2 has a different binding hash and signature, so a later case
  // can pair it with the original's signature.
  const std::string relabelled = signed_artifact(replaced(kRequest, R"(["l1"])", R"(["l2"])"));
  // A 32-byte key that the expected error shows is refused as an Ed25519 verifying key.
  const std::string off_curve = unhex("0200000000000000000000000000000000000000000000000000000000000000");
  // Swaps the signer key and its matching key id together, so the key-id check passes and the
  // failure moves on to the signature itself.
  const auto with_signer = [&](const std::string& key) {
    return json_changed(artifact, {{"signer_public_key_b64", json_quoted(encoded(key))},
                                   {"signer_key_id", json_quoted(sha256_digest(key))}});
  };
  const struct {
    const char* name;
    std::string artifact;
    std::string key;
    const char* content;
    std::string expected;  // a prefix when it ends in ": "
    std::size_t requests;
  } cases[] = {
      {"content differs in one byte", artifact, kPublicKey,
       "aGVsbHA=", "Invalid input: detached signature content digest does not match the provided content", 0},
      {"size alone changed", json_changed(artifact, {{"content_size_bytes", "6"}}), kPublicKey, kHello,
       "Invalid input: detached signature content size does not match the provided content", 0},
      {"version 2 with another profile",
       json_changed(artifact, {{"version", "2"}, {"artifact_profile", R"("envelope")"}}), kPublicKey, kHello,
       "Invalid input: unsupported local detached signature artifact version 2", 0},
      {"envelope profile", json_changed(artifact, {{"artifact_profile", R"("envelope")"}}), kPublicKey, kHello,
       "Invalid input: unsupported artifact profile Envelope for detached signature verification", 0},
      {"not JSON", "{", kPublicKey, kHello,
       "Serialization error: failed to decode local detached signature artifact: ", 0},
      {"another signer's key", artifact, kOtherPublicKey, kHello,
       "Invalid input: provided verifying key does not match the detached signature artifact signer", 2},
      {"public key replaced, key id kept",
       json_changed(artifact, {{"signer_public_key_b64", json_quoted(encoded(kOtherPublicKey))}}), kOtherPublicKey,
       kHello, "Invalid input: provided verifying key id does not match the detached signature artifact signer", 2},
      {"labels edited", json_changed(artifact, {{"labels", R"(["l2"])"}}), kPublicKey, kHello,
       "Invalid input: detached signature binding hash does not match the embedded metadata binding", 2},
      {"binding hash absent", replaced(artifact, R"(,"binding_hash":")" + member(artifact, "binding_hash") + "\"", ""),
       kPublicKey, kHello,
       "Invalid input: detached signature binding hash does not match the embedded metadata binding", 2},
      {"labels edited and binding hash recomputed: a signature over another binding",
       json_changed(relabelled, {{"signature_b64", json_quoted(member(artifact, "signature_b64"))}}), kPublicKey,
       kHello, "Invalid input: detached signature verification failed: ", 2},
      {"signature not base64", json_changed(artifact, {{"signature_b64", R"("!!!!")"}}), kPublicKey, kHello,
       "Serialization error: failed to decode detached signature bytes: Invalid symbol 33, offset 0.", 2},
      {"63-byte signature",
       json_changed(artifact, {{"signature_b64",
                                json_quoted(encoded(decoded(member(artifact, "signature_b64")).substr(0, 63)))}}),
       kPublicKey, kHello, "Serialization error: invalid detached signature bytes: ", 2},
      {"verifying key off the curve", with_signer(off_curve), off_curve, kHello,
       "Invalid input: invalid Ed25519 verifying key: ", 2},
      {"another signer named in full", with_signer(kOtherPublicKey), kOtherPublicKey, kHello,
       "Invalid input: detached signature verification failed: ", 2},
  };
  // Each case starts from an empty log, so the request count belongs to that case alone.
  for (const auto& c : cases) {
    platform.clear();
    EXPECT_EQ(verify(c.artifact, c.key, c.content), "(null)") << c.name;
    const std::string error = last_error();
    // Prefix cases end in detail from a decoder or the signature check, so the error must also run
    // past the prefix.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.expected) && error.size() > c.expected.size()) << c.name << ": " << error;
    } else {
      EXPECT_EQ(error, c.expected) << c.name;
    }
    // 0 means refused before the policy resolve. 2 means refused after the resolve and the key
    // access plan, with no evidence sent.
    EXPECT_EQ(platform.request_count(), c.requests) << c.name;
  }
  // The untouched artifact still verifies.
  platform.clear();
  EXPECT_NE(verify(artifact), "(null)") << last_error();
}

// Each case makes one route refuse. The workflow must stop right there, so the count ends at that
// route and the last request targets it.
TEST_F(SignatureWorkflows, GateRefusalsEndTheWorkflow) {
  // Signed under the default answers, before any case alters a route.
  const std::string artifact = signed_artifact();
  const struct {
    bool sign;
    std::string_view route;
    Response answer;
    const char* expected;
    std::size_t requests;
  } cases[] = {
      {true, routes::key_access_plan, Response::json(defaults::key_access_plan_for("wrap", "envelope")),
       "Invalid input: key access plan returned unexpected artifact profile Envelope", 4},
      {true, routes::artifact_register, changed_answer(routes::artifact_register, {{"registration.accepted", "false"}}),
       "Invalid input: artifact registration was not accepted", 5},
      {true, routes::evidence, changed_answer(routes::evidence, {{"ingestion.accepted", "false"}}),
       "Invalid input: evidence ingestion was not accepted", 6},
      {false, routes::policy_resolve, changed_answer(routes::policy_resolve, {{"decision.allow", "false"}}),
       "Invalid input: policy resolution denied the access operation", 1},
      {false, routes::key_access_plan, Response::json(defaults::key_access_plan_for("wrap", "detached_signature")),
       "Invalid input: key access plan returned unexpected operation Wrap", 2},
      {false, routes::key_access_plan,
       changed(defaults::key_access_plan_for("unwrap", "detached_signature"), {{"decision.allow", "false"}}),
       "Invalid input: key access plan denied the local cryptographic operation", 2},
      {false, routes::evidence, Response::json("down", 503), "Server error: HTTP 503: down", 3},
  };
  // clear_responses restores the defaults, so only this case's route is altered.
  for (const auto& c : cases) {
    platform.clear();
    platform.clear_responses();
    platform.set_response(c.route, c.answer);
    const std::string result =
        c.sign ? take(mervok_sdk_sign_bytes_with_detached_signature(client, sign_json(encoded(kSeed)).c_str()))
               : verify(artifact);
    EXPECT_EQ(result, "(null)") << c.expected;
    EXPECT_EQ(last_error(), c.expected);
    // Signing reaches the plan 4th, registration 5th and evidence 6th; verifying reaches the
    // resolve 1st, the plan 2nd and evidence 3rd.
    EXPECT_EQ(platform.request_count(), c.requests) << c.expected;
    EXPECT_EQ(targets(platform).back(), c.route) << c.expected;
  }
}

}  // namespace
