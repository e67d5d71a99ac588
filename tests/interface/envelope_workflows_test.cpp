// The envelope workflows end to end through the C interface against the fake
// platform: protect, access and rewrap with the requests each sends in order,
// every refusal ending the workflow at its step, and artifacts that were
// changed by hand refused before anything is decrypted.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_platform.h"
#include "fakes/platform_defaults.h"
#include "host_text.h"
#include "mervok_sdk.h"

namespace {

using namespace mervok::test;
namespace defaults = mervok::test::platform_defaults;

// Inline keys given as base64. The fixture loads A and B into the in-memory provider "vault" as k1
// and k2; C is held by no provider and serves as a wrong key.
constexpr const char* kKeyA = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
constexpr const char* kKeyB = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";
constexpr const char* kKeyC = "Q0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0M=";
// The base64 plaintext, called "hello" in the fixture's comment; the tests expect its size of 5
// bytes in artifacts and requests.
constexpr const char* kHello = "aGVsbG8=";
// The request member appended to protect arguments. It prefers the tdf profile so the tests can
// show the envelope workflow overriding that preference, and its purpose, labels and attributes
// reappear in the platform requests and in the artifact.
constexpr const char* kRequest =
    R"("request":{"workload":{"application":"app"},"resource":{"kind":"doc"},)"
    R"("preferred_artifact_profile":"tdf","purpose":"archive","labels":["l1"],"attributes":{"k":"v"}})";

// A key source naming a key in the "vault" provider configured by the fixture; whether it is
// accepted depends on the key transport mode in the key access plan.
std::string managed_key(const char* reference) {
  return std::string(R"({"kind":"managed_reference","key_reference":")") + reference + R"(","provider_name":"vault"})";
}

// Access argument: a key source as raw JSON and the artifact base64. Nothing here describes the
// request, so policy inputs on access must come from the artifact itself.
std::string access_json(const std::string& key_source, const std::string& artifact_b64) {
  return R"({"key_source":)" + key_source + R"(,"artifact_bytes_b64":")" + artifact_b64 + "\"}";
}
// Rewrap argument: the key that opens the artifact now and the key it is sealed under afterwards.
std::string rewrap_json(const std::string& current, const std::string& replacement, const std::string& artifact_b64) {
  return R"({"current_key_source":)" + current + R"(,"new_key_source":)" + replacement + R"(,"artifact_bytes_b64":")" +
         artifact_b64 + "\"}";
}

// The text given to the base constructor starts with a comma, so it continues a JSON object. It
// configures one in-memory provider, "vault", mapping k1 to key A and k2 to key B and allowing the
// wrapped_key_reference transport mode.
struct EnvelopeWorkflows : PlatformClientTest {
  EnvelopeWorkflows()
      : PlatformClientTest(std::string(R"(,"managed_symmetric_key_providers":[{"kind":"in_memory","name":"vault",)"
                                       R"("supported_transport_modes":["wrapped_key_reference"],"keys":{"k1":")") +
                           kKeyA + R"(","k2":")" + kKeyB + R"("}}])") {}

  // A fresh artifact of "hello" under key A, as the host would store it, with
  // the platform's log and answers reset afterwards.
  std::string protected_artifact_b64() {
    const std::string result =
        take(mervok_sdk_protect_bytes_with_envelope(client, protect_json(inline_key(kKeyA), kHello, kRequest).c_str()));
    EXPECT_EQ(last_error(), "");
    // Clearing the request log and any response overrides lets each caller count requests and set
    // answers from zero.
    platform.clear();
    platform.clear_responses();
    return member(result, "artifact_bytes_b64");
  }
};

TEST_F(EnvelopeWorkflows, ProtectThenAccessRoundTrip) {
  const std::string protected_doc =
      take(mervok_sdk_protect_bytes_with_envelope(client, protect_json(inline_key(kKeyA), kHello, kRequest).c_str()));
  ASSERT_EQ(last_error(), "");
  // Protect sends the workflow's requests in order; going by the refusal counts below, index 2 is
  // the protection plan, 3 key access, 4 registration and 5 evidence.
  EXPECT_EQ(targets(platform), workflow_targets());
  const auto requests = platform.requests();
  // The host preferred tdf; an envelope is what is planned and sealed.
  EXPECT_TRUE(contains(requests[2].body, R"("preferred_artifact_profile":"envelope")")) << requests[2].body;
  // An inline key has no platform reference, so the wrap request carries the fixed reference
  // local-symmetric-key.
  EXPECT_TRUE(requests[3].body.starts_with(R"({"operation":"wrap","workload":{"application":"app")"))
      << requests[3].body;
  EXPECT_TRUE(contains(
      requests[3].body,
      R"("artifact_profile":"envelope","key_reference":"local-symmetric-key","content_digest":"sha256:2cf24dba)"));

  // The document holds the artifact record and its exact bytes, written once.
  const std::string bytes = decoded(member(protected_doc, "artifact_bytes_b64"));
  const std::string digest = member(protected_doc, "artifact_digest");
  // These checks pin the member order of the protect result: prepared, key_access_plan, artifact
  // (with the envelope embedded as the very JSON text its base64 decodes to), artifact_digest,
  // artifact_registration and evidence.
  EXPECT_TRUE(protected_doc.starts_with(R"({"prepared":{"caller":)")) << protected_doc.substr(0, 80);
  EXPECT_TRUE(contains(protected_doc, R"(},"key_access_plan":{"service":)"));
  EXPECT_TRUE(contains(protected_doc, R"(,"artifact":{"envelope":)" + bytes + R"(,"artifact_bytes_b64":")"));
  EXPECT_TRUE(contains(protected_doc, R"(","artifact_digest":")" + digest + R"("},"artifact_registration":{)"));
  EXPECT_TRUE(contains(protected_doc, R"(},"evidence":{"service":)"));
  EXPECT_TRUE(bytes.starts_with(
      R"({"version":1,"artifact_profile":"envelope","algorithm":"aes256_gcm","tenant_id":"tenant-test")"))
      << bytes;
  // The GCM nonce is 12 bytes, which base64 writes as 16 characters.
  EXPECT_EQ(member(bytes, "nonce_b64").size(), 16u);
  // Five plaintext bytes plus the 16-byte GCM authentication tag give 21 bytes of ciphertext.
  EXPECT_EQ(decoded(member(bytes, "ciphertext_b64")).size(), 5u + 16u);
  // The registration request carries the artifact digest, with no locator and no decision id.
  EXPECT_TRUE(contains(requests[4].body, R"({"operation":"protect",)"));
  EXPECT_TRUE(contains(requests[4].body,
                       R"("artifact_profile":"envelope","artifact_digest":")" + digest +
                           R"(","artifact_locator":null,"decision_id":null,"key_reference":"local-symmetric-key")"));
  EXPECT_TRUE(contains(requests[5].body,
                       R"("artifact_digest":")" + digest +
                           R"(","decision_id":null,"outcome":"success","occurred_at":null,"purpose":"archive")"));

  // Only the access requests are counted from here on.
  platform.clear();
  const std::string artifact_b64 = member(protected_doc, "artifact_bytes_b64");
  const std::string opened =
      take(mervok_sdk_access_bytes_with_envelope(client, access_json(inline_key(kKeyA), artifact_b64).c_str()));
  ASSERT_EQ(last_error(), "");
  EXPECT_EQ(member(opened, "plaintext_b64"), kHello);
  EXPECT_TRUE(
      opened.starts_with(R"({"artifact":)" + bytes + R"(,"artifact_digest":")" + digest + R"(","policy_resolution":{)"))
      << opened.substr(0, 200);
  EXPECT_TRUE(contains(opened, R"(},"key_access_plan":{)"));
  EXPECT_TRUE(contains(opened, R"(},"plaintext_b64":"aGVsbG8=","evidence":{)"));
  // Access asks for just policy, key access and evidence: no bootstrap, protection plan or
  // registration.
  EXPECT_EQ(targets(platform), (std::vector<std::string>{routes::policy_resolve.data(), routes::key_access_plan.data(),
                                                         routes::evidence.data()}));
  const auto access_requests = platform.requests();
  EXPECT_TRUE(access_requests[0].body.starts_with(R"({"operation":"access",)"));
  // The size, purpose and labels in the access policy request come from the stored artifact, as
  // the access argument holds none of them.
  EXPECT_TRUE(contains(access_requests[0].body, R"("content_size_bytes":5,"purpose":"archive","labels":["l1"])"));
  EXPECT_TRUE(access_requests[1].body.starts_with(R"({"operation":"unwrap",)"));
  EXPECT_TRUE(contains(access_requests[1].body, R"("key_reference":"local-symmetric-key")"));
  EXPECT_TRUE(access_requests[2].body.starts_with(R"({"event_type":"access",)"));
  EXPECT_TRUE(contains(access_requests[2].body, R"("artifact_digest":")" + digest +
                                                    R"(","decision_id":null,"outcome":"success","occurred_at":null)"));

  // Added white space opens the same plaintext under another digest.
  const std::string spaced = take(mervok_sdk_access_bytes_with_envelope(
      client, access_json(inline_key(kKeyA), encoded(" " + bytes + "\n")).c_str()));
  // The digest is taken over the artifact bytes exactly as given, while parsing ignores the
  // surrounding white space.
  EXPECT_EQ(member(spaced, "plaintext_b64"), kHello) << last_error();
  EXPECT_NE(member(spaced, "artifact_digest"), digest);
}

// Protects an empty plaintext twice, to check the zero-length edge and that each protect draws a
// new nonce.
TEST_F(EnvelopeWorkflows, EmptyPlaintextAndFreshNonces) {
  const std::string first =
      take(mervok_sdk_protect_bytes_with_envelope(client, protect_json(inline_key(kKeyA), "", kRequest).c_str()));
  const std::string second =
      take(mervok_sdk_protect_bytes_with_envelope(client, protect_json(inline_key(kKeyA), "", kRequest).c_str()));
  ASSERT_EQ(last_error(), "");
  const std::string bytes = decoded(member(first, "artifact_bytes_b64"));
  EXPECT_TRUE(contains(bytes, R"("content_size_bytes":0,)"));
  // Zero plaintext bytes still leave the 16-byte tag.
  EXPECT_EQ(decoded(member(bytes, "ciphertext_b64")).size(), 16u);
  const std::string other = decoded(member(second, "artifact_bytes_b64"));
  EXPECT_NE(member(bytes, "nonce_b64"), member(other, "nonce_b64"));
  // Once the first artifact's nonce and ciphertext are put into the second, the texts are equal,
  // so every other member is the same for the same input and key.
  EXPECT_EQ(replaced(replaced(other, member(other, "nonce_b64"), member(bytes, "nonce_b64")),
                     member(other, "ciphertext_b64"), member(bytes, "ciphertext_b64")),
            bytes);

  const std::string opened = take(mervok_sdk_access_bytes_with_envelope(
      client, access_json(inline_key(kKeyA), member(first, "artifact_bytes_b64")).c_str()));
  // An empty plaintext opens to an empty plaintext_b64, followed directly by evidence.
  EXPECT_TRUE(contains(opened, R"("plaintext_b64":"","evidence")")) << last_error();
}

// The room of the block a returned text stands in: the library keeps it just
// before the text.
std::size_t text_block_capacity(const char* text) {
  std::size_t capacity = 0;
  // memcpy reads the size from a position that need not be aligned for size_t, which a direct
  // dereference would require.
  std::memcpy(&capacity, text - sizeof capacity, sizeof capacity);
  return capacity;
}

// The plaintext is decoded into the room of the result document that the
// artifact's base64 takes last. Whatever the document's layout (long labels
// push the artifact past where the plaintext was put, so it is placed again),
// the content comes back whole, and no plaintext stays in the result's storage
// past its end.
TEST_F(EnvelopeWorkflows, PlaintextStagedInTheResultNeitherBreaksNorStays) {
  using Protect = char* (*)(const mervok_sdk_client*, const char*);
  using Access = char* (*)(const mervok_sdk_client*, const char*);
  // Sixteen characters long, so the plaintext is built from whole copies and any copy left in the
  // result's storage can be found by text search.
  constexpr std::string_view kMarker = "PLAINTEXT-MARKER";
  struct Case {
    Protect protect;
    Access access;
    std::size_t plaintext_size;
    std::size_t label_size;
  };
  // Envelope and tdf workflows each run twice: a large plaintext with a short label, and a smaller
  // plaintext with a 100000-character label that pushes the artifact past where the plaintext was
  // decoded.
  const Case cases[] = {
      {mervok_sdk_protect_bytes_with_envelope, mervok_sdk_access_bytes_with_envelope, 30000, 2},
      {mervok_sdk_protect_bytes_with_envelope, mervok_sdk_access_bytes_with_envelope, 3000, 100000},
      {mervok_sdk_protect_bytes_with_tdf, mervok_sdk_access_bytes_with_tdf, 30000, 2},
      {mervok_sdk_protect_bytes_with_tdf, mervok_sdk_access_bytes_with_tdf, 3000, 100000},
  };
  // The plaintext grows by whole markers until it reaches the case size: 30000 is exactly 1875
  // markers, while 3000 is first passed at 188 markers, giving 3008 characters.
  for (const Case& c : cases) {
    std::string plaintext;
    while (plaintext.size() < c.plaintext_size) plaintext += kMarker;
    const std::string plaintext_b64 = encoded(plaintext);
    const std::string request_member =
        R"("request":{"workload":{"application":"app"},"resource":{"kind":"doc"},"purpose":"archive","labels":[")" +
        std::string(c.label_size, 'l') + R"("],"attributes":{"k":"v"}})";
    const std::string request = protect_json(inline_key(kKeyA), plaintext_b64, request_member);
    char* result = c.protect(client, request.c_str());
    ASSERT_NE(result, nullptr) << last_error();
    // The view spans the whole block the library allocated, including the bytes after the
    // terminating null.
    const std::string_view storage(result, text_block_capacity(result));
    const std::size_t end = std::strlen(result);
    // Searching only from the terminator onward checks the storage beyond the returned text, where
    // a staged plaintext copy could remain.
    EXPECT_EQ(storage.find(kMarker, end), std::string_view::npos) << c.plaintext_size << " " << c.label_size;
    const std::string artifact_b64 = member(result, "artifact_bytes_b64");
    // The result is freed through the library, which allocated its block.
    mervok_sdk_string_free(result);

    const std::string opened = take(c.access(client, access_json(inline_key(kKeyA), artifact_b64).c_str()));
    EXPECT_TRUE(member(opened, "plaintext_b64") == plaintext_b64) << c.label_size << " " << last_error();
    platform.clear();
  }
}

TEST_F(EnvelopeWorkflows, RewrapMovesTheContentToTheNewKey) {
  const std::string artifact_b64 = protected_artifact_b64();
  const std::string original = decoded(artifact_b64);
  // The policy answer now binds to retention, so the rewrapped artifact must carry new binding
  // targets while keeping its content fields.
  platform.set_response(routes::policy_resolve,
                        changed_answer(routes::policy_resolve, {{"handling.bind_policy_to", R"(["retention"])"}}));
  const std::string rewrapped = take(mervok_sdk_rewrap_bytes_with_envelope(
      client, rewrap_json(inline_key(kKeyA), inline_key(kKeyB), artifact_b64).c_str()));
  ASSERT_EQ(last_error(), "");
  EXPECT_EQ(targets(platform), workflow_targets());
  const auto requests = platform.requests();
  // Every rewrap request from policy to registration states the rewrap operation, and evidence
  // records a rewrap event.
  EXPECT_TRUE(requests[1].body.starts_with(R"({"operation":"rewrap",)"));
  EXPECT_TRUE(requests[2].body.starts_with(R"({"operation":"rewrap",)"));
  EXPECT_TRUE(contains(requests[2].body, R"("preferred_artifact_profile":"envelope")"));
  EXPECT_TRUE(requests[3].body.starts_with(R"({"operation":"rewrap",)"));
  EXPECT_TRUE(requests[4].body.starts_with(R"({"operation":"rewrap",)"));
  EXPECT_TRUE(contains(requests[4].body, R"("key_reference":"local-symmetric-key")"));
  EXPECT_TRUE(requests[5].body.starts_with(R"({"event_type":"rewrap",)"));

  const std::string digest = member(rewrapped, "artifact_digest");
  // The rewrap result opens with the content binding; its digest prefix matches the one sent when
  // the content was protected, since the plaintext is unchanged.
  EXPECT_TRUE(
      rewrapped.starts_with(R"({"content_binding":{"tenant_id":"tenant-test","content_digest":"sha256:2cf24dba)"))
      << rewrapped.substr(0, 120);
  EXPECT_TRUE(contains(rewrapped, R"(,"content_size_bytes":5,"raw_cid":"sha256:2cf24dba)"));
  EXPECT_TRUE(contains(rewrapped, R"(},"policy_resolution":{)"));
  EXPECT_TRUE(contains(rewrapped, R"(},"protection_plan":{)"));
  EXPECT_TRUE(contains(rewrapped, R"(},"key_access_plan":{)"));
  // original_artifact_digest comes right before the new artifact; its value is read from the
  // result itself, so only its place is checked.
  EXPECT_TRUE(contains(rewrapped, R"(},"original_artifact_digest":")" + member(rewrapped, "original_artifact_digest") +
                                      R"(","artifact":{"envelope":{)"));
  EXPECT_TRUE(contains(rewrapped, R"("},"artifact_registration":{)"));
  EXPECT_TRUE(contains(requests[5].body, R"("artifact_digest":")" + digest + "\""));

  // Same content and subject, new policy targets, new key.
  const std::string fresh = decoded(member(rewrapped, "artifact_bytes_b64"));
  EXPECT_TRUE(contains(fresh, R"("binding_targets":["retention"])"));
  // Content identity and tenant carry over from the original artifact.
  for (const char* kept : {"raw_cid", "content_digest", "tenant_id"})
    EXPECT_EQ(member(fresh, kept), member(original, kept));
  EXPECT_TRUE(contains(fresh, R"("content_size_bytes":5,"workload":{"application":"app")"));
  // The changed binding targets must show up in the hashes that guard the metadata.
  EXPECT_NE(member(fresh, "aad_hash"), member(original, "aad_hash"));
  EXPECT_NE(member(fresh, "binding_hash"), member(original, "binding_hash"));

  // Back to default answers, so the following accesses run the default workflow.
  platform.clear_responses();
  const std::string fresh_b64 = member(rewrapped, "artifact_bytes_b64");
  // Key A, which opened the original, now fails at decryption because the content moved to key B.
  EXPECT_EQ(take(mervok_sdk_access_bytes_with_envelope(client, access_json(inline_key(kKeyA), fresh_b64).c_str())),
            "(null)");
  EXPECT_TRUE(last_error().starts_with("Server error: local envelope decryption failed: "));
  const std::string opened =
      take(mervok_sdk_access_bytes_with_envelope(client, access_json(inline_key(kKeyB), fresh_b64).c_str()));
  EXPECT_EQ(member(opened, "plaintext_b64"), kHello) << last_error();
}

TEST_F(EnvelopeWorkflows, RefusalsEndEachWorkflowAtTheirStep) {
  const std::string artifact_b64 = protected_artifact_b64();
  const std::string protect = protect_json(inline_key(kKeyA), kHello, kRequest);
  const std::string access = access_json(inline_key(kKeyA), artifact_b64);
  const std::string rewrap = rewrap_json(inline_key(kKeyA), inline_key(kKeyB), artifact_b64);
  // A key access plan for the operation and the envelope profile, with its allow decision turned
  // false.
  auto deny_plan = [](std::string_view operation) {
    return changed(defaults::key_access_plan_for(operation, "envelope"), {{"decision.allow", "false"}});
  };
  const Response unregistered = changed_answer(routes::artifact_register, {{"registration.accepted", "false"}});
  const Response unrecorded = changed_answer(routes::evidence, {{"ingestion.accepted", "false"}});
  const Response denied_policy = changed_answer(routes::policy_resolve, {{"decision.allow", "false"}});
  // Each case overrides one route's answer. The expected count includes the refused request, so it
  // gives the step where the workflow stops: protect and rewrap go bootstrap, policy, protection
  // plan, key access, registration, evidence (1 to 6), and access goes policy, key access,
  // evidence (1 to 3). A plan for unwrap answering a wrap request is refused like a denial, and an
  // HTTP 503 from evidence comes back as a server error carrying the body.
  const struct {
    decltype(&mervok_sdk_access_bytes_with_envelope) call;
    const std::string& argument;
    std::string_view route;
    Response answer;
    const char* expected;
    std::size_t requests;
  } cases[] = {
      {mervok_sdk_protect_bytes_with_envelope, protect, routes::key_access_plan, deny_plan("wrap"),
       "Invalid input: key access plan denied the local cryptographic operation", 4},
      {mervok_sdk_protect_bytes_with_envelope, protect, routes::key_access_plan,
       Response::json(defaults::key_access_plan_for("unwrap", "envelope")),
       "Invalid input: key access plan returned unexpected operation Unwrap", 4},
      {mervok_sdk_protect_bytes_with_envelope, protect, routes::artifact_register, unregistered,
       "Invalid input: artifact registration was not accepted", 5},
      {mervok_sdk_protect_bytes_with_envelope, protect, routes::evidence, unrecorded,
       "Invalid input: evidence ingestion was not accepted", 6},
      {mervok_sdk_access_bytes_with_envelope, access, routes::policy_resolve, denied_policy,
       "Invalid input: policy resolution denied the access operation", 1},
      {mervok_sdk_access_bytes_with_envelope, access, routes::key_access_plan, deny_plan("unwrap"),
       "Invalid input: key access plan denied the local cryptographic operation", 2},
      {mervok_sdk_access_bytes_with_envelope, access, routes::evidence, Response::json("busy", 503),
       "Server error: HTTP 503: busy", 3},
      {mervok_sdk_rewrap_bytes_with_envelope, rewrap, routes::bootstrap,
       changed_answer(routes::bootstrap, {{"plaintext_to_platform", "true"}}),
       "Invalid input: bootstrap indicates plaintext may be transported to the platform; refusing local-only rewrap "
       "workflow",
       1},
      {mervok_sdk_rewrap_bytes_with_envelope, rewrap, routes::policy_resolve, denied_policy,
       "Invalid input: policy resolution denied the rewrap operation", 2},
      {mervok_sdk_rewrap_bytes_with_envelope, rewrap, routes::protection_plan,
       changed_answer(routes::protection_plan, {{"decision.allow", "false"}}),
       "Invalid input: protection plan denied the rewrap operation", 3},
      {mervok_sdk_rewrap_bytes_with_envelope, rewrap, routes::key_access_plan, deny_plan("rewrap"),
       "Invalid input: key access plan denied the local cryptographic operation", 4},
      {mervok_sdk_rewrap_bytes_with_envelope, rewrap, routes::artifact_register, unregistered,
       "Invalid input: artifact registration was not accepted", 5},
      {mervok_sdk_rewrap_bytes_with_envelope, rewrap, routes::evidence, unrecorded,
       "Invalid input: evidence ingestion was not accepted", 6},
  };
  for (const auto& c : cases) {
    // Clearing both the log and the overrides keeps one case's answer from reaching the next.
    platform.clear();
    platform.clear_responses();
    platform.set_response(c.route, c.answer);
    EXPECT_EQ(take(c.call(client, c.argument.c_str())), "(null)") << c.expected;
    EXPECT_EQ(last_error(), c.expected);
    EXPECT_EQ(platform.request_count(), c.requests) << c.expected;
  }
}

TEST_F(EnvelopeWorkflows, ArgumentAndArtifactErrorsComeBeforeAnyRequest) {
  const std::string bytes = decoded(protected_artifact_b64());
  const std::string key_a = inline_key(kKeyA);
  // Artifacts with one field edited by text replacement, for the version and profile checks.
  const std::string version_2 = encoded(replaced(bytes, R"({"version":1,)", R"({"version":2,)"));
  const std::string tdf = encoded(replaced(bytes, R"("artifact_profile":"envelope")", R"("artifact_profile":"tdf")"));
  // The cases show the order of argument checks: on protect, key presence and key length come
  // before the plaintext base64, which is why "%%" is never reported there; on rewrap the current
  // key is checked before the new key, and both before the artifact base64. "YWJ" fails on padding
  // because three characters are not a whole base64 group of four.
  const struct {
    decltype(&mervok_sdk_access_bytes_with_envelope) call;
    std::string argument;
    const char* expected;
  } cases[] = {
      {mervok_sdk_protect_bytes_with_envelope, R"({"plaintext_b64":"%%",)" + std::string(kRequest) + "}",
       "Invalid input: missing symmetric key input: provide either key_source or key_b64"},
      {mervok_sdk_protect_bytes_with_envelope,
       R"({"key_b64":"QUFB","plaintext_b64":"%%",)" + std::string(kRequest) + "}",
       "Invalid input: key_b64 must decode to exactly 32 bytes"},
      {mervok_sdk_protect_bytes_with_envelope, protect_json(key_a, "YWJ", kRequest),
       "Invalid input: invalid base64 for plaintext_b64: Invalid padding"},
      {mervok_sdk_access_bytes_with_envelope, access_json(key_a, "YWJ"),
       "Invalid input: invalid base64 for artifact_bytes_b64: Invalid padding"},
      {mervok_sdk_access_bytes_with_envelope, access_json(key_a, encoded("{}")),
       "Serialization error: failed to decode local envelope artifact: missing field `version` at line 1 column 2"},
      {mervok_sdk_access_bytes_with_envelope, access_json(key_a, version_2),
       "Invalid input: unsupported local envelope artifact version 2"},
      {mervok_sdk_access_bytes_with_envelope, access_json(key_a, tdf),
       "Invalid input: unsupported artifact profile Tdf for local envelope access"},
      {mervok_sdk_rewrap_bytes_with_envelope, rewrap_json(key_a, key_a, tdf),
       "Invalid input: unsupported artifact profile Tdf for local envelope access"},
      {mervok_sdk_rewrap_bytes_with_envelope, rewrap_json(key_a, key_a, version_2),
       "Invalid input: unsupported local envelope artifact version 2"},
      {mervok_sdk_rewrap_bytes_with_envelope, R"({"artifact_bytes_b64":"%%"})",
       "Invalid input: missing symmetric key input: provide either key_source or current_key_b64"},
      {mervok_sdk_rewrap_bytes_with_envelope,
       R"({"current_key_b64":")" + std::string(kKeyA) + R"(","artifact_bytes_b64":"%%"})",
       "Invalid input: missing symmetric key input: provide either key_source or new_key_b64"},
      {mervok_sdk_rewrap_bytes_with_envelope, rewrap_json(key_a, key_a, "%%"),
       "Invalid input: invalid base64 for artifact_bytes_b64: Invalid symbol 37, offset 0."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(take(c.call(client, c.argument.c_str())), "(null)") << c.expected;
    EXPECT_EQ(last_error(), c.expected);
  }
  // Across all the cases no request reached the platform.
  EXPECT_EQ(platform.request_count(), 0u);
}

TEST_F(EnvelopeWorkflows, ChangedArtifactsAreRefusedBeforeDecryption) {
  const std::string bytes = decoded(protected_artifact_b64());
  // The stored nonce and ciphertext texts, used as targets for replacement.
  const std::string nonce = member(bytes, "nonce_b64");
  const std::string ciphertext = member(bytes, "ciphertext_b64");
  // Edits to labels or binding targets break the AAD hash check; bad base64 and a nonce of the
  // wrong decoded length fail while decoding; a ciphertext of 21 bytes, the real size for five
  // plaintext bytes, and the wrong key C both get as far as decryption and fail there.
  const struct {
    std::string artifact;
    const char* key;
    const char* expected;
  } cases[] = {
      {replaced(bytes, R"("labels":["l1"])", R"("labels":["l2"])"), kKeyA,
       "Invalid input: local envelope artifact AAD hash does not match the embedded metadata binding"},
      {replaced(bytes, R"("binding_targets":["tenant","labels"])", R"("binding_targets":["tenant"])"), kKeyA,
       "Invalid input: local envelope artifact AAD hash does not match the embedded metadata binding"},
      // The size is bound only through the binding hash.
      {replaced(bytes, R"("content_size_bytes":5)", R"("content_size_bytes":6)"), kKeyA,
       "Invalid input: local envelope binding hash does not match the embedded metadata binding"},
      {replaced(bytes, nonce, "AAAA!AAAAAAAAAAA"), kKeyA,
       "Serialization error: failed to decode local envelope nonce: Invalid symbol 33, offset 4."},
      {replaced(bytes, ciphertext, "AB=="), kKeyA,
       "Serialization error: failed to decode local envelope ciphertext: Invalid last symbol 66, offset 1."},
      {replaced(bytes, nonce, "bm5ubm5ubm5ubm5ubm5ubg=="), kKeyA,
       "Serialization error: local envelope nonce must be 12 bytes"},
      {replaced(bytes, ciphertext, encoded(std::string(21, 'x'))), kKeyA,
       "Server error: local envelope decryption failed: "},
      {bytes, kKeyC, "Server error: local envelope decryption failed: "},
  };
  for (const auto& c : cases) {
    platform.clear();
    EXPECT_EQ(take(mervok_sdk_access_bytes_with_envelope(client,
                                                         access_json(inline_key(c.key), encoded(c.artifact)).c_str())),
              "(null)");
    // Only the prefix is compared, since the decryption failure text goes on after its colon.
    EXPECT_TRUE(last_error().starts_with(c.expected)) << last_error();
    // Asked first (policy, key access), but no evidence for a failed opening.
    EXPECT_EQ(platform.request_count(), 2u) << c.expected;
  }
}

TEST_F(EnvelopeWorkflows, ManagedKeysFollowTheKeyTransportGuidance) {
  // A plan whose key transport mode is wrapped_key_reference, under which access requires a
  // managed key.
  platform.set_response(routes::key_access_plan, wrapped_key_plan("wrap", "envelope"));
  const std::string protected_doc =
      take(mervok_sdk_protect_bytes_with_envelope(client, protect_json(managed_key("k1"), kHello, kRequest).c_str()));
  ASSERT_EQ(last_error(), "");
  // The managed reference k1 is sent in place of the fixed local reference, both in key access and
  // in registration.
  EXPECT_TRUE(contains(platform.requests_to(routes::key_access_plan)[0].body, R"("key_reference":"k1")"));
  EXPECT_TRUE(contains(platform.requests_to(routes::artifact_register)[0].body, R"("key_reference":"k1")"));
  const std::string artifact_b64 = member(protected_doc, "artifact_bytes_b64");

  // k1 holds key A, so the inline key A opens it where the guidance leaves keys to the host.
  platform.clear_responses();
  EXPECT_EQ(
      member(take(mervok_sdk_access_bytes_with_envelope(client, access_json(inline_key(kKeyA), artifact_b64).c_str())),
             "plaintext_b64"),
      kHello);

  // With wrapped_key_reference guidance on unwrap, the managed key opens the artifact and the
  // inline copy of the same key is refused.
  platform.set_response(routes::key_access_plan, wrapped_key_plan("unwrap", "envelope"));
  EXPECT_EQ(
      member(take(mervok_sdk_access_bytes_with_envelope(client, access_json(managed_key("k1"), artifact_b64).c_str())),
             "plaintext_b64"),
      kHello);
  EXPECT_EQ(take(mervok_sdk_access_bytes_with_envelope(client, access_json(inline_key(kKeyA), artifact_b64).c_str())),
            "(null)");
  EXPECT_EQ(last_error(),
            "Invalid input: local envelope access requires a managed key reference when key_transport.mode is "
            "wrapped_key_reference");

  // Rewrap under the wrapped guidance: the key access request names the current key k1 and the
  // registration names the new key k2.
  platform.set_response(routes::key_access_plan, wrapped_key_plan("rewrap", "envelope"));
  platform.clear();
  const std::string rewrapped = take(mervok_sdk_rewrap_bytes_with_envelope(
      client, rewrap_json(managed_key("k1"), managed_key("k2"), artifact_b64).c_str()));
  ASSERT_EQ(last_error(), "");
  EXPECT_TRUE(contains(platform.requests_to(routes::key_access_plan)[0].body, R"("key_reference":"k1")"));
  EXPECT_TRUE(contains(platform.requests_to(routes::artifact_register)[0].body, R"("key_reference":"k2")"));
  platform.clear_responses();
  // k2 holds key B, so under the default guidance the inline key B opens the rewrapped artifact.
  EXPECT_EQ(member(take(mervok_sdk_access_bytes_with_envelope(
                       client, access_json(inline_key(kKeyB), member(rewrapped, "artifact_bytes_b64")).c_str())),
                   "plaintext_b64"),
            kHello);

  // A new key that cannot be had stops the rewrap before anything is opened or registered.
  platform.set_response(routes::key_access_plan, wrapped_key_plan("rewrap", "envelope"));
  platform.clear();
  EXPECT_EQ(take(mervok_sdk_rewrap_bytes_with_envelope(
                client, rewrap_json(managed_key("k1"), managed_key("k9"), artifact_b64).c_str())),
            "(null)");
  EXPECT_EQ(last_error(),
            "Invalid input: managed symmetric key reference \"k9\" is not available from provider \"vault\"");
  // Bootstrap, policy, protection plan and key access are sent; the missing k9 is found before
  // registration or evidence.
  EXPECT_EQ(platform.request_count(), 4u);

  // A managed key where the guidance leaves keys to the host is refused after the key-access gate.
  platform.clear();
  platform.clear_responses();
  EXPECT_EQ(
      take(mervok_sdk_protect_bytes_with_envelope(client, protect_json(managed_key("k1"), kHello, kRequest).c_str())),
      "(null)");
  EXPECT_EQ(last_error(),
            "Invalid input: local envelope protection requires an inline symmetric key when key_transport.mode is "
            "local_provided; received managed key reference \"k1\"");
  // Again four requests: under the default guidance the refusal comes after the key access plan.
  EXPECT_EQ(platform.request_count(), 4u);
}

}  // namespace
