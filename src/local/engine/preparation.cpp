#include "local/engine/preparation.h"

#include "local/artifacts/digest.h"
#include "local/engine/gates.h"

namespace mervok::local {

namespace {

platform::SdkPolicyResolveRequest policy_request(const LocalProtectionRequest& request, const std::string& digest,
                                                 std::uint64_t size) {
  return {platform::ProtectionOperation::Protect, request.workload, request.resource, digest, size, request.purpose,
          request.labels, request.attributes};
}

platform::SdkProtectionPlanRequest protection_plan_request(const LocalProtectionRequest& request,
                                                           const std::string& digest, std::uint64_t size) {
  return {platform::ProtectionOperation::Protect, request.workload, request.resource,
          request.preferred_artifact_profile, digest, size, request.purpose, request.labels, request.attributes};
}

}  // namespace

Result<PreparedLocalProtection> prepare_local_protection(const platform::SdkClient& client, std::string_view content,
                                                         const LocalProtectionRequest& request) {
  const std::string digest = sha256_digest(content);
  const std::uint64_t size = content.size();

  auto bootstrap = client.bootstrap();
  if (!bootstrap) return unexpected(std::move(bootstrap).error());
  if (auto gate = check_bootstrap_for_protect(*bootstrap, request.preferred_artifact_profile); !gate) {
    return unexpected(std::move(gate).error());
  }
  auto policy = client.policy_resolve(policy_request(request, digest, size));
  if (!policy) return unexpected(std::move(policy).error());
  if (auto gate = check_policy_resolution_for_protect(*policy); !gate) return unexpected(std::move(gate).error());
  auto plan = client.protection_plan(protection_plan_request(request, digest, size));
  if (!plan) return unexpected(std::move(plan).error());
  if (auto gate = check_protection_plan_for_protect(*plan); !gate) return unexpected(std::move(gate).error());

  // The tenant is the one the protection plan answered for.
  LocalContentBinding content_binding{plan->caller.tenant_id, digest, size, digest};
  LocalArtifactBinding artifact_binding =
      build_local_artifact_binding(content_binding, request, policy->handling.bind_policy_to);
  return PreparedLocalProtection{plan->caller,          std::move(content_binding), std::move(artifact_binding),
                                 std::move(*bootstrap), std::move(*policy),         std::move(*plan)};
}

Result<LocalArtifactBinding> generate_cid_binding(const platform::SdkClient& client, std::string_view content,
                                                  const LocalProtectionRequest& request) {
  auto prepared = prepare_local_protection(client, content, request);
  if (!prepared) return unexpected(std::move(prepared).error());
  return std::move(prepared->artifact_binding);
}

}  // namespace mervok::local
