// The gates on the platform's answers: each check's refusal text, the order
// of checks, and that the default answers pass.
#include <gtest/gtest.h>

#include <functional>

#include "local/engine/gates.h"
#include "fakes/platform_defaults.h"

namespace mervok::local {
namespace {

using namespace platform;
namespace defaults = test::platform_defaults;
namespace routes = test::routes;

template <class Answer>
Answer default_answer(std::string_view route) {
  // Every case starts from the same default answer that the fake platform serves for the route. A
  // parse failure is recorded against that route.
  auto answer = read_json_text<Answer>(defaults::body(route));
  EXPECT_TRUE(answer.has_value()) << route;
  return *answer;
}

// change edits the default answer for one case. expected is the full refusal text, or empty when
// the gate must pass.
template <class Answer>
struct GateCase {
  std::function<void(Answer&)> change;
  const char* expected;  // "" when the gate passes
};

template <class Answer, class Gate>
void expect_gate(std::string_view route, Gate gate, std::initializer_list<GateCase<Answer>> cases) {
  // Each case builds its own default answer, so a case proves the effect of its change alone and
  // the cases never stack.
  for (const auto& c : cases) {
    Answer answer = default_answer<Answer>(route);
    c.change(answer);
    auto outcome = gate(answer);
    // A passing gate is turned into an empty string, so passing and refusing cases compare against
    // expected the same way.
    EXPECT_EQ(outcome ? std::string() : outcome.error().text(), c.expected);
  }
}

TEST(Gates, BootstrapForProtect) {
  // Binds the requested profile so the protect check fits the one-argument gate shape that
  // expect_gate calls.
  const auto profile = [](std::optional<ArtifactProfile> p) {
    return [p](const SdkBootstrapResponse& a) { return check_bootstrap_for_protect(a, p); };
  };
  // Where two members change together, the message shows which check comes first: plaintext
  // transport before the enforcement model. The model must match the default exactly, with case,
  // so "Embedded_local_library" is refused. The quoted value is escaped, and a bootstrap that
  // lists no profiles at all passes.
  expect_gate<SdkBootstrapResponse>(routes::bootstrap, profile(ArtifactProfile::Envelope), {
      {[](auto&) {}, ""},
      {[](auto& a) { a.plaintext_to_platform = true; a.enforcement_model = "remote"; },
       "Invalid input: bootstrap indicates plaintext may be transported to the platform; refusing local-only workflow"},
      {[](auto& a) { a.enforcement_model = "Embedded_local_library"; },
       "Invalid input: bootstrap enforcement model \"Embedded_local_library\" is incompatible with embedded local "
       "protection"},
      {[](auto& a) { a.enforcement_model = "a\"b\n"; },
       "Invalid input: bootstrap enforcement model \"a\\\"b\\n\" is incompatible with embedded local protection"},
      {[](auto& a) { a.supported_operations = {ProtectionOperation::Access}; },
       "Invalid input: bootstrap does not advertise protect support for local workflows"},
      {[](auto& a) { a.supported_artifact_profiles = {ArtifactProfile::Tdf}; },
       "Invalid input: requested artifact profile Envelope is not advertised by bootstrap"},
      {[](auto& a) { a.supported_artifact_profiles = {}; }, ""},
  });
  // With no requested profile, the advertised profiles are not checked, so a Tdf-only list passes.
  expect_gate<SdkBootstrapResponse>(routes::bootstrap, profile(std::nullopt), {
      {[](auto& a) { a.supported_artifact_profiles = {ArtifactProfile::Tdf}; }, ""},
  });
  // The rewrap check tests the same members, but its refusals name rewrap in place of protect.
  expect_gate<SdkBootstrapResponse>(
      routes::bootstrap, [](const auto& a) { return check_bootstrap_for_rewrap(a, ArtifactProfile::DetachedSignature); },
      {
          {[](auto& a) { a.supported_artifact_profiles = {ArtifactProfile::Tdf}; },
           "Invalid input: requested artifact profile DetachedSignature is not advertised by bootstrap"},
          {[](auto& a) { a.supported_operations = {ProtectionOperation::Protect}; },
           "Invalid input: bootstrap does not advertise rewrap support for local workflows"},
          {[](auto& a) { a.enforcement_model = "remote"; },
           "Invalid input: bootstrap enforcement model \"remote\" is incompatible with embedded local rewrap"},
      });
}

TEST(Gates, PolicyResolutionFamily) {
  // Denial is checked before local enforcement, since both are cleared and the denial is reported.
  // The transport mode must match the default exactly, and the tab in the refused value is shown
  // escaped as \t.
  expect_gate<SdkPolicyResolveResponse>(routes::policy_resolve, check_policy_resolution_for_protect, {
      {[](auto&) {}, ""},
      {[](auto& a) { a.decision.allow = false; a.handling.protect_locally = false; },
       "Invalid input: policy resolution denied the protect operation"},
      {[](auto& a) { a.handling.protect_locally = false; },
       "Invalid input: policy resolution did not require local enforcement"},
      {[](auto& a) { a.handling.plaintext_transport = "allowed\t"; },
       "Invalid input: policy resolution returned unsupported plaintext transport mode \"allowed\\t\""},
  });
  // Access and rewrap refuse on the same two members, but with their own wording about preserving
  // local enforcement.
  expect_gate<SdkPolicyResolveResponse>(routes::policy_resolve, check_policy_resolution_for_access, {
      {[](auto& a) { a.decision.allow = false; }, "Invalid input: policy resolution denied the access operation"},
      {[](auto& a) { a.handling.protect_locally = false; },
       "Invalid input: policy resolution did not preserve local enforcement for access"},
  });
  expect_gate<SdkPolicyResolveResponse>(routes::policy_resolve, check_policy_resolution_for_rewrap, {
      {[](auto& a) { a.decision.allow = false; }, "Invalid input: policy resolution denied the rewrap operation"},
      {[](auto& a) { a.handling.protect_locally = false; },
       "Invalid input: policy resolution did not preserve local enforcement for rewrap"},
  });
}

TEST(Gates, ProtectionPlans) {
  // A default-constructed guidance is refused as permitting raw key delivery. The plan's own
  // guidance passes only because it forbids that delivery.
  const KeyTransportGuidance raw_allowed{};
  // An empty transport mode is refused with empty quotes, and a plan with no key transport
  // guidance at all passes.
  expect_gate<SdkProtectionPlanResponse>(routes::protection_plan, check_protection_plan_for_protect, {
      {[](auto&) {}, ""},
      {[](auto& a) { a.decision.allow = false; }, "Invalid input: protection plan denied the protect operation"},
      {[](auto& a) { a.execution.protect_locally = false; },
       "Invalid input: protection plan did not require local enforcement"},
      {[](auto& a) { a.execution.send_plaintext_to_platform = true; },
       "Invalid input: protection plan requested plaintext transport to the platform; refusing local-only workflow"},
      {[](auto& a) { a.decision.plaintext_transport = ""; },
       "Invalid input: protection plan returned unsupported plaintext transport mode \"\""},
      {[&](auto& a) { a.execution.key_transport = raw_allowed; },
       "Invalid input: key transport guidance permitted raw key delivery; refusing local-only workflow"},
      {[](auto& a) { a.execution.key_transport.reset(); }, ""},
  });
  // The rewrap plan check refuses on the same members with rewrap wording.
  expect_gate<SdkProtectionPlanResponse>(routes::protection_plan, check_protection_plan_for_rewrap, {
      {[](auto& a) { a.decision.allow = false; }, "Invalid input: protection plan denied the rewrap operation"},
      {[](auto& a) { a.execution.protect_locally = false; },
       "Invalid input: protection plan did not preserve local enforcement for rewrap"},
      {[](auto& a) { a.execution.send_plaintext_to_platform = true; },
       "Invalid input: protection plan requested plaintext transport to the platform; refusing local-only rewrap "
       "workflow"},
  });
}

TEST(Gates, KeyAccessPlanRegistrationAndEvidence) {
  // The plan must echo back both the Wrap operation and the Envelope profile. A plan for Unwrap or
  // for Tdf is refused by name.
  const auto wrap_envelope = [](const SdkKeyAccessPlanResponse& a) {
    return check_key_access_plan(a, KeyAccessOperation::Wrap, ArtifactProfile::Envelope);
  };
  expect_gate<SdkKeyAccessPlanResponse>(routes::key_access_plan, wrap_envelope, {
      {[](auto&) {}, ""},
      {[](auto& a) { a.decision.allow = false; }, "Invalid input: key access plan denied the local cryptographic operation"},
      {[](auto& a) { a.decision.operation = KeyAccessOperation::Unwrap; },
       "Invalid input: key access plan returned unexpected operation Unwrap"},
      {[](auto& a) { a.execution.local_cryptographic_operation = false; },
       "Invalid input: key access plan did not allow local cryptographic execution"},
      {[](auto& a) { a.execution.send_plaintext_to_platform = true; },
       "Invalid input: key access plan requested plaintext transport to the platform"},
      {[](auto& a) { a.execution.artifact_profile = ArtifactProfile::Tdf; },
       "Invalid input: key access plan returned unexpected artifact profile Tdf"},
      {[](auto& a) { a.execution.key_transport = KeyTransportGuidance{}; },
       "Invalid input: key transport guidance permitted raw key delivery; refusing local-only workflow"},
  });
  // Non-acceptance is checked before the plaintext request, since both are changed and only
  // non-acceptance is reported.
  expect_gate<SdkArtifactRegisterResponse>(routes::artifact_register, check_artifact_registration, {
      {[](auto&) {}, ""},
      {[](auto& a) { a.registration.accepted = false; a.registration.send_plaintext_to_platform = true; },
       "Invalid input: artifact registration was not accepted"},
      {[](auto& a) { a.registration.send_plaintext_to_platform = true; },
       "Invalid input: artifact registration requested plaintext transport to the platform"},
  });
  // The evidence transport mode is compared exactly, so a single trailing space is enough for a
  // refusal.
  expect_gate<SdkEvidenceIngestResponse>(routes::evidence, check_evidence_ingestion, {
      {[](auto&) {}, ""},
      {[](auto& a) { a.ingestion.accepted = false; }, "Invalid input: evidence ingestion was not accepted"},
      {[](auto& a) { a.ingestion.plaintext_transport = "forbidden_by_default "; },
       "Invalid input: evidence ingestion returned unsupported plaintext transport mode \"forbidden_by_default \""},
  });
}

}  // namespace
}  // namespace mervok::local
