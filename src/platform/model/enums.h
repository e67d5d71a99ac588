/*
 * Declares the enumerations used across the model and, through EnumTraits, the JSON text of each
 * variant. The text sits in an array indexed by the variant's underlying value, so the array order
 * must follow the declaration order. spelling() and debug_name() read those arrays directly. Only
 * KeyAccessOperation and ArtifactProfile define debug names, so debug_name() compiles only for
 * those two.
 */
#pragma once
// The enumerations shared by requests, answers and artifacts. Each is written
// as its spelling; messages that quote a variant use its debug name.

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/model/record_mapping.h"

namespace mervok::platform {

// Variants take their default values 0, 1, 2… in declaration order, and those values index the
// spellings arrays; reordering or inserting a variant needs the same change at the same position
// in its EnumTraits.
enum class ProtectionOperation : std::uint8_t { Protect, Access, Rewrap };
enum class KeyAccessOperation : std::uint8_t { Wrap, Unwrap, Rewrap };
enum class EvidenceEventType : std::uint8_t { Protect, Access, Rewrap, Deny };
enum class ArtifactProfile : std::uint8_t { Tdf, Envelope, DetachedSignature };
enum class KeyTransportMode : std::uint8_t { LocalProvided, WrappedKeyReference, AuthorizedKeyRelease, KemEncapsulatedCek };
enum class AuthMode : std::uint8_t { TrustedHeaders, BearerToken, BearerTokenOrTrustedHeaders };
enum class AuthConfigurationMode : std::uint8_t { BearerTokenValidation, OauthClientCredentials };
enum class ProofOfPossession : std::uint8_t { Mtls, Dpop };
enum class EncryptionAlgorithm : std::uint8_t { Aes256Gcm };
enum class SignatureAlgorithm : std::uint8_t { Ed25519 };

// The array size must equal the variant count; with a size of 3, a fourth variant would index past
// the end.
template <>
struct EnumTraits<ProtectionOperation> {
  static constexpr std::array<std::string_view, 3> spellings{"protect", "access", "rewrap"};
};
// debug_names follows the same order as spellings: Unwrap is index 1 in both, giving "unwrap" and
// "Unwrap".
template <>
struct EnumTraits<KeyAccessOperation> {
  static constexpr std::array<std::string_view, 3> spellings{"wrap", "unwrap", "rewrap"};
  static constexpr std::array<std::string_view, 3> debug_names{"Wrap", "Unwrap", "Rewrap"};
};
template <>
struct EnumTraits<EvidenceEventType> {
  static constexpr std::array<std::string_view, 4> spellings{"protect", "access", "rewrap", "deny"};
};
template <>
struct EnumTraits<ArtifactProfile> {
  // Position 2 holds the snake_case text for DetachedSignature, which has the value 2.
  static constexpr std::array<std::string_view, 3> spellings{"tdf", "envelope", "detached_signature"};
  static constexpr std::array<std::string_view, 3> debug_names{"Tdf", "Envelope", "DetachedSignature"};
};
template <>
struct EnumTraits<KeyTransportMode> {
  // Four spellings for four variants. KemEncapsulatedCek is index 3.
  static constexpr std::array<std::string_view, 4> spellings{"local_provided", "wrapped_key_reference",
                                                             "authorized_key_release", "kem_encapsulated_cek"};
};
template <>
struct EnumTraits<AuthMode> {
  static constexpr std::array<std::string_view, 3> spellings{"trusted_headers", "bearer_token",
                                                             "bearer_token_or_trusted_headers"};
};
template <>
struct EnumTraits<AuthConfigurationMode> {
  static constexpr std::array<std::string_view, 2> spellings{"bearer_token_validation", "oauth_client_credentials"};
};
template <>
struct EnumTraits<ProofOfPossession> {
  static constexpr std::array<std::string_view, 2> spellings{"mtls", "dpop"};
};
template <>
struct EnumTraits<EncryptionAlgorithm> {
  static constexpr std::array<std::string_view, 1> spellings{"aes256_gcm"};
};
template <>
struct EnumTraits<SignatureAlgorithm> {
  static constexpr std::array<std::string_view, 1> spellings{"ed25519"};
};

// The JSON spelling of a variant, e.g. "detached_signature".
template <Enumeration E>
constexpr std::string_view spelling(E value) {
  // Indexes the array by the underlying value without a range check, so `value` must be one of the
  // declared variants.
  return EnumTraits<E>::spellings[static_cast<std::size_t>(value)];
}

// The name a message quotes a variant by, e.g. DetachedSignature.
template <Enumeration E>
  requires requires { EnumTraits<E>::debug_names; }
// The requires-clause keeps this unavailable for enumerations whose EnumTraits has no debug_names,
// turning a misuse into a compile error.
constexpr std::string_view debug_name(E value) {
  return EnumTraits<E>::debug_names[static_cast<std::size_t>(value)];
}

}  // namespace mervok::platform
