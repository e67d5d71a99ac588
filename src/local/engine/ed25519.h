#pragma once
// Ed25519 as RFC 8032 defines it: the 32-byte seed is the private key, the
// signature is deterministic, and verification recomputes R and compares it
// byte for byte (no extra rejection of small-order keys or R values).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/expected.h"
#include "support/secret.h"

namespace mervok::local {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

struct Ed25519Error {
  enum class Stage : std::uint8_t {
    Signature,     // the signature bytes are not a signature at all (wrong length)
    Key,           // the public key is not the encoding of a curve point
    Verification,  // the signature does not verify, or signing itself failed
  } stage = Stage::Verification;
  std::string detail;
};

struct Ed25519Signing {
  Ed25519PublicKey public_key{};
  Ed25519Signature signature{};
};

// Derives the key pair from the seed and signs; only the public half leaves.
expected<Ed25519Signing, Ed25519Error> ed25519_sign(const support::SecretKey& seed, std::string_view message);

// Checks in order: 64 signature bytes, a decompressing key, the equation.
expected<void, Ed25519Error> ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                                            std::string_view signature);

}  // namespace mervok::local
