/*
 * Keeps base64-decoded bytes in a buffer's spare room and hands them out only where they still
 * stand. decode fills new storage at offset at; after move_storage_into, storage() returns the
 * document. bytes_clear_of decodes text_ again at end when the block changed or the contents reach
 * the wanted bytes; block_ and capacity_ record where the last decode went.
 */
#include "support/staged_bytes.h"

#include <algorithm>
#include <cstdlib>

#include "support/secret.h"

namespace mervok::support {

expected<StagedBytes, Base64Error> StagedBytes::decode(std::string_view text, std::size_t at, std::size_t capacity,
                                                       bool secret) {
  StagedBytes staged;
  staged.text_ = text;
  staged.at_ = at;
  if (secret) staged.own_.hold_secrets();
  // Room for at plus the longest decoding of text, so the decode at that offset always fits.
  staged.own_.reserve(std::max(capacity, at + base64_decoded_max_length(text.size())));
  auto decoded = base64_decode_into(text, staged.own_.data() + at);
  if (!decoded) return unexpected(std::move(decoded).error());
  staged.size_ = *decoded;
  staged.block_ = staged.own_.data();
  staged.capacity_ = staged.own_.capacity();
  return staged;
}

void StagedBytes::move_storage_into(ByteBuffer& document) noexcept {
  document = std::move(own_);
  home_ = &document;
}

bool StagedBytes::in_their_block(const ByteBuffer& out) const noexcept {
  return out.data() == block_ && out.capacity() == capacity_;
}

std::string_view StagedBytes::bytes_clear_of(std::size_t end, std::size_t from) {
  if (size_ == 0) return {};
  ByteBuffer& out = storage();
  // Decodes again when the block was replaced or the contents or the caller's end reach the first
  // wanted byte; e.g. at_ 10, from 4, contents of 20 bytes: 14 < 20, so the bytes are placed
  // afresh at end.
  if (!in_their_block(out) || at_ + from < std::max(end, out.size())) {
    if (end < out.size()) std::abort();  // the caller's end lies inside the contents
    out.reserve(end + base64_decoded_max_length(text_.size()));
    auto decoded = base64_decode_into(text_, out.data() + end);
    if (!decoded || *decoded != size_) std::abort();  // the same text was decoded once already
    at_ = end;
    block_ = out.data();
    capacity_ = out.capacity();
  }
  return {block_ + at_ + from, size_ - from};
}

std::size_t StagedBytes::offset_of(std::string_view part) const noexcept {
  const char* const bytes = block_ + at_;
  const auto offset = static_cast<std::size_t>(part.data() - bytes);
  if (part.data() < bytes || offset > size_ || part.size() > size_ - offset) std::abort();  // not a piece of them
  return offset;
}

void StagedBytes::wipe_from(std::size_t covered) noexcept {
  ByteBuffer& out = storage();
  if (size_ == 0 || !in_their_block(out)) return;  // they no longer stand there
  const std::size_t from = std::max({covered, at_, out.size()});
  // E.g. at_ 100, size_ 50, covered 120, contents of 110 bytes: the 30 bytes from 120 to 150 are
  // wiped.
  if (from < at_ + size_) wipe_bytes(out.data() + from, at_ + size_ - from);
}

}  // namespace mervok::support
