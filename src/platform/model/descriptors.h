/*
 * Declares the small records nested inside larger answers and requests. Each comes with a
 * RecordTraits specialisation that names its JSON members in field order and marks them required,
 * optional or defaulted. Every field is plain text, a list of text or a flag, and each struct
 * compares memberwise.
 */
#pragma once
// Small records that recur across requests, answers and artifacts.

#include <optional>
#include <string>
#include <vector>

#include "platform/model/record_mapping.h"

namespace mervok::platform {

// The caller as the platform identified it; the `caller` of every answer.
struct RequestContext {
  std::string tenant_id;
  std::string principal_id;
  std::string subject;
  std::string auth_source;
  // The only defaulted member of RequestContext, so an answer may leave `scopes` out and the list
  // stays empty.
  std::vector<std::string> scopes;
  bool operator==(const RequestContext&) const = default;
};

// The application asking for protection.
struct WorkloadDescriptor {
  std::string application;
  // std::optional fields are listed as optional in the traits below, so leaving them out keeps
  // them empty rather than holding an empty string.
  std::optional<std::string> environment;
  std::optional<std::string> component;
  bool operator==(const WorkloadDescriptor&) const = default;
};

// The resource being protected.
struct ResourceDescriptor {
  // Required: a descriptor without `kind` does not read.
  std::string kind;
  std::optional<std::string> id;
  std::optional<std::string> mime_type;
  bool operator==(const ResourceDescriptor&) const = default;
};

// One entry of an answer's platform_domains.
struct PlatformDomainPlan {
  std::string domain;
  // Listed as required, so its initializer only matters for records built in code.
  bool configured = false;
  std::string reason;
  bool operator==(const PlatformDomainPlan&) const = default;
};

template <>
struct RecordTraits<RequestContext> {
  static constexpr std::string_view name = "RequestContext";
  // Four required text fields and one defaulted list, in field order.
  static constexpr MemberInfo members[] = {
      required<&RequestContext::tenant_id>("tenant_id"),
      required<&RequestContext::principal_id>("principal_id"),
      required<&RequestContext::subject>("subject"),
      required<&RequestContext::auth_source>("auth_source"),
      defaulted<&RequestContext::scopes>("scopes"),
  };
};

template <>
struct RecordTraits<WorkloadDescriptor> {
  static constexpr std::string_view name = "WorkloadDescriptor";
  // Only `application` is required, while environment and component may be left out.
  static constexpr MemberInfo members[] = {
      required<&WorkloadDescriptor::application>("application"),
      optional<&WorkloadDescriptor::environment>("environment"),
      optional<&WorkloadDescriptor::component>("component"),
  };
};

template <>
struct RecordTraits<ResourceDescriptor> {
  static constexpr std::string_view name = "ResourceDescriptor";
  static constexpr MemberInfo members[] = {
      required<&ResourceDescriptor::kind>("kind"),
      optional<&ResourceDescriptor::id>("id"),
      optional<&ResourceDescriptor::mime_type>("mime_type"),
  };
};

template <>
struct RecordTraits<PlatformDomainPlan> {
  static constexpr std::string_view name = "PlatformDomainPlan";
  // All three members are required, unlike the route capability, whose scope list is defaulted.
  static constexpr MemberInfo members[] = {
      required<&PlatformDomainPlan::domain>("domain"),
      required<&PlatformDomainPlan::configured>("configured"),
      required<&PlatformDomainPlan::reason>("reason"),
  };
};

}  // namespace mervok::platform
