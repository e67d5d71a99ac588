/*
 * Declares the bootstrap answer and the auth configuration it shares with the capabilities answer,
 * each paired with a RecordTraits specialisation that lists its JSON member names in field order
 * and marks each member as required, optional or defaulted. The auth configuration's member
 * initializers give the same values as default_auth_configuration(), and the answer's
 * `auth_configuration` member is initialised from that function. A default-constructed
 * configuration therefore compares equal to the function's result.
 */
#pragma once
// The platform's description of itself for SDK clients (GET /v1/sdk/bootstrap)
// and the auth configuration that it and the capabilities answer carry.

#include <optional>
#include <string>
#include <vector>

#include "platform/model/descriptors.h"
#include "platform/model/enums.h"
#include "platform/model/record_mapping.h"

namespace mervok::platform {

// Its member initializers match default_auth_configuration() field for field; change both
// together, or a default-constructed record stops comparing equal to that function's result.
struct SdkAuthConfiguration {
  AuthConfigurationMode mode = AuthConfigurationMode::BearerTokenValidation;
  ProofOfPossession proof_of_possession = ProofOfPossession::Mtls;
  std::optional<std::string> oidc_issuer;
  std::optional<std::string> oidc_audience;
  bool oidc_issuer_ready = false;
  bool mtls_ready = false;
  // Memberwise comparison, so two records differ as soon as one holds an issuer or audience and
  // the other holds none, even when the text would be empty.
  bool operator==(const SdkAuthConfiguration&) const = default;
};

// What an answer without `auth_configuration` holds: the first variant of each
// enumeration, no OIDC issuer or audience, and both readiness flags false.
SdkAuthConfiguration default_auth_configuration();

struct SdkBootstrapResponse {
  std::string service;
  std::string status;
  AuthMode auth_mode = AuthMode::TrustedHeaders;
  // Set through the function rather than by `{}`, so a constructed answer already holds the
  // defaults before any member is read into it.
  SdkAuthConfiguration auth_configuration = default_auth_configuration();
  RequestContext caller;
  // The local workflows accept only "embedded_local_library" here.
  std::string enforcement_model;
  bool plaintext_to_platform = false;
  std::string policy_resolution_mode;
  std::vector<ProtectionOperation> supported_operations;
  // Empty restricts nothing.
  std::vector<ArtifactProfile> supported_artifact_profiles;
  std::vector<PlatformDomainPlan> platform_domains;
  bool operator==(const SdkBootstrapResponse&) const = default;
};

// The entries follow the struct's field order, and each quoted string is the JSON member name.
// Only the issuer and audience, the two std::optional fields, are marked optional.
template <>
struct RecordTraits<SdkAuthConfiguration> {
  static constexpr std::string_view name = "SdkAuthConfiguration";
  static constexpr MemberInfo members[] = {
      required<&SdkAuthConfiguration::mode>("mode"),
      required<&SdkAuthConfiguration::proof_of_possession>("proof_of_possession"),
      optional<&SdkAuthConfiguration::oidc_issuer>("oidc_issuer"),
      optional<&SdkAuthConfiguration::oidc_audience>("oidc_audience"),
      required<&SdkAuthConfiguration::oidc_issuer_ready>("oidc_issuer_ready"),
      required<&SdkAuthConfiguration::mtls_ready>("mtls_ready"),
  };
};

template <>
struct RecordTraits<SdkBootstrapResponse> {
  static constexpr std::string_view name = "SdkBootstrapResponse";
  // Seven members are required. `auth_configuration` and the three lists are defaulted, so the
  // record's initial values stand for any of them that an answer leaves out.
  static constexpr MemberInfo members[] = {
      required<&SdkBootstrapResponse::service>("service"),
      required<&SdkBootstrapResponse::status>("status"),
      required<&SdkBootstrapResponse::auth_mode>("auth_mode"),
      defaulted<&SdkBootstrapResponse::auth_configuration>("auth_configuration"),
      required<&SdkBootstrapResponse::caller>("caller"),
      required<&SdkBootstrapResponse::enforcement_model>("enforcement_model"),
      required<&SdkBootstrapResponse::plaintext_to_platform>("plaintext_to_platform"),
      required<&SdkBootstrapResponse::policy_resolution_mode>("policy_resolution_mode"),
      defaulted<&SdkBootstrapResponse::supported_operations>("supported_operations"),
      defaulted<&SdkBootstrapResponse::supported_artifact_profiles>("supported_artifact_profiles"),
      defaulted<&SdkBootstrapResponse::platform_domains>("platform_domains"),
  };
};

}  // namespace mervok::platform
