// The local artifact formats: golden bytes and digests of every hashed record,
// the writers' member order, the readers' array-form positions, defaults and
// refusals, and the UTF-8 check of byte input.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "local/artifacts/bindings.h"
#include "local/artifacts/detached_signature_artifact.h"
#include "local/artifacts/digest.h"
#include "local/artifacts/envelope_artifact.h"
#include "local/artifacts/protection_request.h"
#include "local/artifacts/tdf_artifact.h"

namespace mervok::local {
namespace {

// Golden values, worked out from the byte rules and digested outside the library.
#define HELLO_DIGEST "sha256:2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"
// Golden digests of the hashed binding, the manifest and the two AAD records below; each must
// equal sha256_digest of the matching literal, as the golden test checks.
#define BINDING_HASH "sha256:698afb09a45ca5e991f31798c2990305213fc07cd07c71bf5cd62d75063f8f7f"
#define MANIFEST_DIGEST "sha256:408507ca5610c540c875d9250dd3075b4a02272ca3f0a5080d547928d12d2835"
#define ENVELOPE_AAD_DIGEST "sha256:c2fe48b47252bb39adc5207b075c2fe5bfa6a50babd98bfbe7b51e1d016b871d"
#define TDF_AAD_DIGEST "sha256:111e076d7558e4ed866844b99b87e9971cf0e90fbd2e6a47d598272680c06878"
#define DESCRIBED                                                                       \
  R"("workload":{"application":"billing","environment":"prod","component":null},)" \
  R"("resource":{"kind":"document","id":"doc/1","mime_type":null},)"                \
  R"("purpose":"audit\t\"q\"","labels":["pii","x\u0001y\u001f","c:\\d/e"],)"       \
  R"("attributes":{"B":"0","a":"1","b":"2","é":"ü"})"

// Content binding members in writer order: tenant, content digest, size, then raw_cid, which here
// is the same digest.
constexpr std::string_view kContentBindingJson =
    R"({"tenant_id":"tenant-a","content_digest":")" HELLO_DIGEST
    R"(","content_size_bytes":5,"raw_cid":")" HELLO_DIGEST R"("})";
constexpr std::string_view kContentBindingDigest =
    "sha256:4dfc8902998dbf104df60d3d5bd33e9c115b13fe0b8fa4a383c813a675e20f26";

// The binding as it is hashed: every member except binding_hash, whose value is the digest of
// exactly these bytes.
constexpr std::string_view kHashedBindingJson =
    R"({"version":1,"tenant_id":"tenant-a","raw_cid":")" HELLO_DIGEST R"(","content_digest":")" HELLO_DIGEST
    R"(","content_size_bytes":5,)" DESCRIBED R"(,"binding_targets":["tenant","resource"]})";
// The full binding is the hashed form with binding_hash appended as the last member.
constexpr std::string_view kArtifactBindingJson =
    R"({"version":1,"tenant_id":"tenant-a","raw_cid":")" HELLO_DIGEST R"(","content_digest":")" HELLO_DIGEST
    R"(","content_size_bytes":5,)" DESCRIBED
    R"(,"binding_targets":["tenant","resource"],"binding_hash":")" BINDING_HASH R"("})";
constexpr std::string_view kArtifactBindingDigest =
    "sha256:6abbb9b364e6d40f060e4a430e208112b5afe1545329c22e05b60e7ec17b8076";

// A manifest writes only the describing members, so its bytes are DESCRIBED wrapped in braces.
constexpr std::string_view kManifestJson = "{" DESCRIBED "}";

// The envelope AAD leaves out content_size_bytes and puts artifact_profile ahead of the describing
// members.
constexpr std::string_view kEnvelopeAadJson =
    R"({"tenant_id":"tenant-a","raw_cid":")" HELLO_DIGEST R"(","content_digest":")" HELLO_DIGEST
    R"(","artifact_profile":"envelope",)" DESCRIBED
    R"(,"binding_targets":["tenant","resource"],"binding_hash":")" BINDING_HASH R"("})";

// The TDF AAD carries no describing members; it covers them through manifest_digest and includes
// the size instead.
constexpr std::string_view kTdfAadJson =
    R"({"tenant_id":"tenant-a","raw_cid":")" HELLO_DIGEST R"(","content_digest":")" HELLO_DIGEST
    R"(","content_size_bytes":5,"manifest_digest":")" MANIFEST_DIGEST
    R"(","artifact_profile":"tdf","binding_hash":")" BINDING_HASH R"("})";

// Envelope writer order: header, content fields, describing members, binding, then nonce, AAD hash
// and ciphertext.
constexpr std::string_view kEnvelopeJson =
    R"({"version":1,"artifact_profile":"envelope","algorithm":"aes256_gcm","tenant_id":"tenant-a",)"
    R"("raw_cid":")" HELLO_DIGEST
    R"(","content_digest":")" HELLO_DIGEST R"(","content_size_bytes":5,)" DESCRIBED
    R"(,"binding_targets":["tenant","resource"],"binding_hash":")" BINDING_HASH
    R"(","nonce_b64":"AAAAAAAAAAAAAAAA","aad_hash":")" ENVELOPE_AAD_DIGEST R"(","ciphertext_b64":"Y2lwaGVy"})";

// The TDF literal is split into head and tail so that kTdfWithContextJson can place policy_context
// between binding_hash and manifest_nonce_b64.
#define TDF_HEAD                                                                                              \
  R"({"version":1,"meta_version":1,"artifact_profile":"tdf","algorithm":"aes256_gcm","tenant_id":"tenant-a",)" \
  R"("raw_cid":")" HELLO_DIGEST R"(","content_digest":")" HELLO_DIGEST                                         \
  R"(","content_size_bytes":5,"manifest_digest":")" MANIFEST_DIGEST                                            \
  R"(","binding_targets":["tenant","resource"],"binding_hash":")" BINDING_HASH R"(",)"
#define TDF_TAIL                                                                                 \
  R"("manifest_nonce_b64":"bW4=","manifest_ciphertext_b64":"bWM=","payload_nonce_b64":"cG4=",)" \
  R"("payload_ciphertext_b64":"cGM=","aad_hash":")" TDF_AAD_DIGEST R"("})"

constexpr std::string_view kTdfJson = TDF_HEAD TDF_TAIL;
constexpr std::string_view kTdfWithContextJson = TDF_HEAD R"("policy_context":{)" DESCRIBED "}," TDF_TAIL;

// The signature writer puts the signer key fields between binding_targets and binding_hash.
constexpr std::string_view kSignatureJson =
    R"({"version":1,"artifact_profile":"detached_signature","algorithm":"ed25519","tenant_id":"tenant-a",)"
    R"("raw_cid":")" HELLO_DIGEST R"(","content_digest":")" HELLO_DIGEST R"(","content_size_bytes":5,)" DESCRIBED
    R"(,"binding_targets":["tenant","resource"],"signer_key_id":"sha256:k","signer_public_key_b64":"cGs=",)"
    R"("binding_hash":")" BINDING_HASH R"(","signature_b64":"c2ln"})";

// The labels hold characters that need escaping and the attributes are inserted out of order, to
// exercise the writers' escapes and sorting.
LocalProtectionRequest sample_request() {
  LocalProtectionRequest request;
  request.workload = {"billing", "prod", std::nullopt};
  request.resource = {"document", "doc/1", std::nullopt};
  request.purpose = "audit\t\"q\"";
  request.labels = {"pii", "x\x01y\x1f", "c:\\d/e"};
  // The second pair is the UTF-8 bytes of "é" mapping to those of "ü".
  request.attributes = {{"b", "2"}, {"\xC3\xA9", "\xC3\xBC"}, {"a", "1"}, {"B", "0"}};
  return request;
}

LocalContentBinding sample_content() {
  const std::string digest = sha256_digest("hello");
  // Content of "hello", five bytes long, with raw_cid equal to the content digest.
  return {"tenant-a", digest, 5, digest};
}

LocalArtifactBinding sample_binding() {
  // The builder computes binding_hash over the hashed form; the golden test checks it against
  // BINDING_HASH.
  return build_local_artifact_binding(sample_content(), sample_request(), {"tenant", "resource"});
}

LocalTdfManifest sample_manifest() {
  const LocalProtectionRequest request = sample_request();
  return {request.workload, request.resource, request.purpose, request.labels, request.attributes};
}

LocalEnvelopeArtifact sample_envelope() {
  const LocalArtifactBinding binding = sample_binding();
  LocalEnvelopeArtifact a;
  a.tenant_id = binding.tenant_id;
  a.raw_cid = binding.raw_cid;
  a.content_digest = binding.content_digest;
  a.content_size_bytes = binding.content_size_bytes;
  a.workload = binding.workload;
  a.resource = binding.resource;
  a.purpose = binding.purpose;
  a.labels = binding.labels;
  a.attributes = binding.attributes;
  a.binding_targets = binding.binding_targets;
  a.binding_hash = binding.binding_hash;
  a.nonce_b64 = "AAAAAAAAAAAAAAAA";
  // aad_hash is derived from the artifact's own binding fields, so it must be set after them;
  // nonce and ciphertext are not in the envelope AAD, so their place in this order does not
  // matter.
  a.aad_hash = sha256_digest(envelope_aad_binding_to_json(envelope_aad_binding_of(a)).view());
  a.ciphertext_b64 = "Y2lwaGVy";
  return a;
}

LocalTdfArtifact sample_tdf(bool with_context) {
  const LocalArtifactBinding binding = sample_binding();
  // manifest_digest is the digest of the manifest's written bytes, which the golden test pins to
  // MANIFEST_DIGEST.
  const std::string manifest_digest = sha256_digest(tdf_manifest_to_json(sample_manifest()).view());
  LocalTdfArtifact a;
  a.tenant_id = binding.tenant_id;
  a.raw_cid = binding.raw_cid;
  a.content_digest = binding.content_digest;
  a.content_size_bytes = binding.content_size_bytes;
  a.manifest_digest = manifest_digest;
  a.binding_targets = binding.binding_targets;
  a.binding_hash = binding.binding_hash;
  // policy_context is optional and is written only when present, as the two TDF literals show.
  if (with_context) a.policy_context = sample_manifest();
  a.manifest_nonce_b64 = "bW4=";
  a.manifest_ciphertext_b64 = "bWM=";
  a.payload_nonce_b64 = "cG4=";
  a.payload_ciphertext_b64 = "cGM=";
  // Computed last because the TDF AAD reads the tenant, digests, size, manifest digest and binding
  // hash from the artifact.
  a.aad_hash = sha256_digest(tdf_aad_binding_to_json(tdf_aad_binding_of(a)).view());
  return a;
}

LocalDetachedSignatureArtifact sample_signature() {
  const LocalArtifactBinding binding = sample_binding();
  LocalDetachedSignatureArtifact a;
  a.tenant_id = binding.tenant_id;
  a.raw_cid = binding.raw_cid;
  a.content_digest = binding.content_digest;
  a.content_size_bytes = binding.content_size_bytes;
  a.workload = binding.workload;
  a.resource = binding.resource;
  a.purpose = binding.purpose;
  a.labels = binding.labels;
  a.attributes = binding.attributes;
  a.binding_targets = binding.binding_targets;
  a.signer_key_id = "sha256:k";
  a.signer_public_key_b64 = "cGs=";
  a.binding_hash = binding.binding_hash;
  a.signature_b64 = "c2ln";
  return a;
}

std::string text_of(const support::ByteBuffer& bytes) { return std::string(bytes.view()); }

// Digest of a record's exact compact JSON, the bytes its writer produces.
template <class T>
std::string digest_of_json(const T& record) {
  return sha256_digest(platform::write_json(record).view());
}

TEST(ArtifactFormats, DigestText) {
  // Known SHA-256 values of empty input and of "abc", checking the "sha256:" prefix and lowercase
  // hex.
  EXPECT_EQ(sha256_digest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_digest("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A single zero byte still yields the fixed text length: the 7-character "sha256:" prefix plus
  // 64 hex digits.
  EXPECT_EQ(sha256_digest(std::string_view("\0", 1)).size(), kDigestTextLength);
  EXPECT_EQ(sha256_digest("hello"), HELLO_DIGEST);
}

// Each hashed record is pinned both by its exact written bytes and by the digest of those bytes,
// so a change in member order, escaping or spacing fails here.
TEST(ArtifactFormats, HashedRecordsHaveTheirGoldenBytesAndDigests) {
  const LocalContentBinding content = sample_content();
  // The content binding has no separate hashed form; its digest is taken over its plain written
  // bytes.
  EXPECT_EQ(text_of(platform::write_json(content)), kContentBindingJson);
  EXPECT_EQ(digest_of_json(content), kContentBindingDigest);

  const LocalArtifactBinding binding = sample_binding();
  // The stored binding_hash must be the digest of these bytes, the binding written without its
  // hash.
  EXPECT_EQ(text_of(hashed_artifact_binding_to_json(binding)), kHashedBindingJson);
  EXPECT_EQ(binding.binding_hash, BINDING_HASH);
  EXPECT_EQ(text_of(platform::write_json(binding)), kArtifactBindingJson);
  EXPECT_EQ(digest_of_json(binding), kArtifactBindingDigest);

  EXPECT_EQ(text_of(tdf_manifest_to_json(sample_manifest())), kManifestJson);
  EXPECT_EQ(digest_of_json(sample_manifest()), MANIFEST_DIGEST);

  // The envelope AAD is rebuilt from the sample envelope's fields, not from the binding directly.
  const auto envelope_aad = envelope_aad_binding_to_json(envelope_aad_binding_of(sample_envelope()));
  EXPECT_EQ(text_of(envelope_aad), kEnvelopeAadJson);
  EXPECT_EQ(sha256_digest(envelope_aad.view()), ENVELOPE_AAD_DIGEST);

  const auto tdf_aad = tdf_aad_binding_to_json(tdf_aad_binding_of(sample_tdf(false)));
  EXPECT_EQ(text_of(tdf_aad), kTdfAadJson);
  EXPECT_EQ(sha256_digest(tdf_aad.view()), TDF_AAD_DIGEST);
}

// Only application and kind are set, yet every member must still be written: unset optionals as
// null, empty collections as [] and {}, so the hashed bytes always have the same shape.
TEST(ArtifactFormats, BindingOfAnEmptyRequestWritesEveryMember) {
  LocalProtectionRequest request;
  request.workload.application = "app";
  request.resource.kind = "blob";
  const std::string empty = sha256_digest("");
  const LocalArtifactBinding binding = build_local_artifact_binding({"t", empty, 0, empty}, request, {});
  EXPECT_EQ(text_of(hashed_artifact_binding_to_json(binding)),
            R"({"version":1,"tenant_id":"t",)"
            R"("raw_cid":"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("content_digest":"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
            R"("content_size_bytes":0,"workload":{"application":"app","environment":null,"component":null},)"
            R"("resource":{"kind":"blob","id":null,"mime_type":null},"purpose":null,"labels":[],"attributes":{},)"
            R"("binding_targets":[]})");
  // The hash stored on the binding is the digest of the hashed bytes above.
  EXPECT_EQ(binding.binding_hash, "sha256:b349c0dc4523a3914bfbbca2d9c1fa9392a35fd8c37537ce974dc2c210c836de");
}

TEST(ArtifactFormats, BindingHashCoversOrderOfListsButNotOfAttributeInsertion) {
  const std::string hash = sample_binding().binding_hash;
  LocalProtectionRequest swapped_labels = sample_request();
  // Swapping the first two labels changes the hash, because labels are written in list order.
  std::swap(swapped_labels.labels[0], swapped_labels.labels[1]);
  EXPECT_NE(build_local_artifact_binding(sample_content(), swapped_labels, {"tenant", "resource"}).binding_hash, hash);
  const auto swapped_targets = build_local_artifact_binding(sample_content(), sample_request(), {"resource", "tenant"});
  // Binding targets are likewise hashed in the order given.
  EXPECT_NE(swapped_targets.binding_hash, hash);
  LocalProtectionRequest reinserted = sample_request();
  // The same pairs inserted in another order give the same hash, since attributes are written
  // sorted.
  reinserted.attributes = {{"B", "0"}, {"a", "1"}, {"\xC3\xA9", "\xC3\xBC"}, {"b", "2"}};
  EXPECT_EQ(build_local_artifact_binding(sample_content(), reinserted, {"tenant", "resource"}).binding_hash, hash);
}

TEST(ArtifactFormats, OpeningRebuildsTheSealedBindingAndAad) {
  const LocalArtifactBinding binding = sample_binding();
  // artifact_binding_of rebuilds the full binding, hash included, from the fields stored on the
  // envelope.
  EXPECT_EQ(artifact_binding_of(sample_envelope()), binding);
  EXPECT_EQ(text_of(envelope_aad_binding_to_json(envelope_aad_binding_of(sample_envelope()))), kEnvelopeAadJson);
  // A TDF artifact stores only the manifest digest, so rebuilding its binding needs the decrypted
  // manifest passed alongside.
  EXPECT_EQ(artifact_binding_of(sample_tdf(false), sample_manifest()), binding);
  EXPECT_EQ(text_of(tdf_aad_binding_to_json(tdf_aad_binding_of(sample_tdf(false)))), kTdfAadJson);
  EXPECT_EQ(artifact_binding_of(sample_signature()), binding);
  // The signature's rebuilt binding also rewrites to the same hashed bytes.
  EXPECT_EQ(text_of(hashed_artifact_binding_to_json(artifact_binding_of(sample_signature()))), kHashedBindingJson);
}

// Writes the record, compares with the literal, and reads it back both from
// bytes and from text to the same record and the same bytes.
template <class T>
void expect_round_trip(const T& record, std::string_view literal,
                       expected<T, platform::JsonError> (*parse)(std::string_view)) {
  const std::string written = text_of(platform::write_json(record));
  EXPECT_EQ(written, literal);
  // parse is the byte reader; the text reader is a separate entry point, and both must accept the
  // writer's output.
  auto from_bytes = parse(written);
  ASSERT_TRUE(from_bytes.has_value()) << from_bytes.error().text();
  EXPECT_EQ(*from_bytes, record);
  // Writing the parsed record again must reproduce the input bytes exactly.
  EXPECT_EQ(text_of(platform::write_json(*from_bytes)), written);
  auto from_text = platform::read_json_text<T>(written);
  ASSERT_TRUE(from_text.has_value()) << from_text.error().text();
  EXPECT_EQ(*from_text, record);
}

// Covers each artifact profile and the manifest, with the TDF both with and without a policy
// context.
TEST(ArtifactFormats, ArtifactsRoundTrip) {
  expect_round_trip(sample_envelope(), kEnvelopeJson, parse_local_envelope_artifact);
  expect_round_trip(sample_tdf(false), kTdfJson, parse_local_tdf_artifact);
  expect_round_trip(sample_tdf(true), kTdfWithContextJson, parse_local_tdf_artifact);
  expect_round_trip(sample_manifest(), kManifestJson, parse_local_tdf_manifest);
  expect_round_trip(sample_signature(), kSignatureJson, parse_local_detached_signature_artifact);
  EXPECT_EQ(text_of(platform::write_json(sample_envelope())), kEnvelopeJson);
  EXPECT_EQ(text_of(platform::write_json(sample_tdf(true))), kTdfWithContextJson);
  EXPECT_EQ(text_of(platform::write_json(sample_signature())), kSignatureJson);
}

// Written bytes on success, the reader's message (without position) otherwise.
template <class T>
std::string outcome(std::string_view input) {
  auto result = platform::read_json_bytes<T>(input);
  // Only the message is returned, so expected strings carry no line or column; error().text() adds
  // the position, as the UTF-8 test shows.
  if (!result) return result.error().message;
  return text_of(platform::write_json(*result));
}

using Reader = std::string (*)(std::string_view);

// The first n elements of an array form.
std::string array_of(const std::vector<std::string_view>& elements, std::size_t n) {
  // Joins the first n elements with commas; n must not exceed elements.size(), and n of 0 gives
  // "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out.append(i == 0 ? "" : ",").append(elements[i]);
  return out + "]";
}

// All 17 envelope members in position order, the defaultable ones included, plus an 18th value
// used to test an overlong array.
const std::vector<std::string_view> kEnvelopeElements = {
    "1",  "\"envelope\"", "\"aes256_gcm\"", "\"t\"", "\"r\"", "\"c\"", "5", R"(["a",null,null])",
    R"(["k",null,null])", "null", "[]", "{}", "[]", "\"\"", "\"n\"", "\"h\"", "\"x\"", "9"};
// TDF members in position order; meta_version is second, and policy_context, at index 11, is null.
const std::vector<std::string_view> kTdfElements = {
    "1",  "1",    "\"tdf\"", "\"aes256_gcm\"", "\"t\"",  "\"r\"",  "\"c\"",  "5", "\"m\"",
    "[]", "\"\"", "null",    "\"mn\"",         "\"mc\"", "\"pn\"", "\"pc\"", "\"h\""};
// Signature members; unlike the envelope, the signer fields come before binding_hash, which sits
// at index 15.
const std::vector<std::string_view> kSignatureElements = {
    "1",    "\"detached_signature\"", "\"ed25519\"", "\"t\"", "\"r\"",   "\"c\"",  "5", R"(["a",null,null])",
    R"(["k",null,null])", "null",     "[]",          "{}",    "[]",      "\"id\"", "\"pk\"", "\"\"", "\"sig\""};
// The manifest's five members; purpose is third and has no array-form default.
const std::vector<std::string_view> kManifestElements = {R"(["a",null,null])", R"(["k",null,null])", "null", "[]",
                                                         "{}"};
// The request's six members; the third is preferred_artifact_profile, then purpose, labels and
// attributes.
const std::vector<std::string_view> kRequestElements = {R"(["a",null,null])", R"(["k",null,null])", "null", "null",
                                                        "[]", "{}"};

// Written form of the minimal workload and resource that the reader tests use.
#define SHORT_DESCRIBED                                                    \
  R"("workload":{"application":"a","environment":null,"component":null},)" \
  R"("resource":{"kind":"k","id":null,"mime_type":null})"

TEST(ArtifactFormats, ArrayFormsNeedEveryMemberWithoutDefault) {
  // An array may stop early only where all remaining members have defaults. The error reports the
  // length after filling defaults up to the first required member: 12 or 13 envelope elements both
  // report 14, since binding_targets at 12 and binding_hash at 13 default and nonce_b64 at 14 does
  // not. Purpose, though nullable, has no array-form default, so 9 elements stop there.
  const struct {
    Reader read;
    const std::vector<std::string_view>& elements;
    std::size_t count;
    std::string_view expected;
  } cases[] = {
      {outcome<LocalEnvelopeArtifact>, kEnvelopeElements, 17,
       R"({"version":1,"artifact_profile":"envelope","algorithm":"aes256_gcm","tenant_id":"t","raw_cid":"r",)"
       R"("content_digest":"c","content_size_bytes":5,)" SHORT_DESCRIBED R"(,"purpose":null,"labels":[],)"
       R"("attributes":{},"binding_targets":[],"binding_hash":"","nonce_b64":"n","aad_hash":"h",)"
       R"("ciphertext_b64":"x"})"},
      {outcome<LocalEnvelopeArtifact>, kEnvelopeElements, 5,
       "invalid length 5, expected struct LocalEnvelopeArtifact with 17 elements"},
      {outcome<LocalEnvelopeArtifact>, kEnvelopeElements, 9,
       "invalid length 9, expected struct LocalEnvelopeArtifact with 17 elements"},
      {outcome<LocalEnvelopeArtifact>, kEnvelopeElements, 12,
       "invalid length 14, expected struct LocalEnvelopeArtifact with 17 elements"},
      {outcome<LocalEnvelopeArtifact>, kEnvelopeElements, 13,
       "invalid length 14, expected struct LocalEnvelopeArtifact with 17 elements"},
      {outcome<LocalEnvelopeArtifact>, kEnvelopeElements, 18, "trailing characters"},
      {outcome<LocalTdfArtifact>, kTdfElements, 17,
       R"({"version":1,"meta_version":1,"artifact_profile":"tdf","algorithm":"aes256_gcm","tenant_id":"t",)"
       R"("raw_cid":"r","content_digest":"c","content_size_bytes":5,"manifest_digest":"m","binding_targets":[],)"
       R"("binding_hash":"","manifest_nonce_b64":"mn","manifest_ciphertext_b64":"mc","payload_nonce_b64":"pn",)"
       R"("payload_ciphertext_b64":"pc","aad_hash":"h"})"},
      {outcome<LocalTdfArtifact>, kTdfElements, 1,
       "invalid length 2, expected struct LocalTdfArtifact with 17 elements"},
      {outcome<LocalTdfArtifact>, kTdfElements, 11,
       "invalid length 12, expected struct LocalTdfArtifact with 17 elements"},
      {outcome<LocalTdfArtifact>, kTdfElements, 12,
       "invalid length 12, expected struct LocalTdfArtifact with 17 elements"},
      {outcome<LocalTdfArtifact>, kTdfElements, 0,
       "invalid length 0, expected struct LocalTdfArtifact with 17 elements"},
      {outcome<LocalTdfManifest>, kManifestElements, 3,
       "{" SHORT_DESCRIBED R"(,"purpose":null,"labels":[],"attributes":{}})"},
      {outcome<LocalTdfManifest>, kManifestElements, 2,
       "invalid length 2, expected struct LocalTdfManifest with 5 elements"},
      {outcome<LocalDetachedSignatureArtifact>, kSignatureElements, 9,
       "invalid length 9, expected struct LocalDetachedSignatureArtifact with 17 elements"},
      {outcome<LocalDetachedSignatureArtifact>, kSignatureElements, 10,
       "invalid length 13, expected struct LocalDetachedSignatureArtifact with 17 elements"},
      {outcome<LocalDetachedSignatureArtifact>, kSignatureElements, 13,
       "invalid length 13, expected struct LocalDetachedSignatureArtifact with 17 elements"},
      {outcome<LocalDetachedSignatureArtifact>, kSignatureElements, 14,
       "invalid length 14, expected struct LocalDetachedSignatureArtifact with 17 elements"},
      {outcome<LocalDetachedSignatureArtifact>, kSignatureElements, 15,
       "invalid length 16, expected struct LocalDetachedSignatureArtifact with 17 elements"},
      {outcome<LocalDetachedSignatureArtifact>, kSignatureElements, 16,
       "invalid length 16, expected struct LocalDetachedSignatureArtifact with 17 elements"},
      {outcome<LocalDetachedSignatureArtifact>, kSignatureElements, 17,
       R"({"version":1,"artifact_profile":"detached_signature","algorithm":"ed25519","tenant_id":"t","raw_cid":"r",)"
       R"("content_digest":"c","content_size_bytes":5,)" SHORT_DESCRIBED R"(,"purpose":null,"labels":[],)"
       R"("attributes":{},"binding_targets":[],"signer_key_id":"id","signer_public_key_b64":"pk","binding_hash":"",)"
       R"("signature_b64":"sig"})"},
      {outcome<LocalProtectionRequest>, kRequestElements, 3,
       "invalid length 3, expected struct LocalProtectionRequest with 6 elements"},
      {outcome<LocalProtectionRequest>, kRequestElements, 4,
       "{" SHORT_DESCRIBED R"(,"preferred_artifact_profile":null,"purpose":null,"labels":[],"attributes":{}})"},
  };
  // A TDF cut at 1 reports 2 because meta_version defaults, and cut at 11 reports 12 because
  // policy_context defaults; a signature cut at 10 reports 13 because labels, attributes and
  // binding_targets all default; manifest and request succeed once only labels and attributes are
  // missing.
  for (const auto& c : cases) {
    const std::string input = array_of(c.elements, c.count);
    EXPECT_EQ(c.read(input), c.expected) << input;
  }
}

// A copy of base with the first `from` replaced by `to`.
std::string edited(std::string_view base, std::string_view from, std::string_view to) {
  std::string out(base);
  const auto at = out.find(from);
  // A missing `from` fails the test and the base comes back unchanged, so a typo in a case is
  // reported instead of silently testing other input.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

// A minimal object: purpose, binding_targets and binding_hash are left out, and workload and
// resource give only their required member.
constexpr std::string_view kEnvelopeObject =
    R"({"version":1,"artifact_profile":"envelope","algorithm":"aes256_gcm","tenant_id":"t","raw_cid":"r",)"
    R"("content_digest":"c","content_size_bytes":5,"workload":{"application":"a"},"resource":{"kind":"k"},)"
    R"("labels":[],"attributes":{},"nonce_b64":"n","aad_hash":"h","ciphertext_b64":"x"})";
// What the reader makes of kEnvelopeObject: the left-out members written back with their defaults.
constexpr std::string_view kEnvelopeWritten =
    R"({"version":1,"artifact_profile":"envelope","algorithm":"aes256_gcm","tenant_id":"t","raw_cid":"r",)"
    R"("content_digest":"c","content_size_bytes":5,)" SHORT_DESCRIBED
    R"(,"purpose":null,"labels":[],"attributes":{},"binding_targets":[],"binding_hash":"","nonce_b64":"n",)"
    R"("aad_hash":"h","ciphertext_b64":"x"})";

// Unknown members are skipped, but labels and attributes have no default; null is refused where a
// sequence or string is needed even if the member may be left out; duplicates are refused; version
// must be an integer that fits u8. In edited(kEnvelopeWritten, "1", "2") the first "1" is the
// version digit.
TEST(ArtifactFormats, EnvelopeReaderDefaultsAndRefusals) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {std::string(kEnvelopeObject), std::string(kEnvelopeWritten)},
      {edited(kEnvelopeObject, R"("labels":[],)", R"("purpose":null,"x":{"y":[1]},)"), "missing field `labels`"},
      {edited(kEnvelopeObject, R"("attributes":{},)", ""), "missing field `attributes`"},
      {edited(kEnvelopeObject, R"("labels":[])", R"("labels":null)"), "invalid type: null, expected a sequence"},
      {edited(kEnvelopeObject, R"("labels":[])", R"("labels":[],"binding_hash":null)"),
       "invalid type: null, expected a string"},
      {edited(kEnvelopeObject, R"("labels":[])", R"("purpose":null,"labels":[],"purpose":"p")"),
       "duplicate field `purpose`"},
      {edited(kEnvelopeObject, R"("aad_hash")", R"("nonce_b64":"m","aad_hash")"), "duplicate field `nonce_b64`"},
      {edited(kEnvelopeObject, R"("version":1)", R"("version":256)"), "invalid value: integer `256`, expected u8"},
      {edited(kEnvelopeObject, R"("version":1)", R"("version":-1)"), "invalid value: integer `-1`, expected u8"},
      {edited(kEnvelopeObject, R"("version":1)", R"("version":1.0)"),
       "invalid type: floating point `1.0`, expected u8"},
      {edited(kEnvelopeObject, R"("version":1)", R"("version":2)"), edited(kEnvelopeWritten, "1", "2")},
      {edited(kEnvelopeObject, R"("envelope")", R"("tdf")"), edited(kEnvelopeWritten, "envelope", "tdf")},
      {edited(kEnvelopeObject, R"("aes256_gcm")", R"({ "aes256_gcm" : null })"), std::string(kEnvelopeWritten)},
      {edited(kEnvelopeObject, R"("aes256_gcm")", R"("aes128_gcm")"),
       "unknown variant `aes128_gcm`, expected `aes256_gcm`"},
      {edited(kEnvelopeObject, R"("aes256_gcm")", R"({1:null})"),
       "invalid type: integer `1`, expected variant identifier"},
      {edited(kEnvelopeObject, R"("aes256_gcm")", "5"), "expected value"},
      {edited(kEnvelopeObject, R"("attributes":{})", R"("attributes":{"b":"1","a":"2","b":"3"})"),
       edited(kEnvelopeWritten, R"("attributes":{})", R"("attributes":{"a":"2","b":"3"})")},
      {edited(kEnvelopeObject, R"({"application":"a"})", R"(["a"])"),
       "invalid length 1, expected struct WorkloadDescriptor with 3 elements"},
      {edited(kEnvelopeObject, R"("labels":[])", R"("labels":[],"purpose":nul)"), "expected ident"},
      {"\"envelope\"", "invalid type: string \"envelope\", expected struct LocalEnvelopeArtifact"},
  };
  // A version of 2 and the profile name "tdf" pass through to the written bytes; the algorithm is
  // read from a bare name or a single-key map with a null value; duplicate attribute keys keep the
  // last value, so "b" becomes "3", written in sorted order; a top-level string is refused by
  // type.
  for (const auto& c : cases) EXPECT_EQ(outcome<LocalEnvelopeArtifact>(c.input), c.expected) << c.input;
}

// A TDF object without meta_version, binding_targets, binding_hash or policy_context, all of which
// the reader defaults.
constexpr std::string_view kTdfObject =
    R"({"version":1,"artifact_profile":"tdf","algorithm":"aes256_gcm","tenant_id":"t","raw_cid":"r",)"
    R"("content_digest":"c","content_size_bytes":5,"manifest_digest":"m","manifest_nonce_b64":"mn",)"
    R"("manifest_ciphertext_b64":"mc","payload_nonce_b64":"pn","payload_ciphertext_b64":"pc","aad_hash":"h"})";
// meta_version defaults to 1 in the written form.
constexpr std::string_view kTdfWritten =
    R"({"version":1,"meta_version":1,"artifact_profile":"tdf","algorithm":"aes256_gcm","tenant_id":"t",)"
    R"("raw_cid":"r","content_digest":"c","content_size_bytes":5,"manifest_digest":"m","binding_targets":[],)"
    R"("binding_hash":"","manifest_nonce_b64":"mn","manifest_ciphertext_b64":"mc","payload_nonce_b64":"pn",)"
    R"("payload_ciphertext_b64":"pc","aad_hash":"h"})";

TEST(ArtifactFormats, TdfReaderDefaultsAndPolicyContext) {
  // Expected output when a policy context is read: the manifest with its defaults, placed right
  // after binding_hash.
  const std::string with_context =
      edited(kTdfWritten, R"("binding_hash":"",)",
             R"("binding_hash":"",)"
             R"("policy_context":{"workload":{"application":"a","environment":null,"component":null},)"
             R"("resource":{"kind":"k","id":null,"mime_type":null},"purpose":null,"labels":[],"attributes":{}},)");
  // policy_context may be absent or null, both meaning none; when present, its nested members may
  // use object or array form alike, while an array form of the context itself still needs the
  // manifest's purpose. meta_version takes values up to the 64-bit maximum, whereas version stays
  // u8; the profile's map form is accepted too.
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {std::string(kTdfObject), std::string(kTdfWritten)},
      {edited(kTdfObject, R"("aad_hash")", R"("policy_context":null,"aad_hash")"), std::string(kTdfWritten)},
      {edited(kTdfObject, R"("aad_hash")",
              R"("policy_context":{"workload":{"application":"a"},"resource":["k",null,null]},"aad_hash")"),
       with_context},
      {edited(kTdfObject, R"("aad_hash")", R"("policy_context":nul,"aad_hash")"), "expected ident"},
      {edited(kTdfObject, R"("aad_hash")", R"("policy_context":[{"application":"a"},{"kind":"k"}],"aad_hash")"),
       "invalid length 2, expected struct LocalTdfManifest with 5 elements"},
      {edited(kTdfObject, R"("version":1)", R"("version":1,"meta_version":18446744073709551615)"),
       edited(kTdfWritten, R"("meta_version":1)", R"("meta_version":18446744073709551615)")},
      {edited(kTdfObject, R"("version":1)", R"("version":256)"), "invalid value: integer `256`, expected u8"},
      {edited(kTdfObject, R"("tdf")", R"({"envelope":null})"), edited(kTdfWritten, R"("tdf")", R"("envelope")")},
      {edited(kTdfObject, R"("aad_hash":"h")", R"("aad_hash":"h","aad_hash":"h")"), "duplicate field `aad_hash`"},
      {edited(kTdfObject, R"(,"aad_hash":"h")", ""), "missing field `aad_hash`"},
      {edited(kTdfObject, R"("manifest_digest":"m",)", ""), "missing field `manifest_digest`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<LocalTdfArtifact>(c.input), c.expected) << c.input;
}

// A signature object without purpose, labels, attributes, binding_targets or binding_hash, plus an
// unknown signed_at member that the reader ignores.
constexpr std::string_view kSignatureObject =
    R"({"version":1,"artifact_profile":"detached_signature","algorithm":"ed25519","tenant_id":"t","raw_cid":"r",)"
    R"("content_digest":"c","content_size_bytes":5,"workload":{"application":"a"},"resource":{"kind":"k"},)"
    R"("signer_key_id":"id","signer_public_key_b64":"pk","signature_b64":"sig","signed_at":"2024-01-01"})";
constexpr std::string_view kSignatureWritten =
    R"({"version":1,"artifact_profile":"detached_signature","algorithm":"ed25519","tenant_id":"t","raw_cid":"r",)"
    R"("content_digest":"c","content_size_bytes":5,)" SHORT_DESCRIBED
    R"(,"purpose":null,"labels":[],"attributes":{},"binding_targets":[],"signer_key_id":"id",)"
    R"("signer_public_key_b64":"pk","binding_hash":"","signature_b64":"sig"})";

TEST(ArtifactFormats, DetachedSignatureReaderDefaultsAndRefusals) {
  // Only ed25519 is accepted, as a name or a map; a version that fits u8 passes through, and
  // labels may appear just once.
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {std::string(kSignatureObject), std::string(kSignatureWritten)},
      {edited(kSignatureObject, R"("ed25519")", R"({"ed25519":null})"), std::string(kSignatureWritten)},
      {edited(kSignatureObject, R"("ed25519")", R"("rsa")"), "unknown variant `rsa`, expected `ed25519`"},
      {edited(kSignatureObject, R"("version":1)", R"("version":2)"), edited(kSignatureWritten, "1", "2")},
      {edited(kSignatureObject, R"("version":1)", R"("version":-1)"), "invalid value: integer `-1`, expected u8"},
      {edited(kSignatureObject, R"(,"signature_b64":"sig")", ""), "missing field `signature_b64`"},
      {edited(kSignatureObject, R"("signer_key_id")", R"("labels":["l"],"labels":[],"signer_key_id")"),
       "duplicate field `labels`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<LocalDetachedSignatureArtifact>(c.input), c.expected) << c.input;
}

TEST(ArtifactFormats, ByteInputRefusesInvalidUtf8) {
  // 0xC3 starts a two-byte UTF-8 sequence and "(" is not a continuation byte, so the pair is
  // invalid wherever it appears: a top-level string, a map value, a nested policy context, an
  // array-form label, or the signature.
  const std::string bad = "\xC3(";
  const struct {
    Reader read;
    std::string input;
  } cases[] = {
      {outcome<LocalEnvelopeArtifact>, edited(kEnvelopeObject, R"("tenant_id":"t")", "\"tenant_id\":\"" + bad + "\"")},
      {outcome<LocalEnvelopeArtifact>,
       edited(kEnvelopeObject, R"("attributes":{})", "\"attributes\":{\"k\":\"" + bad + "\"}")},
      {outcome<LocalTdfArtifact>,
       edited(kTdfObject, R"("aad_hash")", "\"policy_context\":{\"workload\":{\"application\":\"" + bad +
                                               "\"},\"resource\":{\"kind\":\"k\"}},\"aad_hash\"")},
      {outcome<LocalTdfManifest>, "[[\"a\",null,null],[\"k\",null,null],null,[\"" + bad + "\"]]"},
      {outcome<LocalDetachedSignatureArtifact>, edited(kSignatureObject, R"("sig")", "\"" + bad + "\"")},
  };
  // Every case fails with the same message, whatever the record type or nesting depth.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), "invalid unicode code point") << c.input;
  auto failure = parse_local_envelope_artifact(edited(kEnvelopeObject, R"("tenant_id":"t")", "\"tenant_id\":\"\xFF\""));
  ASSERT_FALSE(failure.has_value());
  // text() appends the position to the message; here a lone 0xFF byte, which never occurs in
  // UTF-8, is read through parse_local_envelope_artifact.
  EXPECT_EQ(failure.error().text(), "invalid unicode code point at line 1 column 83");
}

// Reads through the text entry point and, like outcome, returns the message or the rewritten
// bytes.
std::string request_outcome(std::string_view input) {
  auto result = platform::read_json_text<LocalProtectionRequest>(input);
  if (!result) return result.error().message;
  return text_of(platform::write_json(*result));
}

// The request writes preferred_artifact_profile between resource and purpose; an explicit null
// purpose equals an absent one, the profile is read as a name or a map, and cut-short input
// reports the end of input.
TEST(ArtifactFormats, ProtectionRequestAndAttributeEditDocuments) {
  constexpr std::string_view base = R"({"workload":{"application":"a"},"resource":{"kind":"k"}})";
  constexpr std::string_view written =
      "{" SHORT_DESCRIBED R"(,"preferred_artifact_profile":null,"purpose":null,"labels":[],"attributes":{}})";
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {std::string(base), std::string(written)},
      {edited(base, "{\"w", R"({"purpose":null,"w)"), std::string(written)},
      {edited(base, "{\"w", R"({"labels":null,"w)"), "invalid type: null, expected a sequence"},
      {edited(base, "{\"w", R"({"preferred_artifact_profile":{"envelope":null},"w)"),
       edited(written, R"("preferred_artifact_profile":null)", R"("preferred_artifact_profile":"envelope")")},
      {edited(base, "{\"w", R"({"preferred_artifact_profile":"zip","w)"),
       "unknown variant `zip`, expected one of `tdf`, `envelope`, `detached_signature`"},
      {R"({"workload":{"application":"a"},"resource":{"kind":"k"},"purpose":nu)", "EOF while parsing a value"},
      {R"({"resource":{"kind":"k"}})", "missing field `workload`"},
      {"{}", "missing field `workload`"},
  };
  // For "{}" both workload and resource are absent, and only workload is named.
  for (const auto& c : cases) EXPECT_EQ(request_outcome(c.input), c.expected) << c.input;

  const auto edit = platform::read_json_text<LocalAttributeEdit>(R"({"remove": ["a", "b"], "set": {"a": "1"}})");
  ASSERT_TRUE(edit.has_value());
  // Removals apply before sets, so "a" is removed and then set to "1", "b" is gone and "c" is
  // kept.
  EXPECT_EQ(edited_attributes({{"a", "0"}, {"b", "0"}, {"c", "0"}}, *edit), (TextMap{{"a", "1"}, {"c", "0"}}));
  // An empty array form reads as an empty edit, so both members default.
  EXPECT_EQ(platform::read_json_text<LocalAttributeEdit>("[]").value(), LocalAttributeEdit{});
  // The third element is refused as trailing characters, after the two members of the edit.
  EXPECT_EQ(platform::read_json_text<LocalAttributeEdit>("[{},[],1]").error().message, "trailing characters");
  EXPECT_EQ(platform::read_json_text<LocalAttributeEdit>(R"({"set":{},"set":{}})").error().message,
            "duplicate field `set`");
  // null is refused rather than read as an empty edit.
  EXPECT_EQ(platform::read_json_text<LocalAttributeEdit>("null").error().message,
            "invalid type: null, expected struct LocalAttributeEdit");
}

}  // namespace
}  // namespace mervok::local
