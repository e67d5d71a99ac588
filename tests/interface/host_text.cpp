/*
 * Implements the text helpers the interface tests share, leaning on OpenSSL for base64 and SHA-256
 * and on the fakes for JSON editing and default platform answers. `replaced` and `decoded` record
 * a non-fatal test failure on bad input but still return, so the test keeps running and reports
 * later mismatches too. `protect_and_open` chains the others into a round trip: `random_bytes`,
 * `encoded`, a protect, `member` to pull out the artifact, an access with the same key source,
 * then `decoded` to compare. `changed`, `changed_answer` and `wrapped_key_plan` build
 * fake-platform answers by editing a JSON body.
 */
#include "host_text.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "fakes/json_document.h"
#include "fakes/openssl_base64.h"
#include "fakes/platform_defaults.h"

namespace mervok::test {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Only the first match is replaced; when there is none, the test is marked failed and the text
// comes back unchanged.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string encoded(std::string_view bytes) { return openssl_base64(bytes); }

// The generator is seeded with the size, so two calls with 3000 give the same bytes; each byte
// keeps only the low 8 bits of a 64-bit draw.
std::string random_bytes(std::size_t size) {
  std::mt19937_64 random(size);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// On bad input it returns an empty string, so a caller comparing against expected bytes also sees
// a mismatch.
std::string decoded(std::string_view b64) {
  auto bytes = openssl_unbase64(b64);
  if (!bytes) {
    ADD_FAILURE() << "not base64: " << b64;
    return {};
  }
  return std::move(*bytes);
}

std::string protect_and_open(const mervok_sdk_client* client, const std::string& key_source,
                             std::string_view request_member) {
  const std::string plaintext = random_bytes(3000);
  const std::string sealed = take(mervok_sdk_protect_bytes_with_envelope(
      client, protect_json(key_source, encoded(plaintext), request_member).c_str()));
  // `take` turns a null result into "(null)", and the "protect: " or "open: " prefix tells which
  // step failed.
  if (sealed == "(null)") return "protect: " + last_error();
  // The access reuses the same key source, so only a matching key can open the artifact.
  const std::string access =
      R"({"key_source":)" + key_source + R"(,"artifact_bytes_b64":")" + member(sealed, "artifact_bytes_b64") + "\"}";
  const std::string opened = take(mervok_sdk_access_bytes_with_envelope(client, access.c_str()));
  if (opened == "(null)") return "open: " + last_error();
  return decoded(member(opened, "plaintext_b64")) == plaintext ? "ok" : "open: other bytes";
}

// For SHA-256, `length` comes back as 32, giving "sha256:" plus 64 hex characters; each byte is
// written high nibble first, so 0xba becomes "ba".
std::string sha256_digest(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr), 1);
  std::string text = "sha256:";
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(hex[digest[i] >> 4]);
    text.push_back(hex[digest[i] & 0xF]);
  }
  return text;
}

Response changed(std::string_view body, const JsonEdits& edits) { return Response::json(json_changed(body, edits)); }

Response changed_answer(std::string_view route, const JsonEdits& edits) {
  return changed(platform_defaults::body(route), edits);
}

// Starts from the default plan for that operation and profile and changes only the key transport
// mode.
Response wrapped_key_plan(std::string_view operation, std::string_view artifact_profile) {
  return changed(platform_defaults::key_access_plan_for(operation, artifact_profile),
                 {{"execution.key_transport.mode", R"("wrapped_key_reference")"}});
}

std::vector<std::string> targets(const FakePlatform& platform) {
  std::vector<std::string> out;
  for (const auto& request : platform.requests()) out.push_back(request.target);
  return out;
}

const std::vector<std::string>& workflow_targets() {
  // Built once on first use; the order is the order the platform is asked during a workflow.
  static const std::vector<std::string> in_order{
      std::string(routes::bootstrap),         std::string(routes::policy_resolve),
      std::string(routes::protection_plan),   std::string(routes::key_access_plan),
      std::string(routes::artifact_register), std::string(routes::evidence)};
  return in_order;
}

}  // namespace mervok::test
