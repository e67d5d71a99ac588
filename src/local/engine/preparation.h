#pragma once
// The first half of every local protection: name the content by its digest,
// ask the platform for bootstrap, policy resolution and protection plan
// (each answer gated before the next request), and bind content and policy.

#include <string_view>

#include "local/artifacts/bindings.h"
#include "local/artifacts/protection_request.h"
#include "platform/client/sdk_client.h"
#include "support/sdk_error.h"

namespace mervok::local {

Result<PreparedLocalProtection> prepare_local_protection(const platform::SdkClient& client, std::string_view content,
                                                         const LocalProtectionRequest& request);

// The artifact binding of a preparation, the rest of its result dropped.
Result<LocalArtifactBinding> generate_cid_binding(const platform::SdkClient& client, std::string_view content,
                                                  const LocalProtectionRequest& request);

}  // namespace mervok::local
