/*
 * Declares the capabilities and caller-identity answers, each paired with a RecordTraits
 * specialisation naming its JSON members in field order. Both answers carry a `caller` of the
 * shared RequestContext type. The capabilities answer also reuses the bootstrap auth
 * configuration, initialised the same way, and nests a list of per-route records.
 */
#pragma once
// The discovery answers that are only decoded and handed back to the host:
// capabilities (GET /v1/sdk/capabilities) and caller identity (GET /v1/sdk/whoami).

#include <string>
#include <vector>

#include "platform/model/bootstrap.h"
#include "platform/model/descriptors.h"
#include "platform/model/enums.h"
#include "platform/model/record_mapping.h"

namespace mervok::platform {

// One entry of a capabilities answer's `routes`. Only `required_scopes` may be absent, and it then
// stays empty.
struct SdkRouteCapability {
  std::string route;
  std::string domain;
  bool configured = false;
  std::vector<std::string> required_scopes;
  bool operator==(const SdkRouteCapability&) const = default;
};

struct SdkCapabilitiesResponse {
  std::string service;
  std::string status;
  AuthMode auth_mode = AuthMode::TrustedHeaders;
  // Initialised as in the bootstrap answer, so both answers start from the same auth
  // configuration.
  SdkAuthConfiguration auth_configuration = default_auth_configuration();
  RequestContext caller;
  std::vector<std::string> default_required_scopes;
  std::vector<SdkRouteCapability> routes;
  bool operator==(const SdkCapabilitiesResponse&) const = default;
};

// Carries no auth configuration or lists, and every member is required.
struct CallerIdentityResponse {
  std::string service;
  std::string status;
  RequestContext caller;
  bool operator==(const CallerIdentityResponse&) const = default;
};

template <>
struct RecordTraits<SdkRouteCapability> {
  static constexpr std::string_view name = "SdkRouteCapability";
  static constexpr MemberInfo members[] = {
      required<&SdkRouteCapability::route>("route"),
      required<&SdkRouteCapability::domain>("domain"),
      required<&SdkRouteCapability::configured>("configured"),
      defaulted<&SdkRouteCapability::required_scopes>("required_scopes"),
  };
};

template <>
struct RecordTraits<SdkCapabilitiesResponse> {
  static constexpr std::string_view name = "SdkCapabilitiesResponse";
  // `auth_configuration` and both lists are defaulted, while `service`, `status`, `auth_mode` and
  // `caller` must be present.
  static constexpr MemberInfo members[] = {
      required<&SdkCapabilitiesResponse::service>("service"),
      required<&SdkCapabilitiesResponse::status>("status"),
      required<&SdkCapabilitiesResponse::auth_mode>("auth_mode"),
      defaulted<&SdkCapabilitiesResponse::auth_configuration>("auth_configuration"),
      required<&SdkCapabilitiesResponse::caller>("caller"),
      defaulted<&SdkCapabilitiesResponse::default_required_scopes>("default_required_scopes"),
      defaulted<&SdkCapabilitiesResponse::routes>("routes"),
  };
};

// All three members are required, so an answer missing any of them fails to read.
template <>
struct RecordTraits<CallerIdentityResponse> {
  static constexpr std::string_view name = "CallerIdentityResponse";
  static constexpr MemberInfo members[] = {
      required<&CallerIdentityResponse::service>("service"),
      required<&CallerIdentityResponse::status>("status"),
      required<&CallerIdentityResponse::caller>("caller"),
  };
};

}  // namespace mervok::platform
