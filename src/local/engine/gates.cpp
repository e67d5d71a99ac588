/*
 * Each gate is a constant table of checks over one kind of platform answer, and run_gate walks a
 * table in order until a check refuses. The public check_ functions bind a table to its answer and
 * to whatever the checks compare against: a requested profile, or the expected key-access
 * operation and profile. The policy and protection-plan tables come from constexpr factories that
 * vary only their messages, so the workflows share the same conditions and differ only in wording.
 * Every refusal is an InvalidInput error carrying that check's message, and no gate keeps state
 * between calls.
 */
#include "local/engine/gates.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "support/quoted_text.h"

namespace mervok::local {

namespace {

using namespace platform;

// The only enforcement model the bootstrap gates accept; the comparison is exact, so any other
// spelling is refused.
constexpr std::string_view kLocalEnforcement = "embedded_local_library";
// The only plaintext transport mode that the policy, protection-plan and evidence gates accept.
constexpr std::string_view kForbiddenByDefault = "forbidden_by_default";
// Both plans may carry key transport guidance; either refuses raw key delivery alike.
constexpr std::string_view kRawKeyDelivery =
    "key transport guidance permitted raw key delivery; refusing local-only workflow";

// Parameters for gates whose checks read only the answer itself.
struct NoParameters {};
// An empty profile means the host stated no preference, and the protect bootstrap gate then skips
// its profile check.
struct ProfileRequest {
  std::optional<ArtifactProfile> profile;
};
// What a key-access plan must echo back: the operation asked for and the profile the workflow
// writes or reads.
struct KeyAccessExpectation {
  KeyAccessOperation operation;
  ArtifactProfile profile;
};

// One check of a gate: when `refuses` holds, the gate fails with `message`,
// its "{}" replaced by what `value` names (a received text, quoted, or a
// variant's debug name).
template <class Answer, class Parameters = NoParameters>
struct Check {
  // Returns true to fail the gate; a null `value` means the message is used exactly as written.
  bool (*refuses)(const Answer&, const Parameters&);
  std::string_view message;
  std::string (*value)(const Answer&, const Parameters&) = nullptr;
};

// Checks run in table order, so the earliest refusal decides the message. For example, a bootstrap
// that allows plaintext to the platform and also names another enforcement model reports only the
// plaintext message.
template <class Answer, class Parameters>
Result<void> run_gate(std::span<const Check<Answer, Parameters>> checks, const Answer& answer,
                      const Parameters& parameters = {}) {
  for (const auto& check : checks) {
    if (!check.refuses(answer, parameters)) continue;
    std::string message(check.message);
    // `message.find("{}")` supplies the position, so every check that sets `value` must keep a
    // "{}" in its message.
    if (check.value != nullptr) message.replace(message.find("{}"), 2, check.value(answer, parameters));
    return fail(ErrorKind::InvalidInput, std::move(message));
  }
  // An empty Result<void> means every check in the table let the answer through.
  return {};
}

// A linear search, so an empty list never contains anything.
template <class T>
bool contains(std::span<const T> list, T value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Missing guidance counts as not permitting raw keys; only guidance that is present with its
// forbidden flag cleared refuses.
bool permits_raw_keys(const std::optional<KeyTransportGuidance>& guidance) {
  return guidance.has_value() && !guidance->raw_key_delivery_forbidden;
}

// Protect checks, in order: plaintext to the platform, enforcement model, advertised protect
// operation, then the requested profile.
constexpr Check<SdkBootstrapResponse, ProfileRequest> kBootstrapForProtect[] = {
    {[](const auto& a, const auto&) { return a.plaintext_to_platform; },
     "bootstrap indicates plaintext may be transported to the platform; refusing local-only workflow"},
    {[](const auto& a, const auto&) { return a.enforcement_model != kLocalEnforcement; },
     "bootstrap enforcement model {} is incompatible with embedded local protection",
     [](const auto& a, const auto&) { return support::quoted(a.enforcement_model); }},
    {[](const auto& a, const auto&) {
       // The explicit type argument lets the answer's list convert to a span, which template
       // deduction would not do.
       return !contains<ProtectionOperation>(a.supported_operations, ProtectionOperation::Protect);
     },
     "bootstrap does not advertise protect support for local workflows"},
    {[](const auto& a, const auto& p) {
       // This is skipped when no profile was requested or the bootstrap lists none, since an empty
       // list is no restriction. With a list of {envelope}, a request for envelope passes and any
       // other profile fails. Testing `p.profile` first makes sure the message's `*p.profile` is
       // read only when set.
       return p.profile && !a.supported_artifact_profiles.empty() &&
              !contains<ArtifactProfile>(a.supported_artifact_profiles, *p.profile);
     },
     "requested artifact profile {} is not advertised by bootstrap",
     [](const auto&, const auto& p) { return std::string(debug_name(*p.profile)); }},
};

// The rewrap checks match the protect ones but look for Rewrap support and carry their own
// messages.
constexpr Check<SdkBootstrapResponse, ProfileRequest> kBootstrapForRewrap[] = {
    {[](const auto& a, const auto&) { return a.plaintext_to_platform; },
     "bootstrap indicates plaintext may be transported to the platform; refusing local-only rewrap workflow"},
    {[](const auto& a, const auto&) { return a.enforcement_model != kLocalEnforcement; },
     "bootstrap enforcement model {} is incompatible with embedded local rewrap",
     [](const auto& a, const auto&) { return support::quoted(a.enforcement_model); }},
    {[](const auto& a, const auto&) {
       return !contains<ProtectionOperation>(a.supported_operations, ProtectionOperation::Rewrap);
     },
     "bootstrap does not advertise rewrap support for local workflows"},
    {[](const auto& a, const auto& p) {
       // There is no test of `p.profile`, because check_bootstrap_for_rewrap always wraps a
       // profile; an empty advertised list again lets any profile through.
       return !a.supported_artifact_profiles.empty() &&
              !contains<ArtifactProfile>(a.supported_artifact_profiles, *p.profile);
     },
     "requested artifact profile {} is not advertised by bootstrap",
     [](const auto&, const auto& p) { return std::string(debug_name(*p.profile)); }},
};

// The policy gates differ only in the texts of their first two checks.
constexpr std::array<Check<SdkPolicyResolveResponse>, 3> policy_gate(std::string_view denied,
                                                                     std::string_view not_local) {
  // The order is allow, then local protection, then transport mode. Only the third check names the
  // value it received.
  return {{
      {[](const auto& a, const auto&) { return !a.decision.allow; }, denied},
      {[](const auto& a, const auto&) { return !a.handling.protect_locally; }, not_local},
      {[](const auto& a, const auto&) { return a.handling.plaintext_transport != kForbiddenByDefault; },
       "policy resolution returned unsupported plaintext transport mode {}",
       [](const auto& a, const auto&) { return support::quoted(a.handling.plaintext_transport); }},
  }};
}

// Three gates from one factory, differing only in the denied and not-local messages.
constexpr auto kPolicyForProtect = policy_gate("policy resolution denied the protect operation",
                                               "policy resolution did not require local enforcement");
constexpr auto kPolicyForAccess = policy_gate("policy resolution denied the access operation",
                                              "policy resolution did not preserve local enforcement for access");
constexpr auto kPolicyForRewrap = policy_gate("policy resolution denied the rewrap operation",
                                              "policy resolution did not preserve local enforcement for rewrap");

// Likewise the protection-plan gates, in their first three texts.
constexpr std::array<Check<SdkProtectionPlanResponse>, 5> protection_plan_gate(std::string_view denied,
                                                                               std::string_view not_local,
                                                                               std::string_view plaintext) {
  // The order is allow, local execution, plaintext sending, transport mode, then raw key delivery.
  // The transport mode is read from `decision`, while the other execution checks read `execution`.
  return {{
      {[](const auto& a, const auto&) { return !a.decision.allow; }, denied},
      {[](const auto& a, const auto&) { return !a.execution.protect_locally; }, not_local},
      {[](const auto& a, const auto&) { return a.execution.send_plaintext_to_platform; }, plaintext},
      {[](const auto& a, const auto&) { return a.decision.plaintext_transport != kForbiddenByDefault; },
       "protection plan returned unsupported plaintext transport mode {}",
       [](const auto& a, const auto&) { return support::quoted(a.decision.plaintext_transport); }},
      {[](const auto& a, const auto&) { return permits_raw_keys(a.execution.key_transport); }, kRawKeyDelivery},
  }};
}

// The protect and rewrap plan gates differ only in their first three messages.
constexpr auto kProtectionPlanForProtect = protection_plan_gate(
    "protection plan denied the protect operation", "protection plan did not require local enforcement",
    "protection plan requested plaintext transport to the platform; refusing local-only workflow");
constexpr auto kProtectionPlanForRewrap = protection_plan_gate(
    "protection plan denied the rewrap operation", "protection plan did not preserve local enforcement for rewrap",
    "protection plan requested plaintext transport to the platform; refusing local-only rewrap workflow");

// The operation and profile are compared with what the caller expects, and a mismatch message
// names the value received, not the one expected. Raw key delivery is refused last, after the
// profile matches.
constexpr Check<SdkKeyAccessPlanResponse, KeyAccessExpectation> kKeyAccessPlan[] = {
    {[](const auto& a, const auto&) { return !a.decision.allow; },
     "key access plan denied the local cryptographic operation"},
    {[](const auto& a, const auto& e) { return a.decision.operation != e.operation; },
     "key access plan returned unexpected operation {}",
     [](const auto& a, const auto&) { return std::string(debug_name(a.decision.operation)); }},
    {[](const auto& a, const auto&) { return !a.execution.local_cryptographic_operation; },
     "key access plan did not allow local cryptographic execution"},
    {[](const auto& a, const auto&) { return a.execution.send_plaintext_to_platform; },
     "key access plan requested plaintext transport to the platform"},
    {[](const auto& a, const auto& e) { return a.execution.artifact_profile != e.profile; },
     "key access plan returned unexpected artifact profile {}",
     [](const auto& a, const auto&) { return std::string(debug_name(a.execution.artifact_profile)); }},
    {[](const auto& a, const auto&) { return permits_raw_keys(a.execution.key_transport); }, kRawKeyDelivery},
};

// Registration must be accepted and must not ask for plaintext.
constexpr Check<SdkArtifactRegisterResponse> kArtifactRegistration[] = {
    {[](const auto& a, const auto&) { return !a.registration.accepted; }, "artifact registration was not accepted"},
    {[](const auto& a, const auto&) { return a.registration.send_plaintext_to_platform; },
     "artifact registration requested plaintext transport to the platform"},
};

// Evidence must be accepted and must report the forbidden-by-default transport mode.
constexpr Check<SdkEvidenceIngestResponse> kEvidenceIngestion[] = {
    {[](const auto& a, const auto&) { return !a.ingestion.accepted; }, "evidence ingestion was not accepted"},
    {[](const auto& a, const auto&) { return a.ingestion.plaintext_transport != kForbiddenByDefault; },
     "evidence ingestion returned unsupported plaintext transport mode {}",
     [](const auto& a, const auto&) { return support::quoted(a.ingestion.plaintext_transport); }},
};

}  // namespace

// Passing nullopt leaves the profile check out.
Result<void> check_bootstrap_for_protect(const SdkBootstrapResponse& answer,
                                         std::optional<ArtifactProfile> requested_profile) {
  return run_gate<SdkBootstrapResponse, ProfileRequest>(kBootstrapForProtect, answer,
                                                        ProfileRequest{requested_profile});
}
// The profile is always set here, which the rewrap table's unguarded dereference relies on.
Result<void> check_bootstrap_for_rewrap(const SdkBootstrapResponse& answer, ArtifactProfile profile) {
  return run_gate<SdkBootstrapResponse, ProfileRequest>(kBootstrapForRewrap, answer, ProfileRequest{profile});
}
Result<void> check_policy_resolution_for_protect(const SdkPolicyResolveResponse& answer) {
  return run_gate<SdkPolicyResolveResponse, NoParameters>(kPolicyForProtect, answer);
}
Result<void> check_policy_resolution_for_access(const SdkPolicyResolveResponse& answer) {
  return run_gate<SdkPolicyResolveResponse, NoParameters>(kPolicyForAccess, answer);
}
Result<void> check_policy_resolution_for_rewrap(const SdkPolicyResolveResponse& answer) {
  return run_gate<SdkPolicyResolveResponse, NoParameters>(kPolicyForRewrap, answer);
}
Result<void> check_protection_plan_for_protect(const SdkProtectionPlanResponse& answer) {
  return run_gate<SdkProtectionPlanResponse, NoParameters>(kProtectionPlanForProtect, answer);
}
Result<void> check_protection_plan_for_rewrap(const SdkProtectionPlanResponse& answer) {
  return run_gate<SdkProtectionPlanResponse, NoParameters>(kProtectionPlanForRewrap, answer);
}
// The workflow's expected operation and profile travel to the checks as one parameter record.
Result<void> check_key_access_plan(const SdkKeyAccessPlanResponse& answer, KeyAccessOperation operation,
                                   ArtifactProfile profile) {
  return run_gate<SdkKeyAccessPlanResponse, KeyAccessExpectation>(kKeyAccessPlan, answer,
                                                                  KeyAccessExpectation{operation, profile});
}
Result<void> check_artifact_registration(const SdkArtifactRegisterResponse& answer) {
  return run_gate<SdkArtifactRegisterResponse, NoParameters>(kArtifactRegistration, answer);
}
Result<void> check_evidence_ingestion(const SdkEvidenceIngestResponse& answer) {
  return run_gate<SdkEvidenceIngestResponse, NoParameters>(kEvidenceIngestion, answer);
}

}  // namespace mervok::local
