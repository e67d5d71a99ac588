// Sealing and opening local TDF artifacts: what a sealed artifact carries,
// and the order in which opening checks the stored bindings, the base64
// members, the cipher and the decrypted manifest.
#include "local/engine/tdf_sealing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "local/artifacts/digest.h"
#include "local/engine/aes_gcm.h"
#include "local/engine/preparation.h"
#include "support/base64.h"

namespace {

using namespace mervok;
using namespace mervok::local;

// Builds a test key whose 32 bytes all equal fill and hands the SecretKey constructor a pointer to
// them.
support::SecretKey key_of(char fill) {
  const std::string bytes(32, fill);
  return support::SecretKey(reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

// The labels are deliberately out of sorted order so the round trip can show that their order is
// kept; the two attributes let a later check reorder them.
LocalProtectionRequest sample_request() {
  LocalProtectionRequest request;
  request.workload.application = "app";
  request.resource.kind = "doc";
  request.purpose = "archive";
  request.labels = {"b", "a"};
  request.attributes = {{"k", "v"}, {"z", "y"}};
  return request;
}

// Builds only the bindings that sealing reads: a content binding for tenant over the payload's
// SHA-256 digest and size, and an artifact binding derived from it, the request and the targets t1
// then t2.
PreparedLocalProtection context_for(std::string_view payload, const LocalProtectionRequest& request) {
  PreparedLocalProtection prepared;
  const std::string digest = sha256_digest(payload);
  prepared.content_binding = {"tenant", digest, payload.size(), digest};
  prepared.artifact_binding = build_local_artifact_binding(prepared.content_binding, request, {"t1", "t2"});
  return prepared;
}

// A sealed artifact on its own, its ciphertext copied out of the bytes written.
// Only the content and artifact bindings of the context are read.
Result<LocalTdfArtifact> seal_local_tdf(const support::SecretKey& key, std::string_view payload,
                                        const PreparedLocalProtection& context,
                                        const ProtectionSubject& manifest_source, std::uint64_t meta_version) {
  support::ByteBuffer bytes;
  platform::JsonWriter w(bytes);
  std::size_t ciphertext_at = 0;
  std::size_t ciphertext_size = 0;
  PlaintextInput input(payload);
  // The callback runs before the ciphertext string is written and treats size as its quoted JSON
  // length, so bytes.size() at that point is the position of the opening quote. With 24 base64
  // characters, size is 26, the copy starts one byte past the quote and it takes 24 bytes.
  auto artifact = write_sealed_tdf(w, key, input, context.content_binding, context.artifact_binding, manifest_source,
                                   meta_version, [&](std::size_t size) {
                                     bytes.reserve(bytes.size() + size + 256);
                                     ciphertext_at = bytes.size() + 1;  // after the opening quote
                                     ciphertext_size = size - 2;
                                   });
  if (!artifact) return unexpected(std::move(artifact).error());
  // Offsets are kept rather than pointers, so the copy is still right if the buffer reallocated
  // while it was being written.
  artifact->payload_ciphertext_b64 = std::string(bytes.view().substr(ciphertext_at, ciphertext_size));
  return artifact;
}

struct TdfSealing : ::testing::Test {
  support::SecretKey key = key_of('\x11');
  LocalProtectionRequest request = sample_request();
  std::string payload = "hello TDF";

  // Seals the fixture's payload with the fixture's own request as manifest source, so the stored
  // policy context should equal the opened manifest.
  LocalTdfArtifact seal(std::uint64_t meta_version = 1) {
    auto artifact = seal_local_tdf(key, payload, context_for(payload, request), request, meta_version);
    EXPECT_TRUE(artifact.has_value());
    return *artifact;
  }
};

// Turns a result into "ok" or its error text, so expected messages can be compared as plain
// strings.
std::string error_text(const auto& result) { return result ? std::string("ok") : result.error().text(); }

TEST_F(TdfSealing, SealsWhatOpensAgain) {
  // The largest uint64 value shows that meta_version goes through sealing unchanged.
  const LocalTdfArtifact first = seal(18446744073709551615u);
  const LocalTdfArtifact second = seal();
  EXPECT_EQ(first.meta_version, 18446744073709551615u);
  EXPECT_EQ(first.binding_targets, (std::vector<std::string>{"t1", "t2"}));
  ASSERT_TRUE(first.policy_context.has_value());

  // Opening must return exactly the stored policy context, with the labels in request order, and
  // each stored digest must match the one recomputed from the opened manifest and from the
  // artifact's AAD binding.
  auto manifest = open_tdf_manifest(key, first);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().text();
  EXPECT_EQ(*manifest, *first.policy_context);
  EXPECT_EQ(manifest->labels, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(first.manifest_digest, sha256_digest(tdf_manifest_to_json(*manifest).view()));
  EXPECT_EQ(first.aad_hash, sha256_digest(tdf_aad_binding_to_json(tdf_aad_binding_of(first)).view()));
  EXPECT_EQ(open_tdf_payload(key, first).value(), payload);
  EXPECT_EQ(error_text(check_tdf_binding_hash(first, *manifest)), "ok");

  // Same inputs, fresh nonces.
  EXPECT_EQ(first.manifest_digest, second.manifest_digest);
  // Digests and the binding hash depend only on the inputs, while each seal draws fresh nonces, so
  // the ciphertexts differ.
  EXPECT_EQ(first.aad_hash, second.aad_hash);
  EXPECT_EQ(first.binding_hash, second.binding_hash);
  EXPECT_NE(first.manifest_nonce_b64, second.manifest_nonce_b64);
  EXPECT_NE(first.payload_nonce_b64, second.payload_nonce_b64);
  EXPECT_NE(first.payload_ciphertext_b64, second.payload_ciphertext_b64);
}

TEST_F(TdfSealing, EmptyPayloadIsTheTagAlone) {
  payload.clear();
  const LocalTdfArtifact artifact = seal();
  // An empty plaintext leaves only the 16-byte GCM tag. Base64 of 16 bytes takes 6 groups of 4
  // characters, so 24 with padding.
  EXPECT_EQ(artifact.payload_ciphertext_b64.size(), 24u);
  auto opened = open_tdf_payload(key, artifact);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST_F(TdfSealing, AlteredBoundMembersFailTheAadCheckBeforeAnyDecoding) {
  // Each change alters one member that is bound into the AAD binding.
  const std::function<void(LocalTdfArtifact&)> changes[] = {
      [](auto& a) { a.tenant_id = "other"; },    [](auto& a) { a.raw_cid += "0"; },
      [](auto& a) { a.content_digest += "0"; },  [](auto& a) { a.content_size_bytes += 1; },
      [](auto& a) { a.manifest_digest += "0"; }, [](auto& a) { a.binding_hash += "0"; },
  };
  for (const auto& change : changes) {
    LocalTdfArtifact artifact = seal();
    change(artifact);
    // Both nonces are made undecodable. Getting the AAD error rather than a decoding error shows
    // that the AAD check runs before any base64 decoding, for the manifest and for the payload.
    artifact.manifest_nonce_b64 = artifact.payload_nonce_b64 = "!";
    const std::string expected =
        "Invalid input: local TDF artifact AAD hash does not match the embedded metadata binding";
    EXPECT_EQ(error_text(open_tdf_manifest(key, artifact)), expected);
    EXPECT_EQ(error_text(open_tdf_payload(key, artifact)), expected);
  }
}

// Each case gets one step further. An undecodable nonce fails first, then an undecodable
// ciphertext, and the nonce length is checked only after both decode; sixteen decodes to 16 bytes,
// not the 12 a GCM nonce needs.
TEST_F(TdfSealing, DecodingFailuresInOrder) {
  const std::string sixteen = support::base64_encode(std::string(16, 'n'));
  const struct {
    std::string nonce;
    std::string ciphertext;
    std::string expected;  // with {part} for manifest or payload
  } cases[] = {
      {"!", "!", "Serialization error: failed to decode local TDF {part} nonce: Invalid symbol 33, offset 0."},
      {sixteen, "AA", "Serialization error: failed to decode local TDF {part} ciphertext: Invalid padding"},
      {sixteen, "AAAA", "Serialization error: local TDF {part} nonce must be 12 bytes"},
  };
  // AAAA decodes cleanly to 3 bytes, so the third case fails only on the nonce length.
  for (const auto& c : cases) {
    for (const std::string part : {"manifest", "payload"}) {
      LocalTdfArtifact artifact = seal();
      auto& nonce = part == "manifest" ? artifact.manifest_nonce_b64 : artifact.payload_nonce_b64;
      auto& ciphertext = part == "manifest" ? artifact.manifest_ciphertext_b64 : artifact.payload_ciphertext_b64;
      nonce = c.nonce;
      ciphertext = c.ciphertext;
      std::string expected = c.expected;
      // Puts the part name in place of the six-character placeholder.
      expected.replace(expected.find("{part}"), 6, part);
      EXPECT_EQ(part == "manifest" ? error_text(open_tdf_manifest(key, artifact))
                                   : error_text(open_tdf_payload(key, artifact)),
                expected);
    }
  }
}

// A wrong key fails authentication and is reported as a Server error, not as invalid input.
TEST_F(TdfSealing, WrongKeyOrTamperedCiphertextFailsToDecrypt) {
  const LocalTdfArtifact artifact = seal();
  const support::SecretKey wrong = key_of('\x22');
  auto manifest = open_tdf_manifest(wrong, artifact);
  ASSERT_FALSE(manifest.has_value());
  EXPECT_EQ(manifest.error().kind(), ErrorKind::Server);
  EXPECT_TRUE(manifest.error().message().starts_with("local TDF manifest decryption failed: "));
  auto payload_opened = open_tdf_payload(wrong, artifact);
  ASSERT_FALSE(payload_opened.has_value());
  EXPECT_TRUE(payload_opened.error().message().starts_with("local TDF payload decryption failed: "));

  LocalTdfArtifact tampered = artifact;
  std::string bytes = support::base64_decode(tampered.payload_ciphertext_b64).value();
  // Flipping one bit of the first ciphertext byte must also fail authentication.
  bytes[0] ^= 1;
  tampered.payload_ciphertext_b64 = support::base64_encode(bytes);
  EXPECT_EQ(open_tdf_payload(key, tampered).error().kind(), ErrorKind::Server);
  tampered.payload_ciphertext_b64 = "AAAA";  // shorter than the tag
  // A 3-byte ciphertext, shorter than the tag, still reaches decryption and fails there as a
  // Server error rather than as a decoding error.
  EXPECT_EQ(open_tdf_payload(key, tampered).error().kind(), ErrorKind::Server);
}

// A manifest ciphertext that authenticates under the artifact's own AAD but
// holds other bytes; optionally the artifact's digests are made to agree.
void replace_manifest(LocalTdfArtifact& artifact, const support::SecretKey& key, std::string_view bytes,
                      bool update_digests) {
  // The digest must be updated before aad_hash is recomputed, because the AAD binding covers
  // manifest_digest; in the wrong order the AAD check would fail before the manifest is reached.
  if (update_digests) {
    artifact.manifest_digest = sha256_digest(bytes);
    artifact.aad_hash = sha256_digest(tdf_aad_binding_to_json(tdf_aad_binding_of(artifact)).view());
  }
  // Encrypting under the AAD the artifact now carries lets the new ciphertext authenticate, so
  // opening gets through to the checks that follow decryption.
  const auto aad = tdf_aad_binding_to_json(tdf_aad_binding_of(artifact));
  const GcmNonce nonce = random_gcm_nonce();
  artifact.manifest_nonce_b64 =
      support::base64_encode(std::string_view(reinterpret_cast<const char*>(nonce.data()), 12));
  artifact.manifest_ciphertext_b64 = support::base64_encode(aes256_gcm_encrypt(key, nonce, aad.view(), bytes).value());
}

TEST_F(TdfSealing, DecryptedManifestMustMatchItsDigestAndParse) {
  LocalTdfArtifact artifact = seal();
  // Without updated digests the new manifest decrypts but fails the digest check, so that check
  // runs after decryption and before parsing.
  replace_manifest(artifact, key, R"({"workload":{"application":"x"},"resource":{"kind":"y"}})", false);
  EXPECT_EQ(error_text(open_tdf_manifest(key, artifact)),
            "Invalid input: local TDF manifest digest does not match the embedded metadata binding");

  // With the digests updated the bytes pass every check up to parsing, where the non-UTF-8 byte
  // inside the string fails.
  replace_manifest(artifact, key, "{\"workload\":\"\xff\"}", true);
  EXPECT_EQ(error_text(open_tdf_manifest(key, artifact)),
            "Serialization error: failed to decode local TDF manifest: invalid unicode code point at line 1 column 15");
}

// Comparing policy contexts keeps label order and tells an absent field from an empty one, yet
// ignores the order of attributes.
TEST_F(TdfSealing, PolicyContextAndBindingChecks) {
  const LocalTdfArtifact artifact = seal();
  const LocalTdfManifest manifest = *artifact.policy_context;
  const std::string mismatch = "Invalid input: local TDF policy context does not match the decrypted manifest";
  const struct {
    std::function<void(LocalTdfManifest&)> change;
    bool equal;
  } cases[] = {
      {[](auto& m) { std::swap(m.labels[0], m.labels[1]); }, false},
      {[](auto& m) { m.purpose = std::nullopt; }, false},
      {[](auto& m) { m.resource.id = ""; }, false},
      {[](auto& m) {
         m.attributes = {{"z", "y"}, {"k", "v"}};
       },
       true},
  };
  for (const auto& c : cases) {
    LocalTdfManifest context = manifest;
    c.change(context);
    EXPECT_EQ(error_text(check_tdf_policy_context(context, manifest)), c.equal ? "ok" : mismatch);
  }
  // An empty purpose is not an absent one.
  LocalTdfManifest without = manifest;
  without.purpose = std::nullopt;
  LocalTdfManifest empty = manifest;
  empty.purpose = "";
  EXPECT_EQ(error_text(check_tdf_policy_context(empty, without)), mismatch);

  // The binding hash depends on the order of the binding targets.
  LocalTdfArtifact reordered = artifact;
  std::swap(reordered.binding_targets[0], reordered.binding_targets[1]);
  EXPECT_EQ(error_text(check_tdf_binding_hash(reordered, manifest)),
            "Invalid input: local TDF binding hash does not match the embedded metadata binding");
  LocalTdfManifest relabelled = manifest;
  relabelled.labels.push_back("c");
  // Adding a label changes the binding hash too, so the labels feed into it.
  EXPECT_FALSE(check_tdf_binding_hash(artifact, relabelled).has_value());
}

}  // namespace
