// AES-256-GCM against the NIST known answers (96-bit IVs, 128-bit tags), and
// the failure paths: a changed byte anywhere never yields plaintext.
#include "local/engine/aes_gcm.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <string>

#include "fakes/document_text.h"

namespace mervok::local {
namespace {

// Directory of the NIST GCM response files, fixed at build time by MERVOK_VECTORS_DIR;
// read_vectors appends a file name to it.
constexpr const char* kVectorDir = MERVOK_VECTORS_DIR "/ciphers/AES/GCM/";

using test::unhex;

// One test case: its "name = value" lines kept as hex text keyed by name, plus whether a bare FAIL
// line marked it as a case that must not authenticate.
struct Vector {
  std::map<std::string, std::string> fields;
  bool fail = false;
};

// The vectors of a NIST response file whose section has 96-bit IVs and 128-bit tags.
std::vector<Vector> read_vectors(const std::string& file) {
  // A file that fails to open yields no lines and so an empty list, which the callers' size
  // assertions then report.
  std::ifstream in(std::string(kVectorDir) + file);
  std::vector<Vector> vectors;
  bool wanted_section = false;
  std::map<std::string, std::string> section;
  std::string line;
  while (std::getline(in, line)) {
    // Drops the carriage return of CRLF lines so that keys, values and FAIL compare exactly.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      const auto eq = line.find(" = ");
      // Each header line sets one section parameter: the key skips "[" and the value drops " = "
      // and the closing "]". For "[Keylen = 256]", eq is 7, so the key is substr(1, 6) = "Keylen"
      // and the value is substr(10, 14 - 7 - 4) = "256".
      if (eq != std::string::npos) section[line.substr(1, eq - 1)] = line.substr(eq + 3, line.size() - eq - 4);
      // Parameters persist across headers, so the check is redone after each one, and a section is
      // wanted only while both its IV and tag lengths match.
      wanted_section = section["IVlen"] == "96" && section["Taglen"] == "128";
      continue;
    }
    if (!wanted_section) continue;
    // Each Count line opens a new vector; lines in a wanted section before the first Count have no
    // vector to go to and are skipped.
    if (line.starts_with("Count")) vectors.emplace_back();
    if (vectors.empty()) continue;
    // FAIL has no " = ", so it only sets the flag and the field lookup below finds nothing.
    if (line == "FAIL") vectors.back().fail = true;
    const auto eq = line.find(" = ");
    if (eq != std::string::npos) vectors.back().fields[line.substr(0, eq)] = line.substr(eq + 3);
  }
  return vectors;
}

// Copies the IV into the front of a zeroed nonce; callers pass IVs from the 96-bit sections.
GcmNonce nonce_of(const std::string& bytes) {
  GcmNonce nonce{};
  std::copy(bytes.begin(), bytes.end(), nonce.begin());
  return nonce;
}

TEST(AesGcm, NistEncryptAndDecryptVectors) {
  const auto encrypt = read_vectors("gcmEncryptExtIV256.rsp");
  // Requiring more than 100 vectors catches an empty or cut-short read, which would otherwise pass
  // the loop with no checks at all.
  ASSERT_GT(encrypt.size(), 100u) << "known-answer file missing";
  for (const Vector& v : encrypt) {
    const support::SecretKey key(reinterpret_cast<const std::uint8_t*>(unhex(v.fields.at("Key")).data()));
    auto sealed = aes256_gcm_encrypt(key, nonce_of(unhex(v.fields.at("IV"))), unhex(v.fields.at("AAD")),
                                     unhex(v.fields.at("PT")));
    ASSERT_TRUE(sealed.has_value());
    // The sealed form is the ciphertext followed directly by the tag, so the expectation joins the
    // two hex fields.
    EXPECT_EQ(*sealed, unhex(v.fields.at("CT")) + unhex(v.fields.at("Tag")));
  }
  const auto decrypt = read_vectors("gcmDecrypt256.rsp");
  ASSERT_GT(decrypt.size(), 100u);
  for (const Vector& v : decrypt) {
    const support::SecretKey key(reinterpret_cast<const std::uint8_t*>(unhex(v.fields.at("Key")).data()));
    auto opened = aes256_gcm_decrypt(key, nonce_of(unhex(v.fields.at("IV"))), unhex(v.fields.at("AAD")),
                                     unhex(v.fields.at("CT")) + unhex(v.fields.at("Tag")));
    // Vectors marked FAIL must be refused with the authentication detail and never opened to any
    // plaintext.
    if (v.fail) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().detail, "authentication failed");
    } else {
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(*opened, unhex(v.fields.at("PT")));
    }
  }
}

TEST(AesGcm, RoundTripAndTampering) {
  const support::SecretKey key(reinterpret_cast<const std::uint8_t*>(std::string(32, '\x11').data()));
  const GcmNonce nonce = random_gcm_nonce();
  // Two fresh random nonces should differ.
  EXPECT_NE(nonce, random_gcm_nonce());
  auto empty = aes256_gcm_encrypt(key, nonce, "aad", "");
  ASSERT_TRUE(empty.has_value());
  // Empty plaintext seals to the tag alone and opens back to empty text.
  EXPECT_EQ(empty->size(), kGcmTagSize);
  EXPECT_EQ(*aes256_gcm_decrypt(key, nonce, "aad", *empty), "");

  auto sealed = aes256_gcm_encrypt(key, nonce, "aad", "payload");
  ASSERT_TRUE(sealed.has_value());
  // Flips the low bit of each byte in turn, over both ciphertext and tag; every change must be
  // refused, and the index is printed on failure.
  for (std::size_t i = 0; i < sealed->size(); ++i) {
    std::string changed = *sealed;
    changed[i] ^= 1;
    EXPECT_FALSE(aes256_gcm_decrypt(key, nonce, "aad", changed).has_value()) << i;
  }
  // Changing one byte of the associated data must also fail, although the sealed bytes are
  // untouched.
  EXPECT_FALSE(aes256_gcm_decrypt(key, nonce, "aae", *sealed).has_value());
  // Cut to 15 bytes, too short to hold the ciphertext and its tag.
  EXPECT_FALSE(aes256_gcm_decrypt(key, nonce, "aad", sealed->substr(0, 15)).has_value());
  EXPECT_EQ(*aes256_gcm_decrypt(key, nonce, "aad", *sealed), "payload");
}

// Associated data longer than a slice of OpenSSL work goes in slices, and
// seals and opens as in one piece.
TEST(AesGcm, AssociatedDataLongerThanASlice) {
  const std::string key_bytes(32, '\x22');
  const support::SecretKey key(reinterpret_cast<const std::uint8_t*>(key_bytes.data()));
  const GcmNonce nonce = nonce_of(std::string(12, '\x33'));
  // Two MiB plus five bytes, 2,097,157 in all; each byte mixes its index with its 4096-byte block
  // number, so the data does not repeat and a misplaced slice would change the result.
  std::string aad((std::size_t{2} << 20) + 5, '\0');
  for (std::size_t i = 0; i < aad.size(); ++i) aad[i] = static_cast<char>(i * 7 + i / 4096);
  const std::string plaintext = "payload";

  // OpenSSL's answer with the associated data in one call.
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  ASSERT_NE(context, nullptr);
  // Room for the ciphertext, which in GCM is as long as the plaintext, followed by the tag.
  std::string expected(plaintext.size() + kGcmTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(expected.data());
  int length = 0;
  // The reference seal hands all the associated data to OpenSSL in a single update; the && chain
  // stops at the first call that fails.
  const bool made =
      EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key_bytes.data()),
                         nonce.data()) == 1 &&
      EVP_EncryptUpdate(context, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(context, out, &length, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(context, out + length, &length) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), out + plaintext.size()) == 1;
  // Freed before the assertion so that an early return from ASSERT_TRUE does not leave the context
  // allocated.
  EVP_CIPHER_CTX_free(context);
  ASSERT_TRUE(made);

  auto sealed = aes256_gcm_encrypt(key, nonce, aad, plaintext);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(*sealed, expected);
  auto opened = aes256_gcm_decrypt(key, nonce, aad, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->view(), plaintext);
  // Flips a byte at the start, at the 1 MiB mark and at the very end, so changes far apart in the
  // associated data are each caught.
  for (const std::size_t at : {std::size_t{0}, std::size_t{1} << 20, aad.size() - 1}) {
    std::string changed = aad;
    changed[at] ^= 1;
    EXPECT_FALSE(aes256_gcm_decrypt(key, nonce, changed, *sealed).has_value()) << at;
  }
}

}  // namespace
}  // namespace mervok::local
