/*
 * Builds the auth configuration that bootstrap and capabilities answers start from, with the same
 * values as SdkAuthConfiguration's own member initializers.
 */
#include "platform/model/bootstrap.h"

namespace mervok::platform {

SdkAuthConfiguration default_auth_configuration() {
  return SdkAuthConfiguration{
      .mode = AuthConfigurationMode::BearerTokenValidation,
      .proof_of_possession = ProofOfPossession::Mtls,
      .oidc_issuer = std::nullopt,
      .oidc_audience = std::nullopt,
      .oidc_issuer_ready = false,
      .mtls_ready = false,
  };
}

}  // namespace mervok::platform
