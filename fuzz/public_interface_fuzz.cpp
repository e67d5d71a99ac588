// The public interface end to end against the fake platform in this process,
// with answers that vary: gate refusals and broken answers on any route,
// inline keys or managed keys from the in-memory provider. Whatever happens:
// a result comes with an empty last error and a null one with a kind-prefixed
// text; an access returns exactly the plaintext protected; a changed artifact
// never opens to other bytes; a changed signature or content never verifies.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fakes/document_text.h"
#include "fakes/fake_platform.h"
#include "fakes/openssl_base64.h"
#include "fakes/platform_defaults.h"
#include "mervok_sdk.h"

namespace {

using mervok::test::FakePlatform;
using mervok::test::Response;
namespace routes = mervok::test::routes;
namespace defaults = mervok::test::platform_defaults;

// Any broken expectation aborts, which the fuzzer reports as a crash together with the input.
void require(bool condition) {
  if (!condition) std::abort();
}

// The input, consumed from the front; zeros once it is used up.
class Input {
 public:
  // byte() takes bytes from the front and returns 0 once they run out, so even an empty input
  // makes every choice. Whatever rest() has left becomes the plaintext or the content.
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

std::string base64(std::string_view bytes) { return mervok::test::openssl_base64(bytes); }

// Every text decoded here comes from the library's output or from this file's own encoding, so a
// text that fails to decode aborts the run.
std::string unbase64(std::string_view text) {
  auto bytes = mervok::test::openssl_unbase64(text);
  require(bytes.has_value());
  return std::move(*bytes);
}

// The text of a string member the library must have written.
std::string member(std::string_view document, std::string_view name) {
  // mervok::test::member returns "(absent)" for a missing member, which is treated as a failure.
  std::string text = mervok::test::member(document, name);
  require(text != "(absent)");
  return text;
}

// A failed call's last error must start with one of these prefixes and go on past it. A bare
// "Invalid input: " fails the check.
constexpr std::string_view kPrefixes[] = {"IO error: ", "Invalid input: ", "Connection error: ", "Server error: ",
                                          "Serialization error: "};

// The result's text, or none; either way the last error must agree with it.
std::optional<std::string> call(char* result) {
  // The last error is read after every call, including successful ones. It must never be null, and
  // it must be empty whenever a result came back.
  char* error = mervok_sdk_last_error_message();
  require(error != nullptr);
  const std::string last_error(error);
  mervok_sdk_string_free(error);
  if (result != nullptr) {
    require(last_error.empty());
    std::string text(result);
    mervok_sdk_string_free(result);
    return text;
  }
  // The loop ORs over all prefixes, so exactly one match is enough.
  bool prefixed = false;
  for (const std::string_view prefix : kPrefixes) {
    prefixed = prefixed || (last_error.starts_with(prefix) && last_error.size() > prefix.size());
  }
  require(prefixed);
  return std::nullopt;
}

// This one key text serves as the inline key, as the signing key and as the provider's key k1.
constexpr std::string_view kKeyB64 = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
// This request fragment is spliced into both the protect documents and the sign document.
constexpr std::string_view kRequest =
    R"("request":{"workload":{"application":"app"},"resource":{"kind":"doc"},)"
    R"("preferred_artifact_profile":"envelope","purpose":"archive","labels":["l"],"attributes":{"k":"v"}})";

struct Setting {
  std::unique_ptr<FakePlatform> platform = std::make_unique<FakePlatform>();
  mervok_sdk_client* client = nullptr;
  // The client gets an in-memory provider named vault, which holds k1 and allows both
  // local_provided and wrapped_key_reference transport.
  Setting() {
    const std::string options =
        R"({"base_url":")" + platform->base_url() +
        R"(","managed_symmetric_key_providers":[{"kind":"in_memory","name":"vault",)"
        R"("supported_transport_modes":["local_provided","wrapped_key_reference"],"keys":{"k1":")" +
        std::string(kKeyB64) + R"("}}]})";
    client = mervok_sdk_client_new(options.c_str());
    require(client != nullptr);
  }
};

Setting& setting() {
  // The Setting is created on the first run and never deleted, so the platform and the client
  // persist across runs. Each run resets the answers in vary_answers.
  static Setting* const instance = new Setting();
  return *instance;
}

// These are the routes whose answer one run may change.
constexpr std::string_view kRoutes[] = {routes::bootstrap,       routes::policy_resolve,    routes::protection_plan,
                                        routes::key_access_plan, routes::artifact_register, routes::evidence};

// Answers that a gate refuses or that cannot be read, each for any route.
constexpr std::pair<std::string_view, std::string_view> kRefusals[] = {
    {R"("allow":true)", R"("allow":false)"},
    {R"("plaintext_transport":"forbidden_by_default")", R"("plaintext_transport":"allowed")"},
    {R"("send_plaintext_to_platform":false)", R"("send_plaintext_to_platform":true)"},
    {R"("protect_locally":true)", R"("protect_locally":false)"},
    {R"("raw_key_delivery_forbidden":true)", R"("raw_key_delivery_forbidden":false)"},
    {R"("mode":"local_provided")", R"("mode":"kem_encapsulated_cek")"},
    {R"("accepted":true)", R"("accepted":false)"},
    {R"("enforcement_model":"embedded_local_library")", R"("enforcement_model":"remote")"},
    {R"("artifact_profile":"envelope")", R"("artifact_profile":"tdf")"},
};

// Sets at most one changed answer; true when one was set.
bool vary_answers(FakePlatform& platform, Input& input) {
  // Both the recorded state and the response overrides are cleared first, so nothing from an
  // earlier run carries over.
  platform.clear();
  platform.clear_responses();
  // Both bytes are consumed even when no change is made. Later bytes then keep the same positions
  // whatever the choice was.
  const std::uint8_t choice = input.byte();
  const std::uint8_t route = input.byte();
  if (choice < 128) return false;
  const std::string_view path = kRoutes[route % std::size(kRoutes)];
  // Only choices of 128 or more get here. For example, 130 % 11 = 9 gives an HTTP 500 with an
  // empty object, 131 % 11 = 10 gives a truncated body, and 200 % 11 = 2 flips
  // send_plaintext_to_platform to true.
  const std::size_t variant = choice % (std::size(kRefusals) + 2);
  if (variant == std::size(kRefusals)) {
    platform.set_response(path, Response::json("{}", 500));
  } else if (variant == std::size(kRefusals) + 1) {
    platform.set_response(path, Response::json(R"({"service":)"));
  } else {
    std::string body = defaults::body(path);
    const auto [from, to] = kRefusals[variant];
    const auto at = body.find(from);
    // If the route's default body lacks the text, nothing is changed and false is returned. That
    // run then counts as non-refusing and its calls must succeed.
    if (at == std::string::npos) return false;
    body.replace(at, from.size(), to);
    platform.set_response(path, Response::json(body));
  }
  return true;
}

// A managed key is handed out only by reference: the key-access plans of the
// protect and the access say so.
void plan_managed_key(FakePlatform& platform, std::string_view profile) {
  // The first key_access_plan call, the wrap during the protect, and the second, the unwrap during
  // the access, each get the default plan with the mode rewritten.
  std::size_t call = 1;
  for (const std::string_view operation : {"wrap", "unwrap"}) {
    std::string body = defaults::key_access_plan_for(operation, profile);
    const std::string_view from = R"("mode":"local_provided")";
    body.replace(body.find(from), from.size(), R"("mode":"wrapped_key_reference")");
    platform.set_response_for_call(routes::key_access_plan, call++, Response::json(body));
  }
}

void protect_and_open(mervok_sdk_client* client, Input& input, bool tdf, bool refusing) {
  // The bytes are read in this order: managed flag, change mask, two position bytes, then the rest
  // as plaintext.
  const bool managed = (input.byte() & 1) != 0;
  if (managed) plan_managed_key(*setting().platform, tdf ? "tdf" : "envelope");
  const std::uint8_t change = input.byte();
  const std::size_t position = input.byte() | (static_cast<std::size_t>(input.byte()) << 8);
  const std::string plaintext(input.rest());
  const std::string key_source = managed
                                     ? R"({"kind":"managed_reference","key_reference":"k1","provider_name":"vault"})"
                                     : mervok::test::inline_key(kKeyB64);
  const std::string protect = mervok::test::protect_json(key_source, base64(plaintext), kRequest);
  const auto sealed = call(tdf ? mervok_sdk_protect_bytes_with_tdf(client, protect.c_str())
                               : mervok_sdk_protect_bytes_with_envelope(client, protect.c_str()));
  // A protect may fail only when vary_answers changed an answer.
  require(sealed.has_value() || refusing);
  if (!sealed) return;
  std::string artifact = unbase64(member(*sealed, "artifact_bytes_b64"));
  // A zero mask or an empty artifact leaves the artifact untouched. Otherwise one byte is XORed at
  // position modulo the size, so position 300 in a 100-byte artifact hits byte 0.
  const bool changed = change != 0 && !artifact.empty();
  if (changed) artifact[position % artifact.size()] ^= static_cast<char>(change);
  const std::string access =
      R"({"key_source":)" + key_source + R"(,"artifact_bytes_b64":")" + base64(artifact) + "\"}";
  const auto opened = call(tdf ? mervok_sdk_access_bytes_with_tdf(client, access.c_str())
                               : mervok_sdk_access_bytes_with_envelope(client, access.c_str()));
  // A successful access must return exactly the plaintext, even from a changed artifact. An
  // unchanged artifact under default answers must open.
  if (opened) require(unbase64(member(*opened, "plaintext_b64")) == plaintext);
  if (!changed && !refusing) require(opened.has_value());
}

void sign_and_verify(mervok_sdk_client* client, Input& input, bool refusing) {
  // The byte layout matches protect_and_open without the managed flag.
  const std::uint8_t change = input.byte();
  const std::size_t position = input.byte() | (static_cast<std::size_t>(input.byte()) << 8);
  const std::string content(input.rest());
  const std::string sign = R"({"signing_key_b64":")" + std::string(kKeyB64) + R"(","content_b64":")" +
                           base64(content) + "\"," + std::string(kRequest) + "}";
  const auto signed_result = call(mervok_sdk_sign_bytes_with_detached_signature(client, sign.c_str()));
  require(signed_result.has_value() || refusing);
  if (!signed_result) return;
  std::string artifact = unbase64(member(*signed_result, "artifact_bytes_b64"));
  // The signed artifact is itself a JSON document, and the public key it names is the one used to
  // verify it.
  const std::string public_key_b64 = member(artifact, "signer_public_key_b64");
  std::string checked = content;
  const bool changed = change != 0;
  // An odd mask changes a signature byte. An even nonzero mask changes a content byte, and empty
  // content first gets a zero byte so there is one to flip.
  if (changed && (change & 1) != 0) {
    // A bit of the signature itself, written back in its canonical form.
    const std::string signature_b64 = member(artifact, "signature_b64");
    std::string signature = unbase64(signature_b64);
    signature[position % signature.size()] ^= static_cast<char>(change);
    artifact.replace(artifact.find(signature_b64), signature_b64.size(), base64(signature));
  } else if (changed) {
    if (checked.empty()) checked.push_back('\0');
    checked[position % checked.size()] ^= static_cast<char>(change);
  }
  const std::string verify = R"({"verifying_key_b64":")" + public_key_b64 + R"(","content_b64":")" + base64(checked) +
                             R"(","artifact_bytes_b64":")" + base64(artifact) + "\"}";
  const auto verified = call(mervok_sdk_verify_bytes_with_detached_signature(client, verify.c_str()));
  // Any change must make verification fail, whatever the answers. An unchanged pair under default
  // answers must verify.
  if (changed) require(!verified.has_value());
  if (!changed && !refusing) require(verified.has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input input(data, size);
  Setting& s = setting();
  // The workflow byte comes first and vary_answers takes the next two; the chosen workflow reads
  // the rest.
  const std::uint8_t workflow = input.byte();
  const bool refusing = vary_answers(*s.platform, input);
  // A remainder of 0 runs the envelope workflow, 1 runs TDF, and 2 runs the detached signature.
  switch (workflow % 3) {
    case 0:
      protect_and_open(s.client, input, false, refusing);
      break;
    case 1:
      protect_and_open(s.client, input, true, refusing);
      break;
    default:
      sign_and_verify(s.client, input, refusing);
      break;
  }
  return 0;
}
