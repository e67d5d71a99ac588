// Sealing and opening an envelope without the platform: the associated data is
// the AAD record of the protection's binding, and opening checks the
// artifact's own members before it decrypts anything.
#include "local/engine/envelope_workflows.h"

#include <gtest/gtest.h>

#include <string>

#include "local/artifacts/digest.h"
#include "support/base64.h"

namespace mervok::local {
namespace {

support::SecretKey key_of(char fill) {
  const std::string bytes(32, fill);
  return support::SecretKey(reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

// A sealed artifact on its own, its ciphertext copied out of the bytes written.
Result<LocalEnvelopeArtifact> seal_local_envelope(const support::SecretKey& key, std::string_view plaintext,
                                                  const LocalContentBinding& content,
                                                  const LocalArtifactBinding& binding,
                                                  const ProtectionSubject& subject) {
  // The 32 key bytes are all the same fill character, so key_of('k') and key_of('x') give two
  // different keys, and each call with the same fill gives the same key.
  support::ByteBuffer bytes;
  platform::JsonWriter w(bytes);
  std::size_t ciphertext_at = 0;
  PlaintextInput input(plaintext);
  auto artifact = write_sealed_envelope(w, key, input, content, binding, subject, [&](std::size_t size) {
    bytes.reserve(bytes.size() + size + 2);
    ciphertext_at = bytes.size() + 1;  // after the opening quote
  });
  if (!artifact) return unexpected(std::move(artifact).error());
  // The cut assumes the ciphertext is the last member written, followed only by its closing quote
  // and one closing byte. For example, if bytes ends in "QUJD"} with Q at ciphertext_at, the
  // length is size minus ciphertext_at minus 2, which drops the quote and the brace and leaves
  // QUJD.
  artifact->ciphertext_b64 = std::string(bytes.view().substr(ciphertext_at, bytes.size() - ciphertext_at - 2));
  return artifact;
}

// The content binding uses the plaintext digest in both digest slots and the 13-byte plaintext
// size. The artifact binding is built from that content and the request, so every test in this
// fixture seals the same bound members.
struct Sealing : ::testing::Test {
  std::string plaintext = "payload bytes";
  LocalProtectionRequest request{{"app", "prod", std::nullopt},
                                 {"doc", "d-1", std::nullopt},
                                 ArtifactProfile::Envelope,
                                 "archive",
                                 {"secret"},
                                 {{"team", "a"}}};
  LocalContentBinding content{"tenant", sha256_digest(plaintext), plaintext.size(), sha256_digest(plaintext)};
  LocalArtifactBinding binding = build_local_artifact_binding(content, request, {"tenant", "labels"});
  support::SecretKey key = key_of('k');
};

TEST_F(Sealing, SealedArtifactCarriesItsBindingAndOpensWithTheSameKey) {
  auto artifact = seal_local_envelope(key, plaintext, content, binding, request);
  ASSERT_TRUE(artifact);
  // The stored AAD hash must equal the SHA-256 of the JSON written from the artifact's own AAD
  // binding. This ties the hash to the members the artifact carries.
  EXPECT_EQ(artifact->aad_hash, sha256_digest(envelope_aad_binding_to_json(envelope_aad_binding_of(*artifact)).view()));
  EXPECT_EQ(artifact_binding_of(*artifact), binding);
  // The ciphertext is the plaintext plus a 16-byte tag, so for the 13-byte payload it decodes to
  // 29 bytes.
  EXPECT_EQ(support::base64_decode(artifact->ciphertext_b64)->size(), plaintext.size() + 16);

  auto opened = open_local_envelope(key, *artifact);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(*opened, plaintext);

  // A different key passes every member check and fails only at decryption. That failure is
  // reported as a Server error with a fixed prefix rather than as invalid input.
  auto refused = open_local_envelope(key_of('x'), *artifact);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::Server);
  EXPECT_TRUE(refused.error().message().starts_with("local envelope decryption failed: "));
}

TEST_F(Sealing, EverySealTakesAFreshNonce) {
  auto first = seal_local_envelope(key, plaintext, content, binding, request);
  auto second = seal_local_envelope(key, plaintext, content, binding, request);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->nonce_b64, second->nonce_b64);
  EXPECT_NE(first->ciphertext_b64, second->ciphertext_b64);
  // Once the random nonce and the ciphertext are copied across, the two artifacts compare equal.
  // This shows every other member depends only on the inputs.
  second->nonce_b64 = first->nonce_b64;
  second->ciphertext_b64 = first->ciphertext_b64;
  EXPECT_EQ(*first, *second);
}

// The cases fix the order of checks. The AAD hash is checked before the binding hash, both before
// the nonce is decoded, and the nonce before the ciphertext. A 16-character nonce decodes to 12
// bytes, while "AAAAAAAA" decodes to 6 bytes and fails the length check.
TEST_F(Sealing, OpeningChecksTheBoundMembersFirst) {
  auto sealed = seal_local_envelope(key, plaintext, content, binding, request);
  ASSERT_TRUE(sealed);
  const struct {
    void (*change)(LocalEnvelopeArtifact&);
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {[](LocalEnvelopeArtifact& a) { a.purpose.reset(); }, ErrorKind::InvalidInput,
       "local envelope artifact AAD hash does not match the embedded metadata binding"},
      {[](LocalEnvelopeArtifact& a) { a.workload.component = "x"; }, ErrorKind::InvalidInput,
       "local envelope artifact AAD hash does not match the embedded metadata binding"},
      {[](LocalEnvelopeArtifact& a) { a.content_size_bytes += 1; }, ErrorKind::InvalidInput,
       "local envelope binding hash does not match the embedded metadata binding"},
      // Checked before the nonce is decoded, so a broken nonce is not what is reported.
      {[](LocalEnvelopeArtifact& a) { a.raw_cid = "sha256:0", a.nonce_b64 = "?"; }, ErrorKind::InvalidInput,
       "local envelope artifact AAD hash does not match the embedded metadata binding"},
      {[](LocalEnvelopeArtifact& a) { a.nonce_b64 = "?", a.ciphertext_b64 = "?"; }, ErrorKind::Serialization,
       "failed to decode local envelope nonce: Invalid symbol 63, offset 0."},
      {[](LocalEnvelopeArtifact& a) { a.nonce_b64 = "AAAAAAAAAAAAAAAA", a.ciphertext_b64 = "?"; },
       ErrorKind::Serialization, "failed to decode local envelope ciphertext: Invalid symbol 63, offset 0."},
      {[](LocalEnvelopeArtifact& a) { a.nonce_b64 = "AAAAAAAA"; }, ErrorKind::Serialization,
       "local envelope nonce must be 12 bytes"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh copy of the sealed artifact, so one case's change never
    // carries into the next.
    LocalEnvelopeArtifact artifact = *sealed;
    c.change(artifact);
    auto opened = open_local_envelope(key, artifact);
    ASSERT_FALSE(opened) << c.message;
    EXPECT_EQ(opened.error().kind(), c.kind) << c.message;
    EXPECT_EQ(opened.error().message(), c.message);
  }
}

}  // namespace
}  // namespace mervok::local
