#pragma once
// The first half of every local protection: name the content by its digest,
// ask the platform for bootstrap, policy resolution and protection plan
// (each answer gated before the next request), and bind content and policy.

#include <string_view>

#include "local/artifacts/bindings.h"
#include "local/artifacts/protection_request.h"
#include "platform/client/sdk_client.h"
#include "platform/model/bootstrap.h"
#include "platform/model/record_mapping.h"
#include "platform/plans/policy_resolution.h"
#include "platform/plans/protection_plan.h"
#include "support/sdk_error.h"

namespace mervok::local {

// The platform's answers of a preparation with the bindings built from them.
struct PreparedLocalProtection {
  platform::RequestContext caller;
  LocalContentBinding content_binding;
  LocalArtifactBinding artifact_binding;
  platform::SdkBootstrapResponse bootstrap;
  platform::SdkPolicyResolveResponse policy_resolution;
  platform::SdkProtectionPlanResponse protection_plan;
  bool operator==(const PreparedLocalProtection&) const = default;
};

Result<PreparedLocalProtection> prepare_local_protection(const platform::SdkClient& client, std::string_view content,
                                                         const LocalProtectionRequest& request);

// The artifact binding of a preparation, the rest of its result dropped.
Result<LocalArtifactBinding> generate_cid_binding(const platform::SdkClient& client, std::string_view content,
                                                  const LocalProtectionRequest& request);

}  // namespace mervok::local

namespace mervok::platform {

template <>
struct RecordTraits<local::PreparedLocalProtection> {
  using R = local::PreparedLocalProtection;
  static constexpr std::string_view name = "PreparedLocalProtection";
  static constexpr MemberInfo members[] = {
      required<&R::caller>("caller"),
      required<&R::content_binding>("content_binding"),
      required<&R::artifact_binding>("artifact_binding"),
      required<&R::bootstrap>("bootstrap"),
      required<&R::policy_resolution>("policy_resolution"),
      required<&R::protection_plan>("protection_plan"),
  };
};

}  // namespace mervok::platform
