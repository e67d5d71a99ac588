#include "local/engine/plaintext_input.h"

#include <utility>

#include "local/engine/aes_gcm.h"

namespace mervok::local {

namespace {

// Room expected for the document's members before the artifact's ciphertext,
// and after the artifact's base64.
constexpr std::size_t kLeadRoom = 16 * 1024;
constexpr std::size_t kTailRoom = 16 * 1024;

}  // namespace

expected<PlaintextInput, support::Base64Error> PlaintextInput::decode_staged(std::string_view text) {
  if (text.empty()) return PlaintextInput(std::string_view());
  const std::size_t max = support::base64_decoded_max_length(text.size());
  // The expected document: its lead, the ciphertext's base64, then the
  // base64 of the artifact (at most the two), where the plaintext ends.
  const std::size_t through_ciphertext = kLeadRoom + support::base64_encoded_length(max + kGcmTagSize) + 2;
  const std::size_t end = through_ciphertext + support::base64_encoded_length(through_ciphertext);
  auto staged = support::StagedBytes::decode(text, end - max, end + kTailRoom, true);
  if (!staged) return unexpected(std::move(staged).error());
  PlaintextInput input;
  input.staged_ = std::move(*staged);
  return input;
}

}  // namespace mervok::local
