/*
 * Runs the preparation every local protection starts with: digest the content, then ask the
 * platform for bootstrap, policy resolution and protection plan in that order. Each answer goes
 * through gated with its check, and the first error ends the preparation before any later request
 * is sent. The policy answer decides what the artifact binding binds to, and the plan answer
 * supplies the caller and the tenant. generate_cid_binding runs the same sequence and keeps only
 * the binding.
 */
#include "local/engine/preparation.h"

#include "local/artifacts/digest.h"
#include "local/engine/gates.h"
#include "local/engine/platform_requests.h"

namespace mervok::local {

using platform::ProtectionOperation;

Result<PreparedLocalProtection> prepare_local_protection(const platform::SdkClient& client, std::string_view content,
                                                         const LocalProtectionRequest& request) {
  // The one digest names the content twice, as content_digest and as raw_cid.
  const std::string digest = sha256_digest(content);
  const std::uint64_t size = content.size();
  const std::optional<ArtifactProfile> profile = request.preferred_artifact_profile;

  auto bootstrap = gated(client.bootstrap(), check_bootstrap_for_protect, profile);
  if (!bootstrap) return unexpected(std::move(bootstrap).error());
  auto policy = gated(client.policy_resolve(policy_request(ProtectionOperation::Protect, request, digest, size)),
                      check_policy_resolution_for_protect);
  if (!policy) return unexpected(std::move(policy).error());
  auto plan = gated(
      client.protection_plan(protection_plan_request(ProtectionOperation::Protect, request, profile, digest, size)),
      check_protection_plan_for_protect);
  if (!plan) return unexpected(std::move(plan).error());

  // The tenant is the one the protection plan answered for.
  LocalContentBinding content_binding{
      .tenant_id = plan->caller.tenant_id, .content_digest = digest, .content_size_bytes = size, .raw_cid = digest};
  // Built before content_binding is moved into the result below; the policy answer's
  // bind_policy_to decides what the binding covers.
  LocalArtifactBinding artifact_binding =
      build_local_artifact_binding(content_binding, request, policy->handling.bind_policy_to);
  return PreparedLocalProtection{.caller = plan->caller,
                                 .content_binding = std::move(content_binding),
                                 .artifact_binding = std::move(artifact_binding),
                                 .bootstrap = std::move(*bootstrap),
                                 .policy_resolution = std::move(*policy),
                                 .protection_plan = std::move(*plan)};
}

Result<LocalArtifactBinding> generate_cid_binding(const platform::SdkClient& client, std::string_view content,
                                                  const LocalProtectionRequest& request) {
  // Sends all three platform requests, so it fails wherever a full preparation would.
  auto prepared = prepare_local_protection(client, content, request);
  if (!prepared) return unexpected(std::move(prepared).error());
  return std::move(prepared->artifact_binding);
}

}  // namespace mervok::local
