// The request records and the platform's answers: member order and presence
// of every record, array-form lengths, null against absent, and the members
// the gates and key resolution read landing in their typed fields.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/model/bootstrap.h"
#include "platform/model/capabilities.h"
#include "platform/model/requests.h"
#include "platform/plans/artifact_registration.h"
#include "platform/plans/evidence_ingestion.h"
#include "platform/plans/key_access_plan.h"
#include "platform/plans/key_transport.h"
#include "platform/plans/policy_resolution.h"
#include "platform/plans/protection_plan.h"

namespace mervok::platform {
namespace {

// Reads the input, writes the record, and checks that the written bytes read
// back to the same record; returns the written bytes or the error text.
template <class T>
std::string round_trip(std::string_view input) {
  // A failed first read ends the round trip early and returns the reader's error text, position
  // included, which is what the error rows compare.
  auto first = read_json_text<T>(input);
  if (!first) return first.error().text();
  // The record is written and read again; the rewritten bytes must give an equal record, which
  // catches a member written under a name or shape the reader would not take back. The bytes are
  // returned even when that check fails, so the caller's comparison reports them too.
  std::string written(write_json(*first).view());
  auto again = read_json_text<T>(written);
  EXPECT_TRUE(again.has_value() && *again == *first) << written;
  return written;
}

using Reader = std::string (*)(std::string_view);

// One row of a table: the reader is a function pointer, so rows for different record types can sit
// in one vector.
struct Case {
  Reader read;
  std::string input;
  std::string expected;  // written bytes, or the error text
};

// Each mismatch streams its input so the failing row can be found.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

// An error row; its message leaves out the position, which check_errors adds or cuts off as at_end
// asks.
struct ErrorCase {
  Reader read;
  std::string input;
  std::string message;
  bool at_end;  // raised once the whole (single-line) input was taken
};

// Binds round_trip for T, so a row names only the type, the input and the message; at_end defaults
// to true.
template <class T>
ErrorCase error_case(std::string input, std::string message, bool at_end = true) {
  return {&round_trip<T>, std::move(input), std::move(message), at_end};
}

// Compares each row's error text with its message, with or without the position as at_end says.
void check_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    const std::string text = c.read(c.input);
    if (c.at_end) {
      EXPECT_EQ(text, c.message + " at line 1 column " + std::to_string(c.input.size())) << c.input;
    } else {
      // Elsewhere only the text before " at line " is compared; a text with no position makes find
      // return npos, and substr then keeps the whole text.
      EXPECT_EQ(text.substr(0, text.find(" at line ")), c.message) << c.input;
    }
  }
}

// The input with the first occurrence of `from` replaced by `to`.
std::string with(std::string json, std::string_view from, std::string_view to) {
  const std::size_t at = json.find(from);
  // A `from` that is not found fails here, so an input that no longer contains its base string
  // cannot go through unchanged and test something else.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) json.replace(at, from.size(), to);
  return json;
}

// The caller as a platform might send it: members out of declared order, plus an undeclared "x"
// whose value nests an object and an array, showing that unknown members are skipped whatever
// their shape.
const std::string kCallerIn =
    R"({"scopes":["sdk:read"],"subject":"s1","x":{"y":[null]},"tenant_id":"t1","principal_id":"p1","auth_source":"bearer"})";
// kCallerIn as it is written back: declared order, "x" dropped.
const std::string kCaller =
    R"({"tenant_id":"t1","principal_id":"p1","subject":"s1","auth_source":"bearer","scopes":["sdk:read"]})";
const std::string kDomains = R"([{"domain":"kms","configured":true,"reason":"ok"}])";
// The auth configuration written when a response leaves it out; oidc_issuer and oidc_audience are
// written as null, not omitted. GatedMembersLandInTheirFields compares the value read with
// default_auth_configuration().
const std::string kDefaultAuth =
    R"({"mode":"bearer_token_validation","proof_of_possession":"mtls","oidc_issuer":null,"oidc_audience":null,)"
    R"("oidc_issuer_ready":false,"mtls_ready":false})";

// Carries undeclared members ("extra" first, nested), a space before a member name, auth_mode in
// object form {"bearer_token":null}, an auth configuration in shuffled order, and a repeated
// "protect" among the operations, all of which the written form must handle.
const std::string kBootstrapFull =
    R"({"extra":{"nested":[1,2]},"status":"ok","service":"mervok-platform","auth_mode":{"bearer_token":null},)"
    R"( "auth_configuration":{"mtls_ready":true,"mode":"oauth_client_credentials","proof_of_possession":"dpop",)"
    R"("oidc_issuer":"https://issuer","oidc_audience":"sdk","oidc_issuer_ready":true},"caller":)" +
    kCallerIn +
    R"(,"enforcement_model":"embedded_local_library","plaintext_to_platform":false,"policy_resolution_mode":"central",)"
    R"("supported_operations":["protect","rewrap","protect"],"supported_artifact_profiles":["tdf","detached_signature"],)"
    R"("platform_domains":)" +
    kDomains + "}";
// Omits auth_configuration and the three lists, each of which has a default.
const std::string kBootstrapMinimal =
    R"({"service":"s","status":"ok","auth_mode":"trusted_headers","caller":)" + kCaller +
    R"(,"enforcement_model":"e","plaintext_to_platform":true,"policy_resolution_mode":"m"})";
// kBootstrapMinimal as written: the default auth configuration is inserted after auth_mode, and
// the lists appear as [].
const std::string kBootstrapMinimalWritten =
    R"({"service":"s","status":"ok","auth_mode":"trusted_headers","auth_configuration":)" + kDefaultAuth +
    R"(,"caller":)" + kCaller +
    R"(,"enforcement_model":"e","plaintext_to_platform":true,"policy_resolution_mode":"m",)"
    R"("supported_operations":[],"supported_artifact_profiles":[],"platform_domains":[]})";

// Discovery answers come from the platform, so these rows read loosely shaped input (undeclared
// members, object and array forms, members in any order) and expect one canonical written form.
TEST(PlatformRecords, DiscoveryAnswersRoundTrip) {
  // The first row writes auth_mode's object form back as the plain string "bearer_token" and drops
  // "extra". The bootstrap array form gives eight elements, its auth configuration six; the rest
  // default. A leading space and mixed case in enforcement_model are kept as sent, so it is a free
  // string. A route given as a three-element array gets required_scopes []. In the caller identity
  // row "Service", differing only in case, is ignored rather than counted as a duplicate.
  run({
      {&round_trip<SdkBootstrapResponse>, kBootstrapFull,
       R"({"service":"mervok-platform","status":"ok","auth_mode":"bearer_token","auth_configuration":)"
       R"({"mode":"oauth_client_credentials","proof_of_possession":"dpop","oidc_issuer":"https://issuer",)"
       R"("oidc_audience":"sdk","oidc_issuer_ready":true,"mtls_ready":true},"caller":)" +
           kCaller +
           R"(,"enforcement_model":"embedded_local_library","plaintext_to_platform":false,)"
           R"("policy_resolution_mode":"central","supported_operations":["protect","rewrap","protect"],)"
           R"("supported_artifact_profiles":["tdf","detached_signature"],"platform_domains":)" +
           kDomains + "}"},
      // Without auth_configuration the whole default record stands in.
      {&round_trip<SdkBootstrapResponse>, kBootstrapMinimal, kBootstrapMinimalWritten},
      {&round_trip<SdkBootstrapResponse>,
       R"(["s","ok","trusted_headers",["bearer_token_validation","mtls",null,null,false,false],)" + kCaller +
           R"(,"e",true,"m"])",
       kBootstrapMinimalWritten},
      {&round_trip<SdkBootstrapResponse>,
       R"({"service":"s","status":"ok","auth_mode":"trusted_headers","caller":)" + kCaller +
           R"(,"enforcement_model":" Embedded_Local_Library","plaintext_to_platform":false,)"
           R"("policy_resolution_mode":"m","auth_configuration":{"mode":"bearer_token_validation",)"
           R"("proof_of_possession":"mtls","oidc_issuer":null,"oidc_issuer_ready":true,"mtls_ready":false}})",
       R"({"service":"s","status":"ok","auth_mode":"trusted_headers","auth_configuration":)"
       R"({"mode":"bearer_token_validation","proof_of_possession":"mtls","oidc_issuer":null,"oidc_audience":null,)"
       R"("oidc_issuer_ready":true,"mtls_ready":false},"caller":)" +
           kCaller +
           R"(,"enforcement_model":" Embedded_Local_Library","plaintext_to_platform":false,)"
           R"("policy_resolution_mode":"m","supported_operations":[],"supported_artifact_profiles":[],)"
           R"("platform_domains":[]})"},
      {&round_trip<SdkCapabilitiesResponse>,
       R"({"service":"svc","status":"ok","auth_mode":"bearer_token_or_trusted_headers",)"
       R"("auth_configuration":["oauth_client_credentials","dpop",null,"aud",false,true],"caller":)" +
           kCallerIn +
           R"(,"default_required_scopes":["sdk"],"routes":[{"route":"/v1/sdk/bootstrap","domain":"sdk",)"
           R"("configured":true,"required_scopes":["sdk:read"],"extra":[]},["/v1/sdk/evidence","evidence",false]]})",
       R"({"service":"svc","status":"ok","auth_mode":"bearer_token_or_trusted_headers","auth_configuration":)"
       R"({"mode":"oauth_client_credentials","proof_of_possession":"dpop","oidc_issuer":null,"oidc_audience":"aud",)"
       R"("oidc_issuer_ready":false,"mtls_ready":true},"caller":)" +
           kCaller +
           R"(,"default_required_scopes":["sdk"],"routes":[{"route":"/v1/sdk/bootstrap","domain":"sdk",)"
           R"("configured":true,"required_scopes":["sdk:read"]},{"route":"/v1/sdk/evidence","domain":"evidence",)"
           R"("configured":false,"required_scopes":[]}]})"},
      {&round_trip<SdkCapabilitiesResponse>,
       R"({"service":"s","status":"ok","auth_mode":"trusted_headers","caller":)" + kCaller + "}",
       R"({"service":"s","status":"ok","auth_mode":"trusted_headers","auth_configuration":)" + kDefaultAuth +
           R"(,"caller":)" + kCaller + R"(,"default_required_scopes":[],"routes":[]})"},
      {&round_trip<SdkCapabilitiesResponse>, R"(["s","ok","trusted_headers",)" + kDefaultAuth + "," + kCaller + "]",
       R"({"service":"s","status":"ok","auth_mode":"trusted_headers","auth_configuration":)" + kDefaultAuth +
           R"(,"caller":)" + kCaller + R"(,"default_required_scopes":[],"routes":[]})"},
      {&round_trip<CallerIdentityResponse>,
       R"({"caller":)" + kCallerIn + R"(,"extra":"x","status":"ok","service":"svc","Service":"other"})",
       R"({"service":"svc","status":"ok","caller":)" + kCaller + "}"},
  });
}

// How {"application":"a"} and {"kind":"k"} are written: the optional members left out come back as
// null.
const std::string kWorkloadWritten = R"({"application":"a","environment":null,"component":null})";
const std::string kResourceWritten = R"({"kind":"k","id":null,"mime_type":null})";

// Requests are what the library sends, so each expected text is the exact body: declared order,
// every declared member present, absent optionals as null and absent lists and maps as empty.
TEST(PlatformRecords, RequestsRoundTrip) {
  // The workload and resource part shared by the expected texts of the requests below.
  const std::string descriptors = R"("workload":)" + kWorkloadWritten + R"(,"resource":)" + kResourceWritten;
  // The expected texts show that an operation in object form {"access":null} is written as a
  // string; that in attributes the later of two "b" keys wins and keys come out sorted, while
  // labels keep duplicates; that 18446744073709551615, the largest u64, survives exactly; that an
  // array form may stop once every remaining member has a default; that a profile given as null
  // stays null; and that occurred_at "not a date" is taken as a plain string.
  run({
      {&round_trip<SdkPolicyResolveRequest>,
       R"({"operation":"protect","workload":{"application":"a"},"resource":{"kind":"k"}})",
       R"({"operation":"protect",)" + descriptors +
           R"(,"content_digest":null,"content_size_bytes":null,"purpose":null,"labels":[],"attributes":{}})"},
      {&round_trip<SdkPolicyResolveRequest>,
       R"({"attributes":{"b":"1","a":"2","b":"3"},"labels":["x","x"],"purpose":"p",)"
       R"("content_size_bytes":18446744073709551615,"content_digest":"sha256:ab",)"
       R"("resource":{"kind":"k","id":"i","mime_type":"m"},"workload":{"application":"a","environment":"e",)"
       R"("component":"c"},"operation":{"access":null},"extra":1})",
       R"({"operation":"access","workload":{"application":"a","environment":"e","component":"c"},)"
       R"("resource":{"kind":"k","id":"i","mime_type":"m"},"content_digest":"sha256:ab",)"
       R"("content_size_bytes":18446744073709551615,"purpose":"p","labels":["x","x"],"attributes":{"a":"2","b":"3"}})"},
      {&round_trip<SdkPolicyResolveRequest>, R"(["rewrap",["a",null,null],["k",null,null],null,0,null])",
       R"({"operation":"rewrap",)" + descriptors +
           R"(,"content_digest":null,"content_size_bytes":0,"purpose":null,"labels":[],"attributes":{}})"},
      {&round_trip<SdkProtectionPlanRequest>, R"(["rewrap",{"application":"a"},{"kind":"k"},{"tdf":null},"d",5,null])",
       R"({"operation":"rewrap",)" + descriptors +
           R"(,"preferred_artifact_profile":"tdf","content_digest":"d","content_size_bytes":5,"purpose":null,)"
           R"("labels":[],"attributes":{}})"},
      {&round_trip<SdkProtectionPlanRequest>,
       R"({"operation":"protect","workload":{"application":"a"},"resource":{"kind":"k"},)"
       R"("preferred_artifact_profile":null})",
       R"({"operation":"protect",)" + descriptors +
           R"(,"preferred_artifact_profile":null,"content_digest":null,"content_size_bytes":null,"purpose":null,)"
           R"("labels":[],"attributes":{}})"},
      // A member the record does not declare (content_size_bytes here) is not sent.
      {&round_trip<SdkKeyAccessPlanRequest>,
       R"({"operation":"unwrap","workload":{"application":"a"},"resource":{"kind":"k"},"artifact_profile":"envelope",)"
       R"("key_reference":"local-symmetric-key","content_digest":"d","content_size_bytes":9,"purpose":"p",)"
       R"("labels":["l"],"attributes":{"k":"v"}})",
       R"({"operation":"unwrap",)" + descriptors +
           R"(,"artifact_profile":"envelope","key_reference":"local-symmetric-key","content_digest":"d",)"
           R"("purpose":"p","labels":["l"],"attributes":{"k":"v"}})"},
      {&round_trip<SdkArtifactRegisterRequest>,
       R"({"operation":"protect","workload":{"application":"a"},"resource":{"kind":"k"},"artifact_profile":"tdf",)"
       R"("artifact_digest":""})",
       R"({"operation":"protect",)" + descriptors +
           R"(,"artifact_profile":"tdf","artifact_digest":"","artifact_locator":null,"decision_id":null,)"
           R"("key_reference":null,"purpose":null,"labels":[],"attributes":{}})"},
      {&round_trip<SdkArtifactRegisterRequest>,
       R"(["rewrap",["a","e","c"],["k","i","m"],"detached_signature","sha256:ff","s3://b","d-1",)"
       R"("local-tdf-key","p",["l1","l2"],{"z":"1","y":"2"}])",
       R"({"operation":"rewrap","workload":{"application":"a","environment":"e","component":"c"},)"
       R"("resource":{"kind":"k","id":"i","mime_type":"m"},"artifact_profile":"detached_signature",)"
       R"("artifact_digest":"sha256:ff","artifact_locator":"s3://b","decision_id":"d-1",)"
       R"("key_reference":"local-tdf-key","purpose":"p","labels":["l1","l2"],"attributes":{"y":"2","z":"1"}})"},
      {&round_trip<SdkEvidenceIngestRequest>,
       R"({"event_type":"deny","workload":{"application":"a"},"resource":{"kind":"k"},"outcome":null})",
       R"({"event_type":"deny",)" + descriptors +
           R"(,"artifact_profile":null,"artifact_digest":null,"decision_id":null,"outcome":null,)"
           R"("occurred_at":null,"purpose":null,"labels":[],"attributes":{}})"},
      {&round_trip<SdkEvidenceIngestRequest>,
       R"(["access",["a",null,null],["k",null,null],"envelope","sha256:x",null,"success","not a date","p"])",
       R"({"event_type":"access",)" + descriptors +
           R"(,"artifact_profile":"envelope","artifact_digest":"sha256:x","decision_id":null,"outcome":"success",)"
           R"("occurred_at":"not a date","purpose":"p","labels":[],"attributes":{}})"},
  });
}

// Undeclared "unknown" sits inside request_summary, warnings comes first, "tenant" repeats in
// bind_policy_to and handling's members are out of order; all must be written back in declared
// order.
const std::string kPolicyFull =
    R"({"warnings":["w1"],"service":"svc","status":"ok","caller":)" + kCallerIn +
    R"(,"request_summary":{"operation":"rewrap","workload_application":"app","workload_environment":"prod",)"
    R"("workload_component":"api","resource_kind":"doc","resource_id":"r1","mime_type":"text/plain",)"
    R"("content_digest_present":true,"content_size_bytes":18446744073709551615,"purpose":"archive",)"
    R"("label_count":2,"attribute_count":3,"unknown":[{}]},)"
    R"("decision":{"allow":true,"enforcement_mode":"embedded","required_scopes":["a"],"policy_inputs":["b"],)"
    R"("required_actions":["c"]},"handling":{"evidence_expected":["protect"],"protect_locally":true,)"
    R"("plaintext_transport":"forbidden_by_default","bind_policy_to":["tenant","resource","tenant"]},)"
    R"("platform_domains":)" +
    kDomains + "}";
// The minimal policy answer as written: lists default to [], optional summary members to null, and
// "FORBIDDEN_BY_DEFAULT" keeps its capitals because plaintext_transport is a free string.
const std::string kPolicyMinimalWritten =
    R"({"service":"s","status":"ok","caller":)" + kCaller +
    R"(,"request_summary":{"operation":"protect","workload_application":"a","workload_environment":null,)"
    R"("workload_component":null,"resource_kind":"k","resource_id":null,"mime_type":null,)"
    R"("content_digest_present":false,"content_size_bytes":null,"purpose":null,"label_count":0,"attribute_count":0},)"
    R"("decision":{"allow":false,"enforcement_mode":"e","required_scopes":[],"policy_inputs":[],"required_actions":[]},)"
    R"("handling":{"protect_locally":false,"plaintext_transport":"FORBIDDEN_BY_DEFAULT","bind_policy_to":[],)"
    R"("evidence_expected":[]},"platform_domains":[],"warnings":[]})";

// Policy answers: a full one, one leaving out every member that has a default, and the same
// minimal answer in array form, the last two writing identical bytes.
TEST(PlatformRecords, PolicyResolveAnswerRoundTrip) {
  // The array form may carry white space around brackets and commas; its decision stops after two
  // of five elements and its handling after two of four, the rest taking defaults, and it must
  // read to the same record as the object form with those members left out.
  run({
      {&round_trip<SdkPolicyResolveResponse>, kPolicyFull,
       R"({"service":"svc","status":"ok","caller":)" + kCaller +
           R"(,"request_summary":{"operation":"rewrap","workload_application":"app","workload_environment":"prod",)"
           R"("workload_component":"api","resource_kind":"doc","resource_id":"r1","mime_type":"text/plain",)"
           R"("content_digest_present":true,"content_size_bytes":18446744073709551615,"purpose":"archive",)"
           R"("label_count":2,"attribute_count":3},"decision":{"allow":true,"enforcement_mode":"embedded",)"
           R"("required_scopes":["a"],"policy_inputs":["b"],"required_actions":["c"]},"handling":)"
           R"({"protect_locally":true,"plaintext_transport":"forbidden_by_default",)"
           R"("bind_policy_to":["tenant","resource","tenant"],"evidence_expected":["protect"]},"platform_domains":)" +
           kDomains + R"(,"warnings":["w1"]})"},
      {&round_trip<SdkPolicyResolveResponse>,
       R"({"service":"s","status":"ok","caller":)" + kCaller +
           R"(,"request_summary":{"operation":"protect","workload_application":"a","workload_environment":null,)"
           R"("resource_kind":"k","content_digest_present":false,"label_count":0,"attribute_count":0},)"
           R"("decision":{"allow":false,"enforcement_mode":"e"},)"
           R"("handling":{"protect_locally":false,"plaintext_transport":"FORBIDDEN_BY_DEFAULT"}})",
       kPolicyMinimalWritten},
      {&round_trip<SdkPolicyResolveResponse>,
       " [ \"s\" , \"ok\" , " + kCaller +
           R"(, ["protect","a",null,null,"k",null,null,false,null,null,0,0], [false,"e"],)"
           R"( [false,"FORBIDDEN_BY_DEFAULT"] ] )",
       kPolicyMinimalWritten},
  });
}

// exchange_algorithm comes first here; kTransportFull below is the same guidance in declared
// order, with it last.
const std::string kTransportFullIn =
    R"({"exchange_algorithm":"x25519","mode":"wrapped_key_reference","key_material_origin":"kms",)"
    R"("stable_key_reference_preferred":false,"raw_key_delivery_forbidden":true,"public_key_distribution":"jwks"})";
const std::string kTransportFull =
    R"({"mode":"wrapped_key_reference","key_material_origin":"kms","stable_key_reference_preferred":false,)"
    R"("raw_key_delivery_forbidden":true,"public_key_distribution":"jwks","exchange_algorithm":"x25519"})";

// The profile preference comes in object form {"envelope":null} and purpose leads the summary; the
// expected text writes the profile as a string and puts purpose last.
const std::string kProtectionFull =
    R"({"service":"svc","status":"ok","caller":)" + kCallerIn +
    R"(,"request_summary":{"purpose":"p","operation":"protect","workload_application":"app",)"
    R"("workload_environment":"dev","workload_component":"c","resource_kind":"doc","resource_id":"r","mime_type":"m",)"
    R"("preferred_artifact_profile":{"envelope":null},"content_digest_present":true,"content_size_bytes":42,)"
    R"("label_count":1,"attribute_count":4},"decision":{"allow":true,"required_scopes":["s"],"handling_mode":"local",)"
    R"("plaintext_transport":"forbidden_by_default"},"execution":{"protect_locally":true,)"
    R"("local_enforcement_library":"mervok","send_plaintext_to_platform":false,"send_only":["digest"],)"
    R"("artifact_profile":"envelope","key_strategy":"ks","policy_resolution":"pr","key_transport":)" +
    kTransportFullIn + R"(},"platform_domains":)" + kDomains + R"(,"warnings":[]})";

// A summary with only the members that have no default; kProtectionSummary is how it is written.
const std::string kProtectionSummaryIn =
    R"({"operation":"protect","workload_application":"a","resource_kind":"k",)"
    R"("preferred_artifact_profile":"envelope","content_digest_present":true,"label_count":0,"attribute_count":0})";
// The written order puts purpose last, after attribute_count, wherever it came in the input.
const std::string kProtectionSummary =
    R"({"operation":"protect","workload_application":"a","workload_environment":null,"workload_component":null,)"
    R"("resource_kind":"k","resource_id":null,"mime_type":null,"preferred_artifact_profile":"envelope",)"
    R"("content_digest_present":true,"content_size_bytes":null,"label_count":0,"attribute_count":0,"purpose":null})";

// Protection plan answers, with the execution's key_transport read from an object, from null and
// from being left out.
TEST(PlatformRecords, ProtectionPlanAnswerRoundTrip) {
  // What every minimal row writes after the summary: defaulted lists and a null key_transport.
  const std::string minimal_tail =
      R"(,"decision":{"allow":false,"required_scopes":[],"handling_mode":"m","plaintext_transport":"p"},)"
      R"("execution":{"protect_locally":true,"local_enforcement_library":"lib","send_plaintext_to_platform":false,)"
      R"("send_only":[],"artifact_profile":"envelope","key_strategy":"ks","policy_resolution":"pr",)"
      R"("key_transport":null},"platform_domains":[],"warnings":[]})";
  // The third row is the whole response as an array of six elements, with platform_domains and
  // warnings defaulted; the fourth gives summary, decision and execution as arrays of 13, 4 and 7
  // elements.
  run({
      {&round_trip<SdkProtectionPlanResponse>, kProtectionFull,
       R"({"service":"svc","status":"ok","caller":)" + kCaller +
           R"(,"request_summary":{"operation":"protect","workload_application":"app","workload_environment":"dev",)"
           R"("workload_component":"c","resource_kind":"doc","resource_id":"r","mime_type":"m",)"
           R"("preferred_artifact_profile":"envelope","content_digest_present":true,"content_size_bytes":42,)"
           R"("label_count":1,"attribute_count":4,"purpose":"p"},"decision":{"allow":true,"required_scopes":["s"],)"
           R"("handling_mode":"local","plaintext_transport":"forbidden_by_default"},"execution":)"
           R"({"protect_locally":true,"local_enforcement_library":"mervok","send_plaintext_to_platform":false,)"
           R"("send_only":["digest"],"artifact_profile":"envelope","key_strategy":"ks","policy_resolution":"pr",)"
           R"("key_transport":)" +
           kTransportFull + R"(},"platform_domains":)" + kDomains + R"(,"warnings":[]})"},
      // key_transport absent, null (after white space) and left off the array form all read as none.
      {&round_trip<SdkProtectionPlanResponse>,
       R"({"service":"s","status":"ok","caller":)" + kCaller + R"(,"request_summary":)" + kProtectionSummaryIn +
           R"(,"decision":{"allow":false,"handling_mode":"m","plaintext_transport":"p"},)"
           R"("execution":{"protect_locally":true,"local_enforcement_library":"lib","send_plaintext_to_platform":false,)"
           R"("artifact_profile":"envelope","key_strategy":"ks","policy_resolution":"pr"}})",
       R"({"service":"s","status":"ok","caller":)" + kCaller + R"(,"request_summary":)" + kProtectionSummary +
           minimal_tail},
      {&round_trip<SdkProtectionPlanResponse>,
       R"(["s","ok",)" + kCaller + "," + kProtectionSummaryIn +
           R"(,[false,[],"m","p"],{"key_transport":  null,"protect_locally":true,"local_enforcement_library":"lib",)"
           R"("send_plaintext_to_platform":false,"artifact_profile":"envelope","key_strategy":"ks",)"
           R"("policy_resolution":"pr"}])",
       R"({"service":"s","status":"ok","caller":)" + kCaller + R"(,"request_summary":)" + kProtectionSummary +
           minimal_tail},
      {&round_trip<SdkProtectionPlanResponse>,
       R"({"service":"s","status":"ok","caller":)" + kCaller + R"(,"request_summary":)" +
           R"(["protect","a",null,null,"k",null,null,"envelope",true,null,0,0,null])" +
           R"(,"decision":[false,[],"m","p"],"execution":[true,"lib",false,[],"envelope","ks","pr"]})",
       R"({"service":"s","status":"ok","caller":)" + kCaller + R"(,"request_summary":)" + kProtectionSummary +
           minimal_tail},
  });
}

// key_transport comes as a six-element array, read by position as mode, origin, stable-reference
// preference, raw-delivery ban and two nulls; the decision's members are shuffled.
const std::string kKeyAccessFull =
    R"({"service":"svc","status":"ok","caller":)" + kCallerIn +
    R"(,"request_summary":{"operation":"unwrap","workload_application":"app","workload_environment":"e",)"
    R"("workload_component":"c","resource_kind":"doc","resource_id":"r","mime_type":"m","artifact_profile":"tdf",)"
    R"("key_reference_present":true,"content_digest_present":false,"purpose":"p","label_count":5,)"
    R"("attribute_count":6},"decision":{"key_reference_present":true,"allow":true,"required_scopes":["k"],)"
    R"("operation":"unwrap"},"execution":{"local_cryptographic_operation":true,"platform_role":"advisor",)"
    R"("send_plaintext_to_platform":false,"send_only":["wrapped"],"artifact_profile":"tdf",)"
    R"("authorization_strategy":"abac","key_transport":["authorized_key_release","hsm",true,false,null,null]},)"
    R"("platform_domains":)" +
    kDomains + R"(,"warnings":["w"]})";

// The second row mixes forms: summary and execution as arrays, decision as an object; an execution
// array whose last element is null reads key_transport as none.
TEST(PlatformRecords, KeyAccessPlanAnswerRoundTrip) {
  run({
      {&round_trip<SdkKeyAccessPlanResponse>, kKeyAccessFull,
       R"({"service":"svc","status":"ok","caller":)" + kCaller +
           R"(,"request_summary":{"operation":"unwrap","workload_application":"app","workload_environment":"e",)"
           R"("workload_component":"c","resource_kind":"doc","resource_id":"r","mime_type":"m",)"
           R"("artifact_profile":"tdf","key_reference_present":true,"content_digest_present":false,"purpose":"p",)"
           R"("label_count":5,"attribute_count":6},"decision":{"allow":true,"required_scopes":["k"],)"
           R"("operation":"unwrap","key_reference_present":true},"execution":{"local_cryptographic_operation":true,)"
           R"("platform_role":"advisor","send_plaintext_to_platform":false,"send_only":["wrapped"],)"
           R"("artifact_profile":"tdf","authorization_strategy":"abac","key_transport":{"mode":"authorized_key_release",)"
           R"("key_material_origin":"hsm","stable_key_reference_preferred":true,"raw_key_delivery_forbidden":false,)"
           R"("public_key_distribution":null,"exchange_algorithm":null}},"platform_domains":)" +
           kDomains + R"(,"warnings":["w"]})"},
      {&round_trip<SdkKeyAccessPlanResponse>,
       R"({"service":"s","status":"ok","caller":)" + kCaller +
           R"(,"request_summary":["wrap","a",null,null,"k",null,null,"envelope",false,true,null,0,1],)"
           R"("decision":{"allow":false,"operation":"rewrap","key_reference_present":false},)"
           R"("execution":[false,"r",true,[],"detached_signature","a",null]})",
       R"({"service":"s","status":"ok","caller":)" + kCaller +
           R"(,"request_summary":{"operation":"wrap","workload_application":"a","workload_environment":null,)"
           R"("workload_component":null,"resource_kind":"k","resource_id":null,"mime_type":null,)"
           R"("artifact_profile":"envelope","key_reference_present":false,"content_digest_present":true,)"
           R"("purpose":null,"label_count":0,"attribute_count":1},"decision":{"allow":false,"required_scopes":[],)"
           R"("operation":"rewrap","key_reference_present":false},"execution":{"local_cryptographic_operation":false,)"
           R"("platform_role":"r","send_plaintext_to_platform":true,"send_only":[],"artifact_profile":"detached_signature",)"
           R"("authorization_strategy":"a","key_transport":null},"platform_domains":[],"warnings":[]})"},
  });
}

// A full registration answer: every summary flag is true and each registration list has one entry,
// with undeclared members only in the caller.
const std::string kRegistrationFull =
    R"({"service":"svc","status":"ok","caller":)" + kCallerIn +
    R"(,"request_summary":{"operation":"rewrap","workload_application":"app","workload_environment":"e",)"
    R"("workload_component":"c","resource_kind":"doc","resource_id":"r","mime_type":"m",)"
    R"("artifact_profile":"detached_signature","artifact_digest":"sha256:00","artifact_locator_present":true,)"
    R"("decision_id_present":true,"key_reference_present":true,"purpose":"p","label_count":7,"attribute_count":8},)"
    R"("registration":{"accepted":true,"required_scopes":["r"],"artifact_transport":"metadata_only",)"
    R"("send_plaintext_to_platform":false,"catalog_actions":["index"],"evidence_expected":["protect"]},)"
    R"("platform_domains":)" +
    kDomains + R"(,"warnings":["w"]})";

TEST(PlatformRecords, ArtifactRegistrationAnswerRoundTrip) {
  const std::string summary =
      R"({"operation":"protect","workload_application":"a","workload_environment":null,"workload_component":null,)"
      R"("resource_kind":"k","resource_id":null,"mime_type":null,"artifact_profile":"tdf","artifact_digest":"d",)"
      R"("artifact_locator_present":false,"decision_id_present":false,"key_reference_present":true,"purpose":null,)"
      R"("label_count":2,"attribute_count":0})";
  // In the first row everything from request_summary on is already in declared order with no
  // undeclared members, so the expected text reuses the input's own tail and only the caller
  // changes. The second row is a five-element array whose summary object carries undeclared "x"
  // and whose registration array gives four of six elements; the third reads the 15-element
  // summary array on its own.
  run({
      {&round_trip<SdkArtifactRegisterResponse>, kRegistrationFull,
       R"({"service":"svc","status":"ok","caller":)" + kCaller +
           kRegistrationFull.substr(kRegistrationFull.find(R"(,"request_summary")"))},
      {&round_trip<SdkArtifactRegisterResponse>,
       R"(["s","ok",)" + kCaller +
           R"(,{"operation":"protect","workload_application":"a","resource_kind":"k","artifact_profile":"tdf",)"
           R"("artifact_digest":"d","artifact_locator_present":false,"decision_id_present":false,)"
           R"("key_reference_present":true,"label_count":2,"attribute_count":0,"x":{"y":[]}},[true,[],"t",false]])",
       R"({"service":"s","status":"ok","caller":)" + kCaller + R"(,"request_summary":)" + summary +
           R"(,"registration":{"accepted":true,"required_scopes":[],"artifact_transport":"t",)"
           R"("send_plaintext_to_platform":false,"catalog_actions":[],"evidence_expected":[]},)"
           R"("platform_domains":[],"warnings":[]})"},
      {&round_trip<ArtifactRegistrationSummary>,
       R"(["protect","a",null,null,"k",null,null,"tdf","d",false,false,true,null,2,0])", summary},
  });
}

// occurred_at "yesterday" shows that the value is taken as a plain string, not checked as a date.
const std::string kEvidenceFull =
    R"({"service":"svc","status":"ok","caller":)" + kCallerIn +
    R"(,"request_summary":{"event_type":"deny","workload_application":"app","workload_environment":"e",)"
    R"("workload_component":"c","resource_kind":"doc","resource_id":"r","mime_type":"m","artifact_profile":"envelope",)"
    R"("artifact_digest_present":true,"decision_id_present":false,"outcome":"success","occurred_at":"yesterday",)"
    R"("purpose":"p","label_count":1,"attribute_count":2},"ingestion":{"accepted":true,"required_scopes":["e"],)"
    R"("plaintext_transport":"forbidden_by_default","send_only":["digest"],"correlate_by":["artifact_digest"]},)"
    R"("platform_domains":)" +
    kDomains + R"(,"warnings":["w"]})";

TEST(PlatformRecords, EvidenceIngestionAnswerRoundTrip) {
  // The first row again reuses the input's tail after the caller. The second starts with ingestion
  // holding just two members; its required_scopes, send_only and correlate_by default to [], and
  // the summary's left-out optionals to null.
  run({
      {&round_trip<SdkEvidenceIngestResponse>, kEvidenceFull,
       R"({"service":"svc","status":"ok","caller":)" + kCaller +
           kEvidenceFull.substr(kEvidenceFull.find(R"(,"request_summary")"))},
      {&round_trip<SdkEvidenceIngestResponse>,
       R"({"ingestion":{"plaintext_transport":"p","accepted":false},"service":"s","status":"ok","caller":)" + kCaller +
           R"(,"request_summary":{"event_type":"protect","workload_application":"a","resource_kind":"k",)"
           R"("artifact_digest_present":false,"decision_id_present":true,"label_count":0,"attribute_count":0}})",
       R"({"service":"s","status":"ok","caller":)" + kCaller +
           R"(,"request_summary":{"event_type":"protect","workload_application":"a","workload_environment":null,)"
           R"("workload_component":null,"resource_kind":"k","resource_id":null,"mime_type":null,)"
           R"("artifact_profile":null,"artifact_digest_present":false,"decision_id_present":true,"outcome":null,)"
           R"("occurred_at":null,"purpose":null,"label_count":0,"attribute_count":0},"ingestion":{"accepted":false,)"
           R"("required_scopes":[],"plaintext_transport":"p","send_only":[],"correlate_by":[]},)"
           R"("platform_domains":[],"warnings":[]})"},
  });
}

// The members that gates and key resolution read must land in their own
// typed fields; a swapped table entry would still round-trip.
TEST(PlatformRecords, GatedMembersLandInTheirFields) {
  const auto bootstrap = read_json_text<SdkBootstrapResponse>(kBootstrapFull);
  ASSERT_TRUE(bootstrap.has_value());
  EXPECT_EQ(bootstrap->enforcement_model, "embedded_local_library");
  EXPECT_FALSE(bootstrap->plaintext_to_platform);
  // Repeated operations are kept, in input order.
  EXPECT_EQ(bootstrap->supported_operations,
            (std::vector{ProtectionOperation::Protect, ProtectionOperation::Rewrap, ProtectionOperation::Protect}));
  // Both profiles land in order, read from their snake_case names.
  EXPECT_EQ(bootstrap->supported_artifact_profiles,
            (std::vector{ArtifactProfile::Tdf, ArtifactProfile::DetachedSignature}));
  // Read from "dpop" inside the shuffled auth configuration, together with mtls_ready true.
  EXPECT_EQ(bootstrap->auth_configuration.proof_of_possession, ProofOfPossession::Dpop);
  EXPECT_TRUE(bootstrap->auth_configuration.mtls_ready);
  // From kCallerIn, where tenant_id is the fourth member.
  EXPECT_EQ(bootstrap->caller.tenant_id, "t1");

  const auto minimal = read_json_text<SdkBootstrapResponse>(kBootstrapMinimal);
  ASSERT_TRUE(minimal.has_value());
  // True here, so the value is read from the input rather than left at false.
  EXPECT_TRUE(minimal->plaintext_to_platform);
  // Leaving auth_configuration out gives exactly default_auth_configuration(), and so does default
  // construction of a capabilities response.
  EXPECT_EQ(minimal->auth_configuration, default_auth_configuration());
  EXPECT_EQ(SdkCapabilitiesResponse{}.auth_configuration, default_auth_configuration());

  const auto policy = read_json_text<SdkPolicyResolveResponse>(kPolicyFull);
  ASSERT_TRUE(policy.has_value());
  EXPECT_TRUE(policy->decision.allow);
  EXPECT_TRUE(policy->handling.protect_locally);
  // Compared as a string, so the value is kept as sent.
  EXPECT_EQ(policy->handling.plaintext_transport, "forbidden_by_default");
  // The duplicate "tenant" stays.
  EXPECT_EQ(policy->handling.bind_policy_to, (std::vector<std::string>{"tenant", "resource", "tenant"}));

  const auto protection = read_json_text<SdkProtectionPlanResponse>(kProtectionFull);
  ASSERT_TRUE(protection.has_value());
  EXPECT_TRUE(protection->decision.allow);
  EXPECT_EQ(protection->decision.plaintext_transport, "forbidden_by_default");
  EXPECT_TRUE(protection->execution.protect_locally);
  EXPECT_FALSE(protection->execution.send_plaintext_to_platform);
  ASSERT_TRUE(protection->execution.key_transport.has_value());
  // From kTransportFullIn, whose mode is its second member.
  EXPECT_EQ(protection->execution.key_transport->mode, KeyTransportMode::WrappedKeyReference);
  EXPECT_TRUE(protection->execution.key_transport->raw_key_delivery_forbidden);
  // False in the input; a true here would mean the member landed in another field.
  EXPECT_FALSE(protection->execution.key_transport->stable_key_reference_preferred);

  const auto key_access = read_json_text<SdkKeyAccessPlanResponse>(kKeyAccessFull);
  ASSERT_TRUE(key_access.has_value());
  EXPECT_TRUE(key_access->decision.allow);
  // operation came last in kKeyAccessFull's decision object.
  EXPECT_EQ(key_access->decision.operation, KeyAccessOperation::Unwrap);
  EXPECT_TRUE(key_access->execution.local_cryptographic_operation);
  EXPECT_FALSE(key_access->execution.send_plaintext_to_platform);
  EXPECT_EQ(key_access->execution.artifact_profile, ArtifactProfile::Tdf);
  ASSERT_TRUE(key_access->execution.key_transport.has_value());
  // From the six-element array: position 0 gives the mode, position 3 the false and position 2 the
  // true checked below.
  EXPECT_EQ(key_access->execution.key_transport->mode, KeyTransportMode::AuthorizedKeyRelease);
  EXPECT_FALSE(key_access->execution.key_transport->raw_key_delivery_forbidden);
  EXPECT_TRUE(key_access->execution.key_transport->stable_key_reference_preferred);

  const auto registration = read_json_text<SdkArtifactRegisterResponse>(kRegistrationFull);
  ASSERT_TRUE(registration.has_value());
  EXPECT_TRUE(registration->registration.accepted);
  EXPECT_FALSE(registration->registration.send_plaintext_to_platform);

  const auto evidence = read_json_text<SdkEvidenceIngestResponse>(kEvidenceFull);
  ASSERT_TRUE(evidence.has_value());
  EXPECT_TRUE(evidence->ingestion.accepted);
  EXPECT_EQ(evidence->ingestion.plaintext_transport, "forbidden_by_default");
  // From "deny", the summary's event_type.
  EXPECT_EQ(evidence->request_summary.event_type, EvidenceEventType::Deny);
}

// Short array forms: the position named is the first member without a
// default that the array does not reach; the error stands after the "]".
TEST(PlatformRecords, ArrayFormLengths) {
  // Twelve elements, one short of the 13 that the array form of ProtectionPlanSummary takes.
  const std::string summary12 = R"(["protect","a",null,null,"k",null,null,"envelope",true,null,0,0])";
  // Traced by the rule above: ["s","ok","trusted_headers"] has three elements, but
  // auth_configuration at position 3 has a default, so the first unreached member without one is
  // caller and the text says length 4. Likewise "[true]" for ProtectionPlanDecision skips the
  // defaulted required_scopes and names position 2, and [true,"lib",false] for
  // ProtectionExecutionPlan skips send_only and names 4. Rows marked false fail inside a nested
  // record or on a token before the end: an extra element gives trailing characters, a comma
  // before "]" a trailing comma.
  const std::vector<ErrorCase> cases = {
      error_case<SdkAuthConfiguration>(R"(["bearer_token_validation","mtls",null,null,false])",
                                       "invalid length 5, expected struct SdkAuthConfiguration with 6 elements"),
      error_case<SdkBootstrapResponse>(R"(["s","ok","trusted_headers"])",
                                       "invalid length 4, expected struct SdkBootstrapResponse with 11 elements"),
      error_case<SdkCapabilitiesResponse>(R"(["s","ok","trusted_headers"])",
                                          "invalid length 4, expected struct SdkCapabilitiesResponse with 7 elements"),
      error_case<SdkRouteCapability>(R"(["/r","d"])",
                                     "invalid length 2, expected struct SdkRouteCapability with 4 elements"),
      error_case<CallerIdentityResponse>(R"(["s","ok"])",
                                         "invalid length 2, expected struct CallerIdentityResponse with 3 elements"),
      error_case<SdkPolicyResolveRequest>(R"(["protect",["a",null,null],["k",null,null],null,null])",
                                          "invalid length 5, expected struct SdkPolicyResolveRequest with 8 elements"),
      error_case<SdkProtectionPlanRequest>(
          R"(["protect",["a",null,null],["k",null,null],null,null,null])",
          "invalid length 6, expected struct SdkProtectionPlanRequest with 9 elements"),
      error_case<SdkKeyAccessPlanRequest>(R"(["wrap",["a",null,null],["k",null,null],null,null,null])",
                                          "invalid length 6, expected struct SdkKeyAccessPlanRequest with 9 elements"),
      error_case<SdkArtifactRegisterRequest>(
          R"(["protect",["a",null,null],["k",null,null],"tdf","d",null,null,null])",
          "invalid length 8, expected struct SdkArtifactRegisterRequest with 11 elements"),
      error_case<SdkEvidenceIngestRequest>(
          R"(["deny",["a",null,null],["k",null,null],null,null,null,null,null])",
          "invalid length 8, expected struct SdkEvidenceIngestRequest with 11 elements"),
      error_case<SdkPolicyResolveResponse>(R"(["s","ok",)" + kCaller + R"(,[],[]])",
                                           "invalid length 0, expected struct PolicyRequestSummary with 12 elements",
                                           false),
      error_case<PolicyRequestSummary>(R"(["protect","a",null,null,"k",null,null,true,null,null,0])",
                                       "invalid length 11, expected struct PolicyRequestSummary with 12 elements"),
      error_case<PolicyResolutionDecision>(
          "[true]", "invalid length 1, expected struct PolicyResolutionDecision with 5 elements"),
      error_case<PolicyHandlingGuidance>("[]",
                                         "invalid length 0, expected struct PolicyHandlingGuidance with 4 elements"),
      error_case<ProtectionPlanDecision>("[true]",
                                         "invalid length 2, expected struct ProtectionPlanDecision with 4 elements"),
      error_case<ProtectionPlanDecision>("[true,[]]",
                                         "invalid length 2, expected struct ProtectionPlanDecision with 4 elements"),
      error_case<ProtectionPlanDecision>(R"([true,[],"m"])",
                                         "invalid length 3, expected struct ProtectionPlanDecision with 4 elements"),
      error_case<ProtectionPlanSummary>(summary12,
                                        "invalid length 12, expected struct ProtectionPlanSummary with 13 elements"),
      error_case<ProtectionExecutionPlan>(R"([true,"lib",false])",
                                          "invalid length 4, expected struct ProtectionExecutionPlan with 8 elements"),
      error_case<ProtectionExecutionPlan>(R"([true,"lib",false,[],"tdf"])",
                                          "invalid length 5, expected struct ProtectionExecutionPlan with 8 elements"),
      error_case<ProtectionExecutionPlan>(R"([true,"lib",false,[],"tdf","ks"])",
                                          "invalid length 6, expected struct ProtectionExecutionPlan with 8 elements"),
      error_case<ProtectionExecutionPlan>(R"([true,"lib",false,[],"tdf","ks","pr",null,1])", "trailing characters",
                                          false),
      error_case<ProtectionExecutionPlan>(R"([true,"lib",false,[],"tdf","ks","pr",])", "trailing comma", false),
      error_case<SdkProtectionPlanResponse>(
          R"(["s","ok",)" + kCaller + "," + kProtectionSummary + R"(,[false,[],"m","p"]])",
          "invalid length 5, expected struct SdkProtectionPlanResponse with 8 elements"),
      error_case<KeyAccessDecision>("[true]", "invalid length 2, expected struct KeyAccessDecision with 4 elements"),
      error_case<KeyAccessDecision>(R"([true,[],"wrap"])",
                                    "invalid length 3, expected struct KeyAccessDecision with 4 elements"),
      error_case<KeyAccessExecutionPlan>(R"([true,"r",false,[],"tdf"])",
                                         "invalid length 5, expected struct KeyAccessExecutionPlan with 7 elements"),
      error_case<KeyAccessRequestSummary>(
          R"(["wrap","a",null,null,"k",null,null,"tdf",true,true,null,0])",
          "invalid length 12, expected struct KeyAccessRequestSummary with 13 elements"),
      error_case<SdkKeyAccessPlanResponse>(
          R"(["s","ok",)" + kCaller + "]",
          "invalid length 3, expected struct SdkKeyAccessPlanResponse with 8 elements"),
      error_case<KeyTransportGuidance>(R"(["local_provided","o",true,true])",
                                       "invalid length 4, expected struct KeyTransportGuidance with 6 elements"),
      error_case<ArtifactRegistrationSummary>(
          R"(["protect","a",null,null,"k",null,null,"tdf","d",false,false,true,null,2])",
          "invalid length 14, expected struct ArtifactRegistrationSummary with 15 elements"),
      error_case<ArtifactRegistrationPlan>(
          "[]", "invalid length 0, expected struct ArtifactRegistrationPlan with 6 elements"),
      error_case<ArtifactRegistrationPlan>(
          "[true]", "invalid length 2, expected struct ArtifactRegistrationPlan with 6 elements"),
      error_case<ArtifactRegistrationPlan>(
          R"([true,[],"t"])", "invalid length 3, expected struct ArtifactRegistrationPlan with 6 elements"),
      error_case<SdkArtifactRegisterResponse>(R"(["s","ok",)" + kCaller + ",{}]", "missing field `operation`", false),
      error_case<SdkArtifactRegisterResponse>(
          R"(["s","ok"])", "invalid length 2, expected struct SdkArtifactRegisterResponse with 7 elements"),
      error_case<EvidenceIngestSummary>(R"(["access","a",null,null,"k",null,null,null,true,false,null,null,null,0])",
                                        "invalid length 14, expected struct EvidenceIngestSummary with 15 elements"),
      error_case<EvidenceIngestionPlan>("[true]",
                                        "invalid length 2, expected struct EvidenceIngestionPlan with 5 elements"),
      error_case<EvidenceIngestionPlan>("[true,[]]",
                                        "invalid length 2, expected struct EvidenceIngestionPlan with 5 elements"),
      error_case<SdkEvidenceIngestResponse>(
          R"([])", "invalid length 0, expected struct SdkEvidenceIngestResponse with 7 elements"),
  };
  check_errors(cases);
}

// Absent and null are different inputs: for key_transport and other optional values both read as
// none, while for lists and the auth configuration only absence gives the default.
TEST(PlatformRecords, NullAgainstAbsentMembers) {
  // An execution plan without send_only or key_transport and without its closing brace, so rows
  // can append members.
  const std::string plan =
      R"({"local_cryptographic_operation":true,"platform_role":"r","send_plaintext_to_platform":false,)"
      R"("artifact_profile":"tdf","authorization_strategy":"a")";
  // The written form puts send_only [] after send_plaintext_to_platform, in declared order, and
  // ends just before key_transport's value, which each row appends.
  const std::string plan_written =
      R"({"local_cryptographic_operation":true,"platform_role":"r","send_plaintext_to_platform":false,)"
      R"("send_only":[],"artifact_profile":"tdf","authorization_strategy":"a","key_transport":)";
  // Absent, null after white space that includes a newline and a tab, and left off a six-element
  // array all read key_transport as none. Inside the guidance, a mode in object form becomes a
  // string, undeclared "x" is dropped and the two left-out members are written as null. In
  // PolicyRequestSummary an empty string stays "" rather than null, and both counts take
  // 18446744073709551615.
  run({
      {&round_trip<KeyAccessExecutionPlan>, plan + "}", plan_written + "null}"},
      {&round_trip<KeyAccessExecutionPlan>, plan + ",\"key_transport\": \n\tnull }", plan_written + "null}"},
      {&round_trip<KeyAccessExecutionPlan>, R"([true,"r",false,[],"tdf","a"])", plan_written + "null}"},
      {&round_trip<KeyAccessExecutionPlan>,
       plan + R"(,"key_transport":{"mode":{"authorized_key_release":null},"key_material_origin":"",)"
              R"("stable_key_reference_preferred":true,"raw_key_delivery_forbidden":true,"x":1}})",
       plan_written +
           R"({"mode":"authorized_key_release","key_material_origin":"","stable_key_reference_preferred":true,)"
           R"("raw_key_delivery_forbidden":true,"public_key_distribution":null,"exchange_algorithm":null}})"},
      {&round_trip<SdkAuthConfiguration>,
       R"({"mode":"bearer_token_validation","proof_of_possession":"mtls","oidc_issuer":null,)"
       R"("oidc_issuer_ready":false,"mtls_ready":false})",
       kDefaultAuth},
      {&round_trip<PolicyRequestSummary>,
       R"(["access","a","",null,"k",null,null,true,null,"",18446744073709551615,18446744073709551615])",
       R"({"operation":"access","workload_application":"a","workload_environment":"","workload_component":null,)"
       R"("resource_kind":"k","resource_id":null,"mime_type":null,"content_digest_present":true,)"
       R"("content_size_bytes":null,"purpose":"","label_count":18446744073709551615,)"
       R"("attribute_count":18446744073709551615})"},
  });
  // An explicit null for a list or the auth configuration is refused with the type expected. A
  // null preferred_artifact_profile, or a null artifact_profile at position 7 of the registration
  // summary, fails with "expected value", while leaving the profile out of the protection summary
  // object reports it missing. label_count, which has no default, refuses null at position 10
  // while content_size_bytes beside it takes null.
  check_errors({
      error_case<KeyAccessExecutionPlan>(plan + R"(,"send_only":null})", "invalid type: null, expected a sequence",
                                         false),
      error_case<SdkBootstrapResponse>(R"({"auth_configuration":null,)" + kBootstrapMinimal.substr(1),
                                       "invalid type: null, expected struct SdkAuthConfiguration", false),
      error_case<SdkCapabilitiesResponse>(R"({"routes":null,"service":"s"})", "invalid type: null, expected a sequence",
                                          false),
      error_case<SdkProtectionPlanResponse>(R"({"warnings":null,)" + kProtectionFull.substr(1),
                                            "invalid type: null, expected a sequence", false),
      error_case<ProtectionPlanDecision>(
          R"({"allow":true,"required_scopes":null,"handling_mode":"m","plaintext_transport":"p"})",
          "invalid type: null, expected a sequence", false),
      error_case<ProtectionPlanSummary>(with(kProtectionSummaryIn, R"("envelope")", "null"), "expected value", false),
      error_case<ProtectionPlanSummary>(with(kProtectionSummaryIn, R"("preferred_artifact_profile":"envelope",)", ""),
                                        "missing field `preferred_artifact_profile`"),
      error_case<ArtifactRegistrationSummary>(
          R"(["protect","a",null,null,"k",null,null,null,"d",false,false,true,null,2,0])", "expected value", false),
      error_case<SdkEvidenceIngestRequest>(
          R"({"event_type":"deny","workload":{"application":"a"},"resource":{"kind":"k"},"labels":null})",
          "invalid type: null, expected a sequence", false),
      error_case<PolicyRequestSummary>(R"(["protect","a",null,null,"k",null,null,true,null,null,null,0])",
                                       "invalid type: null, expected usize", false),
  });
}

// Where an error inside the optional key_transport member stands, and that it
// is reported before any member missing from the enclosing plan.
TEST(PlatformRecords, KeyTransportErrorPositions) {
  // Columns traced: in {"key_transport":{}} column 19 is the inner "}", so the missing mode is
  // reported when the nested object closes. Column 20 is the closing quote of "x"; in `nul}`
  // column 21 is the "}" that broke the literal; the lone "n" ends the input at column 18. The
  // duplicate is reported at 37, the closing quote of the second name, before its value is read;
  // variant names are matched with case, reported at the closing quote, column 24.
  run({
      {&round_trip<KeyAccessExecutionPlan>, R"({"key_transport":{}})", "missing field `mode` at line 1 column 19"},
      {&round_trip<KeyAccessExecutionPlan>, R"({"key_transport":"x"})",
       "invalid type: string \"x\", expected struct KeyTransportGuidance at line 1 column 20"},
      {&round_trip<ProtectionExecutionPlan>, R"({"key_transport":nul})", "expected ident at line 1 column 21"},
      {&round_trip<ProtectionExecutionPlan>, R"({"key_transport":n)", "EOF while parsing a value at line 1 column 18"},
      {&round_trip<ProtectionExecutionPlan>, R"({"key_transport":null,"key_transport":{}})",
       "duplicate field `key_transport` at line 1 column 37"},
      {&round_trip<KeyTransportGuidance>, R"({"mode":"Local_Provided"})",
       "unknown variant `Local_Provided`, expected one of `local_provided`, `wrapped_key_reference`, "
       "`authorized_key_release`, `kem_encapsulated_cek` at line 1 column 24"},
  });
}

TEST(PlatformRecords, MemberNamesAndReportingOrder) {
  // Rows marked at the end report missing members only once the whole object has been read, naming
  // the first missing one in declared order: with service and caller both gone, service.
  // Duplicates are reported where the repeated name stands. A nested record reports its own
  // missing member where it closes, so "execution":{} fails on protect_locally before the
  // duplicate execution after it is reached. Names are matched with case, so "Service" or
  // "Protect_locally" count as absent.
  check_errors({
      // A name that differs only in letter case is undeclared.
      error_case<SdkBootstrapResponse>(with(kBootstrapMinimal, R"("service")", R"("Service")"),
                                       "missing field `service`"),
      error_case<SdkBootstrapResponse>(
          with(with(kBootstrapMinimal, R"("service":"s",)", ""), R"("caller":)" + kCaller + ",", ""),
          "missing field `service`"),
      // A partial auth configuration is not completed from the default.
      error_case<SdkBootstrapResponse>(with(kBootstrapMinimal, R"("caller":)",
                                            R"("auth_configuration":{"mode":"oauth_client_credentials"},"caller":)"),
                                       "missing field `proof_of_possession`", false),
      error_case<SdkCapabilitiesResponse>(
          R"({"service":"s","routes":[{"route":"/r","domain":"d","required_scopes":[]}]})",
          "missing field `configured`", false),
      error_case<SdkProtectionPlanResponse>(
          R"({"service":"s","caller":)" + kCaller + R"(,"request_summary":)" + kProtectionSummaryIn +
              R"(,"decision":{"allow":true,"handling_mode":"m","plaintext_transport":"p"}})",
          "missing field `status`"),
      error_case<SdkProtectionPlanResponse>(with(kProtectionFull, R"("execution":)", R"("execution":{},"execution":)"),
                                            "missing field `protect_locally`", false),
      error_case<SdkProtectionPlanResponse>(with(kProtectionFull, R"(,"platform_domains")", R"(,"execution":[])"),
                                            "duplicate field `execution`", false),
      error_case<SdkKeyAccessPlanResponse>(
          with(kKeyAccessFull, R"(,"platform_domains")",
               R"(,"decision":{"allow":true,"operation":"unwrap","key_reference_present":true})"),
          "duplicate field `decision`", false),
      error_case<SdkKeyAccessPlanResponse>(
          R"({"request_summary":{"operation":"wrap","workload_application":"a","resource_kind":"k",)"
          R"("key_reference_present":true,"content_digest_present":true,"label_count":0,"attribute_count":0}})",
          "missing field `artifact_profile`", false),
      error_case<SdkArtifactRegisterResponse>(
          with(kRegistrationFull, R"(,"platform_domains")", R"(,"registration":{})"), "duplicate field `registration`",
          false),
      error_case<SdkEvidenceIngestResponse>(with(kEvidenceFull, R"(,"platform_domains")", R"(,"ingestion":7)"),
                                            "duplicate field `ingestion`", false),
      error_case<SdkEvidenceIngestResponse>(
          R"({"status":"ok","caller":)" + kCaller +
              R"(,"request_summary":{"event_type":"access",)"
              R"("workload_application":"a","resource_kind":"k","artifact_digest_present":true,)"
              R"("decision_id_present":false,"label_count":0,"attribute_count":0}})",
          "missing field `service`"),
      error_case<EvidenceIngestSummary>(
          R"({"event_type":"access","workload_application":"a","resource_kind":"k","artifact_digest_present":true,)"
          R"("decision_id_present":false,"attribute_count":0})",
          "missing field `label_count`"),
      error_case<ProtectionPlanSummary>(with(kProtectionSummaryIn, "{", R"({"purpose":null,"purpose":"x",)"),
                                        "duplicate field `purpose`", false),
      error_case<ArtifactRegistrationSummary>(R"({"resource_id":null,"operation":"protect","resource_id":"r"})",
                                              "duplicate field `resource_id`", false),
      error_case<SdkPolicyResolveRequest>(R"({"purpose":null,"purpose":null})", "duplicate field `purpose`", false),
      error_case<PolicyResolutionDecision>(R"({"allow":true,"allow":true,"enforcement_mode":"e"})",
                                           "duplicate field `allow`", false),
      error_case<SdkArtifactRegisterRequest>(R"({"resource":{"kind":"k"}})", "missing field `operation`"),
      error_case<SdkArtifactRegisterRequest>(
          R"({"operation":"protect","workload":{"application":"a"},"resource":{"kind":"k"},"artifact_profile":"tdf"})",
          "missing field `artifact_digest`"),
      error_case<ArtifactRegistrationPlan>(R"({"artifact_transport":"t"})", "missing field `accepted`"),
      error_case<KeyAccessDecision>(R"({"allow":true,"key_reference_present":true})", "missing field `operation`"),
      error_case<PolicyHandlingGuidance>(R"({"Protect_locally":true,"plaintext_transport":"p"})",
                                         "missing field `protect_locally`"),
  });
}

TEST(PlatformRecords, ValueKindErrors) {
  // A count given in quotes, or as a negative, fractional or too large number, is refused by type:
  // 18446744073709551616, one past the largest u64, is read as a floating point number and refused
  // as such. Each operation member has its own set of variants (protect, access, rewrap against
  // wrap, unwrap, rewrap), matched with case. A string "false" is not a boolean, and a scalar
  // where a record is expected names that record; the bare "7" fails at column 1, the end of its
  // one-character input.
  check_errors({
      error_case<PolicyRequestSummary>(R"(["protect","a",null,null,"k",null,null,true,"5",null,0,0])",
                                       "invalid type: string \"5\", expected u64", false),
      error_case<PolicyRequestSummary>(R"(["protect","a",null,null,"k",null,null,true,null,null,-1,0])",
                                       "invalid value: integer `-1`, expected usize", false),
      error_case<ArtifactRegistrationSummary>(
          R"(["protect","a",null,null,"k",null,null,"tdf","d",false,false,true,null,1.5,0])",
          "invalid type: floating point `1.5`, expected usize", false),
      error_case<KeyAccessRequestSummary>(R"(["wrap","a",null,null,"k",null,null,"tdf",true,true,null,0,2.5])",
                                          "invalid type: floating point `2.5`, expected usize", false),
      error_case<SdkPolicyResolveRequest>(R"({"operation":"protect","content_size_bytes":18446744073709551616})",
                                          "invalid type: floating point `1.8446744073709552e19`, expected u64", false),
      error_case<SdkArtifactRegisterRequest>(
          R"({"operation":"wrap"})", "unknown variant `wrap`, expected one of `protect`, `access`, `rewrap`", false),
      error_case<SdkKeyAccessPlanRequest>(
          R"({"operation":"protect"})", "unknown variant `protect`, expected one of `wrap`, `unwrap`, `rewrap`", false),
      error_case<KeyAccessDecision>(R"({"operation":"UNWRAP"})",
                                    "unknown variant `UNWRAP`, expected one of `wrap`, `unwrap`, `rewrap`", false),
      error_case<SdkAuthConfiguration>(R"({"mode":"dpop"})",
                                       "unknown variant `dpop`, expected `bearer_token_validation` or "
                                       "`oauth_client_credentials`",
                                       false),
      error_case<SdkBootstrapResponse>(
          with(kBootstrapMinimal, R"("plaintext_to_platform":true)", R"("plaintext_to_platform":"false")"),
          "invalid type: string \"false\", expected a boolean", false),
      error_case<SdkEvidenceIngestResponse>(R"({"ingestion":"x"})",
                                            "invalid type: string \"x\", expected struct EvidenceIngestionPlan", false),
      error_case<SdkKeyAccessPlanResponse>(R"({"request_summary":true})",
                                           "invalid type: boolean `true`, expected struct KeyAccessRequestSummary",
                                           false),
      error_case<SdkPolicyResolveResponse>("7", "invalid type: integer `7`, expected struct SdkPolicyResolveResponse"),
  });
}

}  // namespace
}  // namespace mervok::platform
