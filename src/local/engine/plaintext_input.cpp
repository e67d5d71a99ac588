#include "local/engine/plaintext_input.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "local/engine/aes_gcm.h"
#include "support/secret.h"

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
  PlaintextInput input;
  input.text_ = text;
  input.at_ = end - max;
  input.storage_.hold_secrets();
  input.storage_.reserve(end + kTailRoom);
  auto decoded = support::base64_decode_into(text, input.storage_.data() + input.at_);
  if (!decoded) return unexpected(std::move(decoded).error());
  input.size_ = *decoded;
  return input;
}

std::string_view PlaintextInput::bytes() const noexcept {
  if (!staged()) return apart_;
  return {storage().data() + at_, size_};
}

void PlaintextInput::move_storage_into(support::ByteBuffer& document) {
  if (!staged()) return;
  document = std::move(storage_);
  home_ = &document;
}

std::string_view PlaintextInput::bytes_past(std::size_t end) {
  if (staged() && end > at_) {
    support::ByteBuffer& out = storage();
    out.reserve(end + support::base64_decoded_max_length(text_.size()));
    auto decoded = support::base64_decode_into(text_, out.data() + end);
    if (!decoded || *decoded != size_) std::abort();  // the same text was decoded once already
    at_ = end;
  }
  return bytes();
}

void PlaintextInput::wipe_from(std::size_t covered) noexcept {
  if (!staged()) return;
  const std::size_t from = std::max(covered, at_);
  if (from < at_ + size_) support::wipe_bytes(storage().data() + from, at_ + size_ - from);
}

}  // namespace mervok::local
