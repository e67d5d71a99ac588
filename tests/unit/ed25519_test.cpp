// Ed25519 against the RFC 8032 known answers, and the verification failures
// told apart by stage: signature length, key encoding, the equation itself.
#include "local/engine/ed25519.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fakes/document_text.h"

namespace mervok::local {
namespace {

constexpr const char* kVectorFile = MERVOK_VECTORS_DIR "/asymmetric/Ed25519/sign.input";

using test::unhex;

template <class Array>
Array array_of(const std::string& bytes) {
  Array out{};
  std::copy_n(bytes.begin(), out.size(), out.begin());
  return out;
}

std::string text_of(const auto& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

struct Vector {
  std::string seed, public_key, message, signature;
};

// Each line: seed||public key : public key : message : signature||message :
std::vector<Vector> read_vectors(std::size_t limit) {
  std::ifstream in(kVectorFile);
  std::vector<Vector> vectors;
  std::string line;
  while (vectors.size() < limit && std::getline(in, line)) {
    std::vector<std::string> fields;
    for (std::size_t start = 0, colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1) {
      fields.push_back(line.substr(start, colon - start));
    }
    if (fields.size() < 4) continue;
    vectors.push_back(
        {unhex(fields[0].substr(0, 64)), unhex(fields[1]), unhex(fields[2]), unhex(fields[3].substr(0, 128))});
  }
  return vectors;
}

support::SecretKey seed_of(const std::string& bytes) {
  return support::SecretKey(reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

TEST(Ed25519, Rfc8032SignAndVerifyVectors) {
  const auto vectors = read_vectors(64);
  ASSERT_EQ(vectors.size(), 64u) << "known-answer file missing";
  for (const Vector& v : vectors) {
    auto signing = ed25519_sign(seed_of(v.seed), v.message);
    ASSERT_TRUE(signing.has_value());
    EXPECT_EQ(text_of(signing->public_key), v.public_key);
    EXPECT_EQ(text_of(signing->signature), v.signature);
    const auto key = array_of<Ed25519PublicKey>(v.public_key);
    EXPECT_TRUE(ed25519_verify(key, v.message, v.signature).has_value());
    // A message changed in one bit no longer verifies.
    std::string changed = v.message + std::string(v.message.empty() ? 1 : 0, '\0');
    changed[0] = static_cast<char>(changed[0] ^ 1);
    auto refused = ed25519_verify(key, changed, v.signature);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().stage, Ed25519Error::Stage::Verification);
  }
}

TEST(Ed25519, VerificationFailuresByStage) {
  const Vector v = read_vectors(1).at(0);
  const auto key = array_of<Ed25519PublicKey>(v.public_key);
  Ed25519PublicKey not_a_point{};
  not_a_point[0] = 2;  // y = 2 has no x on the curve
  // S + L: the same point, but not a canonical scalar.
  std::string non_canonical = v.signature;
  const std::string order = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  for (int i = 0, carry = 0; i < 32; ++i) {
    const int sum = static_cast<unsigned char>(non_canonical[32 + i]) + static_cast<unsigned char>(order[i]) + carry;
    non_canonical[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  const struct {
    const char* name;
    Ed25519PublicKey key;
    std::string signature;
    Ed25519Error::Stage stage;
  } cases[] = {
      {"63-byte signature", key, v.signature.substr(0, 63), Ed25519Error::Stage::Signature},
      {"65-byte signature", key, v.signature + "x", Ed25519Error::Stage::Signature},
      {"empty signature", key, "", Ed25519Error::Stage::Signature},
      {"short signature before a bad key", not_a_point, "", Ed25519Error::Stage::Signature},
      {"key off the curve", not_a_point, v.signature, Ed25519Error::Stage::Key},
      {"non-canonical S", key, non_canonical, Ed25519Error::Stage::Verification},
  };
  for (const auto& c : cases) {
    auto refused = ed25519_verify(c.key, v.message, c.signature);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().stage, c.stage) << c.name;
    EXPECT_FALSE(refused.error().detail.empty()) << c.name;
  }
}

// Whether verification gets past the key check, which the equation follows:
// the 32 bytes decompress to a point of the curve.
bool ed25519_public_key_decompresses(const Ed25519PublicKey& key) {
  auto verified = ed25519_verify(key, "", std::string(kEd25519SignatureSize, '\0'));
  return verified || verified.error().stage != Ed25519Error::Stage::Key;
}

TEST(Ed25519, KeyDecompression) {
  for (const Vector& v : read_vectors(64)) {
    EXPECT_TRUE(ed25519_public_key_decompresses(array_of<Ed25519PublicKey>(v.public_key)));
  }
  Ed25519PublicKey key{};
  for (const auto& [y, on_curve] : {std::pair{1, true}, {2, false}, {3, true}, {7, false}, {9, true}, {11, false}}) {
    key[0] = static_cast<std::uint8_t>(y);
    EXPECT_EQ(ed25519_public_key_decompresses(key), on_curve) << y;
  }
}

// Small-order keys and R values are not rejected beyond the equation: the
// identity key with R = identity and S = 0 verifies any message.
TEST(Ed25519, SmallOrderKeyIsNotRejected) {
  Ed25519PublicKey identity{};
  identity[0] = 1;
  std::string signature(64, '\0');
  signature[0] = 1;
  EXPECT_TRUE(ed25519_verify(identity, "any message", signature).has_value());
}

}  // namespace
}  // namespace mervok::local
