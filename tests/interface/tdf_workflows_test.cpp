// The local TDF workflows end to end through the C interface against the
// fake platform: the requests each sends and in what order, when the manifest
// is decrypted before the platform is asked, what rewrap and the attribute
// rewrites change, and how wrong keys, tampering and refusals end a call.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "fakes/json_document.h"
#include "fakes/platform_defaults.h"
#include "host_text.h"
#include "mervok_sdk.h"

namespace {

using namespace mervok::test;

// Inline keys are passed as base64 members of the argument.
constexpr std::string_view kKey1 = "ERERERERERERERERERERERERERERERERERERERERERE=";
constexpr std::string_view kKey2 = "IiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiIiI=";
// The fixture registers this key under reference ref-1 at provider vault.
constexpr std::string_view kManagedKey = "MzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzMzM=";
constexpr std::string_view kPlaintextB64 = "aGVsbG8gVERG";  // "hello TDF"
// Names ref-1 at provider vault, matching the fixture's provider entry.
constexpr std::string_view kManaged =
    R"("key_source":{"kind":"managed_reference","key_reference":"ref-1","provider_name":"vault"})";

// A key given as a plain base64 member of the argument: "key_b64":"...".
std::string key_b64_member(std::string_view key, std::string_view name = "key_b64") {
  // Name and key are inserted unescaped; none used here contains a quote.
  return "\"" + std::string(name) + "\":\"" + std::string(key) + "\"";
}

std::string artifact_bytes_b64(const std::string& response) { return member(response, "artifact_bytes_b64"); }

// The artifact must decode and parse as JSON for the test to go on.
JsonDocument decode_artifact(std::string_view b64) { return JsonDocument::parse(decoded(b64)).value(); }
std::string encode_artifact(const JsonDocument& artifact) { return encoded(artifact.text()); }

// The binding hash of an artifact as opening recomputes it: the digest of the
// binding record made of the artifact's members and its plain policy context.
std::string binding_hash_of(const JsonDocument& artifact) {
  // Appends members in a fixed order, stripping any prefix up to '.'. Example:
  // "policy_context.labels" gives "labels"; "tenant_id" has no '.', so find returns npos, npos + 1
  // wraps to 0 and the whole name stays.
  std::string binding = R"({"version":1)";
  for (const std::string_view path : {"tenant_id", "raw_cid", "content_digest", "content_size_bytes",
                                      "policy_context.workload", "policy_context.resource", "policy_context.purpose",
                                      "policy_context.labels", "policy_context.attributes", "binding_targets"}) {
    // get(...).value() inserts the member's raw JSON text, so the record mirrors the artifact's
    // own serialization.
    binding += ",\"" + std::string(path.substr(path.find('.') + 1)) + "\":" + artifact.get(path).value();
  }
  return sha256_digest(binding + "}");
}

struct TdfWorkflows : PlatformClientTest {
  // The extra configuration starts with a comma to join the fixture's own settings: a provider
  // vault that supports wrapped_key_reference transport and holds key ref-1.
  TdfWorkflows()
      : PlatformClientTest(R"(,"managed_symmetric_key_providers":[{"name":"vault",)"
                           R"("supported_transport_modes":["wrapped_key_reference"],"keys":{"ref-1":")" +
                           std::string(kManagedKey) + R"("}}])") {}

  // Every protect uses the same plaintext and request: envelope preferred, labels in b,a order and
  // one attribute. Only the key member varies.
  std::string protect(std::string_view key_member) {
    const std::string request =
        "{" + std::string(key_member) + R"(,"plaintext_b64":")" + std::string(kPlaintextB64) +
        R"(","request":{"workload":{"application":"app"},"resource":{"kind":"doc"},)"
        R"("preferred_artifact_profile":"envelope","labels":["b","a"],"attributes":{"k":"v"}}})";
    return take(mervok_sdk_protect_bytes_with_tdf(client, request.c_str()));
  }
  // The artifact of an inline-key protect, with the request log cleared.
  std::string protected_artifact(std::string_view key = kKey1) {
    // Protects under an inline key.
    const std::string response = protect(key_b64_member(key));
    EXPECT_EQ(last_error(), "");
    // Clears the log, so counts start at the caller's next call.
    platform.clear();
    return artifact_bytes_b64(response);
  }
  // Key members are passed as raw JSON text, so managed key sources and two-key rewrap members fit
  // the same helpers.
  std::string access(std::string_view key_member, std::string_view artifact) {
    const std::string request =
        "{" + std::string(key_member) + R"(,"artifact_bytes_b64":")" + std::string(artifact) + "\"}";
    return take(mervok_sdk_access_bytes_with_tdf(client, request.c_str()));
  }
  std::string rewrap(std::string_view keys, std::string_view artifact) {
    const std::string request = "{" + std::string(keys) + R"(,"artifact_bytes_b64":")" + std::string(artifact) + "\"}";
    return take(mervok_sdk_rewrap_bytes_with_tdf(client, request.c_str()));
  }
  // extra is raw text after the artifact member and must start with a comma; when it is empty,
  // attributes are left out.
  std::string set_attributes(std::string_view key_member, std::string_view artifact, std::string_view extra = "") {
    const std::string request = "{" + std::string(key_member) + R"(,"artifact_bytes_b64":")" + std::string(artifact) +
                                "\"" + std::string(extra) + "}";
    return take(mervok_sdk_set_tdf_attributes(client, request.c_str()));
  }
  std::string edit_attributes(std::string_view key_member, std::string_view artifact, std::string_view edit) {
    const std::string request = "{" + std::string(key_member) + R"(,"artifact_bytes_b64":")" + std::string(artifact) +
                                R"(","edit":)" + std::string(edit) + "}";
    return take(mervok_sdk_edit_tdf_attributes(client, request.c_str()));
  }

  // Each request as "route operation", e.g. "key-access-plan unwrap".
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    for (const auto& request : platform.requests()) {
      // Drops the "/v1/sdk/" prefix, so entries read as route names.
      std::string entry(request.path().substr(std::string_view("/v1/sdk/").size()));
      // Evidence names its step in event_type, the other routes in operation.
      const std::string operation =
          member(request.body, request.path() == routes::evidence ? "event_type" : "operation");
      // A missing member reads as "(absent)"; bootstrap has neither member, so its entry is just
      // "bootstrap".
      if (operation != "(absent)") entry += " " + operation;
      out.push_back(entry);
    }
    return out;
  }
};

using Log = std::vector<std::string>;
// Every rewrite (rewrap, set or edit attributes) sends this sequence, with each gate under
// operation rewrap.
const Log kRewriteLog = {"bootstrap",
                         "policy-resolve rewrap",
                         "protection-plan rewrap",
                         "key-access-plan rewrap",
                         "artifact-register rewrap",
                         "evidence rewrap"};

TEST_F(TdfWorkflows, ProtectThenAccessRoundTrip) {
  // The bootstrap gate sees tdf even though the host prefers envelope.
  platform.set_response(routes::bootstrap,
                        changed_answer(routes::bootstrap, {{"supported_artifact_profiles", R"(["tdf"])"}}));
  const std::string protected_response = protect(key_b64_member(kKey1));
  ASSERT_EQ(last_error(), "");
  // Protect's key access plan is a wrap, while registration and evidence carry protect.
  EXPECT_EQ(log(), (Log{"bootstrap", "policy-resolve protect", "protection-plan protect", "key-access-plan wrap",
                        "artifact-register protect", "evidence protect"}));
  const auto requests = platform.requests();
  // requests[2] is the protection plan, and it asks for tdf.
  EXPECT_NE(requests[2].body.find(R"("preferred_artifact_profile":"tdf")"), std::string::npos);
  EXPECT_NE(requests[3].body.find(R"("artifact_profile":"tdf","key_reference":"local-tdf-key")"), std::string::npos);
  // The local protect sends no decision id and a fixed local key reference.
  EXPECT_NE(requests[4].body.find(R"("decision_id":null,"key_reference":"local-tdf-key")"), std::string::npos);
  EXPECT_NE(requests[5].body.find(R"("decision_id":null,"outcome":"success","occurred_at":null)"), std::string::npos);

  const std::string artifact = artifact_bytes_b64(protected_response);
  const std::string digest = member(protected_response, "artifact_digest");
  const std::string bytes = decoded(artifact);
  // artifact_digest is the SHA-256 of the decoded artifact, and registration sends the same
  // digest.
  EXPECT_EQ(digest, sha256_digest(bytes));
  EXPECT_NE(requests[4].body.find(digest), std::string::npos);
  // The protect writes meta_version 1, which the attribute rewrites later count up from.
  EXPECT_TRUE(bytes.starts_with(R"({"version":1,"meta_version":1,"artifact_profile":"tdf","algorithm":"aes256_gcm")"));
  EXPECT_NE(bytes.find(R"("policy_context":{"workload":{"application":"app")"), std::string::npos);

  platform.clear();
  const std::string accessed = access(key_b64_member(kKey1), artifact);
  ASSERT_EQ(last_error(), "");
  EXPECT_EQ(member(accessed, "plaintext_b64"), kPlaintextB64);
  EXPECT_EQ(member(accessed, "artifact_digest"), digest);
  // Access skips bootstrap, the protection plan and registration.
  EXPECT_EQ(log(), (Log{"policy-resolve access", "key-access-plan unwrap", "evidence access"}));
  // The access evidence keeps the labels in their b,a order and the attributes from the artifact.
  EXPECT_NE(platform.requests()[2].body.find(R"("labels":["b","a"],"attributes":{"k":"v"})"), std::string::npos);
}

TEST_F(TdfWorkflows, RewrapMovesTheArtifactToTheNewKey) {
  // Set before the protect, so the rewrap's resolve also names fresh as the binding target.
  platform.set_response(routes::policy_resolve,
                        changed_answer(routes::policy_resolve, {{"handling.bind_policy_to", R"(["fresh"])"}}));
  const std::string artifact = protected_artifact();
  JsonDocument input = decode_artifact(artifact);
  input.set("meta_version", "7");  // not bound by the AAD
  // Rewrapping this copy shows that the input's meta_version is kept and not reset.
  const std::string seven = encode_artifact(input);

  const std::string response =
      rewrap(key_b64_member(kKey1, "current_key_b64") + "," + key_b64_member(kKey2, "new_key_b64"), seven);
  ASSERT_EQ(last_error(), "");
  EXPECT_EQ(log(), kRewriteLog);
  // The original digest is that of the bytes submitted, the meta_version 7 copy, not the first
  // artifact.
  EXPECT_EQ(member(response, "original_artifact_digest"), sha256_digest(decoded(seven)));
  const JsonDocument rewrapped = decode_artifact(artifact_bytes_b64(response));
  EXPECT_EQ(rewrapped.get("meta_version"), "7");
  // Binding targets come from the rewrap's resolve answer.
  EXPECT_EQ(rewrapped.get("binding_targets"), R"(["fresh"])");
  // Content digest and policy context carry over unchanged.
  EXPECT_EQ(rewrapped.get("content_digest"), input.get("content_digest"));
  EXPECT_EQ(rewrapped.get("policy_context"), input.get("policy_context"));

  platform.clear();
  // Only the new key opens the result; the old key fails at manifest decryption.
  EXPECT_NE(access(key_b64_member(kKey2), artifact_bytes_b64(response)), "(null)") << last_error();
  EXPECT_EQ(access(key_b64_member(kKey1), artifact_bytes_b64(response)), "(null)");
  EXPECT_TRUE(last_error().starts_with("Server error: local TDF manifest decryption failed: "));

  // The same key again still writes a new artifact.
  const std::string again =
      rewrap(key_b64_member(kKey1, "current_key_b64") + "," + key_b64_member(kKey1, "new_key_b64"), artifact);
  // Even under the same key, the rewrap's output bytes and digest differ from its input.
  EXPECT_NE(artifact_bytes_b64(again), artifact);
  EXPECT_NE(member(again, "artifact_digest"), member(again, "original_artifact_digest"));
}

TEST_F(TdfWorkflows, AttributeRewritesChangeManifestAndMetaVersion) {
  const std::string artifact = protected_artifact();
  // value_or lets a missing attributes member compare as the text "(absent)".
  const auto attributes_of = [](const std::string& response) {
    return decode_artifact(artifact_bytes_b64(response)).get("policy_context.attributes").value_or("(absent)");
  };

  // The given map replaces the artifact's attributes as a whole.
  const std::string set = set_attributes(key_b64_member(kKey1), artifact, R"(,"attributes":{"n":"1"})");
  ASSERT_EQ(last_error(), "");
  EXPECT_EQ(log(), kRewriteLog);
  EXPECT_EQ(attributes_of(set), R"({"n":"1"})");
  // The result holds the manifest, with absent descriptors written as null and the new attributes
  // in place.
  EXPECT_NE(set.find(R"("manifest":{"workload":{"application":"app","environment":null,"component":null},)"
                     R"("resource":{"kind":"doc","id":null,"mime_type":null},"purpose":null,"labels":["b","a"],)"
                     R"("attributes":{"n":"1"}})"),
            std::string::npos);
  // One rewrite takes meta_version from 1 to 2; editing that result takes it to 3.
  EXPECT_EQ(decode_artifact(artifact_bytes_b64(set)).get("meta_version"), "2");
  // requests[1] is the policy resolve, and it already sees the new attributes.
  EXPECT_NE(platform.requests()[1].body.find(R"("attributes":{"n":"1"})"), std::string::npos);

  // Without attributes the whole map goes.
  EXPECT_EQ(attributes_of(set_attributes(key_b64_member(kKey1), artifact)), "{}");

  // n is both set and removed yet ends at 2, so the set value wins over the removal, and removing
  // a key that is absent is no error.
  const std::string edited = edit_attributes(key_b64_member(kKey1), artifact_bytes_b64(set),
                                             R"({"set":{"n":"2","x":"1"},"remove":["n","absent"]})");
  ASSERT_EQ(last_error(), "");
  EXPECT_EQ(attributes_of(edited), R"({"n":"2","x":"1"})");
  EXPECT_EQ(decode_artifact(artifact_bytes_b64(edited)).get("meta_version"), "3");

  // At the largest 64-bit value the counter stays at its maximum instead of wrapping to zero.
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  JsonDocument at_limit = decode_artifact(artifact);
  at_limit.set("meta_version", max);
  const std::string saturated =
      edit_attributes(key_b64_member(kKey1), encode_artifact(at_limit), R"({"remove":["k"]})");
  ASSERT_EQ(last_error(), "");
  EXPECT_EQ(decode_artifact(artifact_bytes_b64(saturated)).get("meta_version"), max);
  EXPECT_EQ(attributes_of(saturated), "{}");
}

TEST_F(TdfWorkflows, InlineKeysOpenTheManifestBeforeAnyRewriteAsks) {
  const std::string artifact = protected_artifact();
  // With no policy context in the artifact, access does not need the platform before it decrypts.
  const std::string without_context = encode_artifact(decode_artifact(artifact).remove("policy_context"));
  const std::string wrong = key_b64_member(kKey2);
  // The current key is wrong here, so the manifest cannot be opened.
  const std::string wrong_rewrap =
      key_b64_member(kKey2, "current_key_b64") + "," + key_b64_member(kKey1, "new_key_b64");

  const struct {
    std::function<std::string()> call;
    std::size_t requests;
  } cases[] = {
      {[&] { return rewrap(wrong_rewrap, artifact); }, 0},
      {[&] { return set_attributes(wrong, artifact); }, 0},
      {[&] { return edit_attributes(wrong, artifact, "{}"); }, 0},
      {[&] { return access(wrong, without_context); }, 0},
      {[&] { return rewrap(wrong_rewrap, without_context); }, 0},
      // With a policy context, access asks first.
      {[&] { return access(wrong, artifact); }, 2},
  };
  // Each case fails at manifest decryption with the wrong key. Zero requests mean the manifest was
  // decrypted before asking; only access with a policy context sends the resolve and the key
  // access plan first.
  for (const auto& c : cases) {
    platform.clear();
    EXPECT_EQ(c.call(), "(null)");
    EXPECT_TRUE(last_error().starts_with("Server error: local TDF manifest decryption failed: ")) << last_error();
    EXPECT_EQ(platform.request_count(), c.requests);
  }

  // Without a policy context the inline key works throughout.
  platform.clear();
  // Opened with the right key, the context-free artifact sends the usual three access requests.
  EXPECT_NE(access(key_b64_member(kKey1), without_context), "(null)") << last_error();
  EXPECT_EQ(log(), (Log{"policy-resolve access", "key-access-plan unwrap", "evidence access"}));
  platform.clear();
  const std::string rewritten = set_attributes(key_b64_member(kKey1), without_context, R"(,"attributes":{"a":"b"})");
  EXPECT_EQ(log(), kRewriteLog);
  // A rewrite of the context-free artifact writes a policy context back into it.
  EXPECT_TRUE(decode_artifact(artifact_bytes_b64(rewritten)).get("policy_context").has_value());
}

TEST_F(TdfWorkflows, TamperingAndMalformedArtifacts) {
  const std::string artifact = protected_artifact();
  const std::string key = key_b64_member(kKey1);
  // Edits members of the decoded artifact JSON and re-encodes it.
  const auto altered = [&](const JsonEdits& edits) { return encoded(json_changed(decoded(artifact), edits)); };
  JsonDocument relabelled_artifact = decode_artifact(artifact);
  // Reordering the labels changes the policy context while the binding hash stays the same.
  relabelled_artifact.set("policy_context.labels", R"(["a","b"])");
  const std::string relabelled = encode_artifact(relabelled_artifact);
  // Re-binding the altered context moves the failure to the AAD check.
  const std::string rebound =
      encode_artifact(relabelled_artifact.set("binding_hash", json_quoted(binding_hash_of(relabelled_artifact))));
  // Flipping the lowest bit of the first ciphertext byte leaves the manifest intact.
  std::string ciphertext = decoded(decode_artifact(artifact).string("payload_ciphertext_b64").value());
  ciphertext[0] ^= 1;
  // The flipped ciphertext is written back into a copy of the artifact.
  const std::string flipped = altered({{"payload_ciphertext_b64", json_quoted(encoded(ciphertext))}});
  const std::string envelope = altered({{"artifact_profile", R"("envelope")"}});
  const std::string version = altered({{"version", "2"}});
  // Access finds a binding mismatch before any request. The AAD mismatch is found after two
  // requests on access, but with none on edit.
  const std::string binding_mismatch =
      "Invalid input: local TDF binding hash does not match the embedded metadata binding";
  const std::string aad_mismatch =
      "Invalid input: local TDF artifact AAD hash does not match the embedded metadata binding";

  const struct {
    std::function<std::string()> call;
    std::string expected;  // a prefix of the error
    std::size_t requests;
  } cases[] = {
      {[&] { return access(key, relabelled); }, binding_mismatch, 0},
      {[&] { return set_attributes(key, relabelled); }, binding_mismatch, 0},
      {[&] { return access(key, rebound); }, aad_mismatch, 2},
      {[&] { return edit_attributes(key, rebound, "{}"); }, aad_mismatch, 0},
      {[&] { return access(key, flipped); }, "Server error: local TDF payload decryption failed: ", 2},
      {[&] {
         // The manifest still opens, so the rewrap sends bootstrap, resolve, protection plan and
         // key access plan before the payload fails.
         return rewrap(key_b64_member(kKey1, "current_key_b64") + "," + key_b64_member(kKey2, "new_key_b64"), flipped);
       },
       "Server error: local TDF payload decryption failed: ", 4},
      {[&] { return set_attributes(key, envelope); },
       "Invalid input: unsupported artifact profile Envelope for local TDF access", 0},
      {[&] { return access(key, version); }, "Invalid input: unsupported local TDF artifact version 2", 0},
      {[&] { return access(key, "e30="); },
       "Serialization error: failed to decode local TDF artifact: missing field `version` at line 1 column 2", 0},
      {[&] { return access(key, "e30"); }, "Invalid input: invalid base64 for artifact_bytes_b64: ", 0},
      {[&] { return rewrap(key_b64_member(kKey1, "current_key_b64"), "!"); },
       "Invalid input: missing symmetric key input: provide either key_source or new_key_b64", 0},
  };
  // The last case shows that a missing new key is reported before the artifact's own bad base64.
  for (const auto& c : cases) {
    platform.clear();
    EXPECT_EQ(c.call(), "(null)");
    EXPECT_TRUE(last_error().starts_with(c.expected)) << last_error() << " / " << c.expected;
    EXPECT_EQ(platform.request_count(), c.requests) << c.expected;
  }
}

// The TDF exports that read their envelope counterparts' documents name those
// in their argument errors, as hosts have always seen them.
TEST_F(TdfWorkflows, ArgumentErrorsNameTheDocument) {
  // Each export is handed JSON that is valid but not an object.
  const struct {
    char* (*call)(const mervok_sdk_client*, const char*);
    const char* document;
  } cases[] = {
      {mervok_sdk_protect_bytes_with_tdf, "FfiEnvelopeProtectRequest"},
      {mervok_sdk_access_bytes_with_tdf, "FfiEnvelopeAccessRequest"},
      {mervok_sdk_rewrap_bytes_with_tdf, "FfiEnvelopeRewrapRequest"},
      {mervok_sdk_set_tdf_attributes, "FfiTdfSetAttributesRequest"},
      {mervok_sdk_edit_tdf_attributes, "FfiTdfEditAttributesRequest"},
  };
  for (const auto& c : cases) {
    // "true" is four characters, and the error points at column 4.
    EXPECT_EQ(take(c.call(client, "true")), "(null)");
    EXPECT_EQ(last_error(),
              "Serialization error: invalid JSON argument: invalid type: boolean `true`, expected struct " +
                  std::string(c.document) + " at line 1 column 4");
  }
  // Argument errors never reach the platform.
  EXPECT_EQ(platform.request_count(), 0u);
}

// Set attributes is denied at its 2nd request, after bootstrap. Edit reaches evidence 6th, and
// protect reaches the key access plan 4th.
TEST_F(TdfWorkflows, GateRefusalsEndTheWorkflow) {
  const std::string artifact = protected_artifact();
  const std::string key = key_b64_member(kKey1);
  // Each answer changes one member of the route's default answer.
  const auto deny = changed_answer(routes::policy_resolve, {{"decision.allow", "false"}});
  const auto refuse_evidence = changed_answer(routes::evidence, {{"ingestion.accepted", "false"}});
  const struct {
    std::string_view route;
    Response answer;
    std::function<std::string()> call;
    std::string expected;
    std::size_t requests;
  } cases[] = {
      {routes::policy_resolve, deny, [&] { return access(key, artifact); },
       "Invalid input: policy resolution denied the access operation", 1},
      {routes::policy_resolve, deny, [&] { return set_attributes(key, artifact); },
       "Invalid input: policy resolution denied the rewrap operation", 2},
      {routes::evidence, refuse_evidence, [&] { return access(key, artifact); },
       "Invalid input: evidence ingestion was not accepted", 3},
      {routes::evidence, refuse_evidence, [&] { return edit_attributes(key, artifact, "{}"); },
       "Invalid input: evidence ingestion was not accepted", 6},
      {routes::key_access_plan, Response::json("down", 503), [&] { return protect(key); },
       "Server error: HTTP 503: down", 4},
  };
  // Each case alters only its own route, on top of restored defaults.
  for (const auto& c : cases) {
    platform.clear();
    platform.clear_responses();
    platform.set_response(c.route, c.answer);
    EXPECT_EQ(c.call(), "(null)");
    EXPECT_EQ(last_error(), c.expected);
    EXPECT_EQ(platform.request_count(), c.requests) << c.expected;
  }
}

TEST_F(TdfWorkflows, ManagedKeysNeedAPolicyContextAndTheProvider) {
  const std::string artifact = protected_artifact();
  const std::string without_context = encode_artifact(decode_artifact(artifact).remove("policy_context"));
  const std::string managed(kManaged);
  // The template's {label} is replaced per workflow.
  const std::string inline_refusal =
      "Invalid input: {label} requested managed key reference \"ref-1\", but this workflow still requires inline "
      "symmetric key material before runtime key_transport guidance is available";
  const auto with_label = [&](std::string_view label) {
    std::string text = inline_refusal;
    // 7 is the length of "{label}".
    return text.replace(text.find("{label}"), 7, label);
  };
  // All these managed-key cases are refused before any request.
  const struct {
    std::function<std::string()> call;
    std::string expected;
  } cases[] = {
      {[&] { return access(managed, without_context); }, with_label("local TDF access")},
      {[&] { return set_attributes(managed, without_context); }, with_label("local TDF attribute rewrite")},
      {[&] { return edit_attributes(managed, without_context, "{}"); }, with_label("local TDF attribute rewrite")},
      {[&] {
         // The quote inside the reference appears escaped in the error, and a provider left out
         // shows as None.
         return rewrap(R"("current_key_source":{"kind":"managed_reference","key_reference":"r\"1"},)" +
                           key_b64_member(kKey1, "new_key_b64"),
                       without_context);
       },
       "Invalid input: local TDF rewrap requested managed key reference ManagedSymmetricKeyReference { key_reference: "
       "\"r\\\"1\", provider_name: None }, but provider-backed symmetric key execution is not implemented yet"},
      {[&] { return rewrap("\"current_" + managed.substr(1) + ",\"new_" + managed.substr(1), without_context); },
       "Invalid input: local TDF rewrap requested managed key reference ManagedSymmetricKeyReference { key_reference: "
       "\"ref-1\", provider_name: Some(\"vault\") }, but provider-backed symmetric key execution is not implemented "
       "yet"},
  };
  // No managed case sends a request before it is refused.
  for (const auto& c : cases) {
    platform.clear();
    EXPECT_EQ(c.call(), "(null)");
    EXPECT_EQ(last_error(), c.expected);
    EXPECT_EQ(platform.request_count(), 0u);
  }

  // Under managed guidance the provider's key protects, opens and rewraps.
  platform.clear();
  // The wrapped-key plan answer is what lets protect use the provider's key ref-1.
  platform.set_response(routes::key_access_plan, wrapped_key_plan("wrap", "tdf"));
  const std::string protected_response = protect(managed);
  ASSERT_EQ(last_error(), "");
  // requests[3] is the key access plan and requests[4] is registration; both name ref-1 instead of
  // the local key reference.
  EXPECT_NE(platform.requests()[3].body.find(R"("key_reference":"ref-1")"), std::string::npos);
  EXPECT_NE(platform.requests()[4].body.find(R"("key_reference":"ref-1")"), std::string::npos);
  const std::string sealed = artifact_bytes_b64(protected_response);

  platform.clear();
  platform.set_response(routes::key_access_plan, wrapped_key_plan("unwrap", "tdf"));
  // Access under the managed key sends the usual three requests.
  EXPECT_EQ(member(access(managed, sealed), "plaintext_b64"), kPlaintextB64) << last_error();
  EXPECT_EQ(platform.request_count(), 3u);

  platform.clear();
  platform.set_response(routes::key_access_plan, wrapped_key_plan("rewrap", "tdf"));
  // Under the managed key, a resolve and a key access plan come before the full rewrite sequence,
  // eight requests in all.
  const std::string rewritten = set_attributes(managed, sealed, R"(,"attributes":{"m":"1"})");
  ASSERT_EQ(last_error(), "");
  Log expected{"policy-resolve rewrap", "key-access-plan rewrap"};
  expected.insert(expected.end(), kRewriteLog.begin(), kRewriteLog.end());
  EXPECT_EQ(log(), expected);

  // The managed key is the one sealed under: the inline key of protect does not open it.
  platform.clear_responses();
  // The artifact is sealed under the managed key, so the inline key fails at manifest decryption.
  EXPECT_EQ(access(key_b64_member(kKey1), artifact_bytes_b64(rewritten)), "(null)");
  EXPECT_TRUE(last_error().starts_with("Server error: local TDF manifest decryption failed: "));
}

}  // namespace
