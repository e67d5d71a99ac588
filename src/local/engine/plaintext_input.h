#pragma once
// The bytes a new artifact seals. A protect's plaintext is decoded from the
// host's base64 straight into the storage that becomes its result document,
// into the room the artifact's own base64 takes last: the artifact is sealed
// before that room is written, so the plaintext needs no storage of its own.
// Other plaintext (a rewrap's) is held apart.

#include <cstddef>
#include <string_view>

#include "support/base64.h"
#include "support/byte_buffer.h"
#include "support/expected.h"
#include "support/staged_bytes.h"

namespace mervok::local {

class PlaintextInput {
 public:
  // Bytes held apart, which stay where they are.
  PlaintextInput(std::string_view bytes) : apart_(bytes) {}  // NOLINT: implicit by design

  // Decodes the whole text (so a bad text fails here, with the decoder's
  // text) into new storage, past the room the artifact is expected to take.
  static expected<PlaintextInput, support::Base64Error> decode_staged(std::string_view text);

  std::size_t size() const noexcept { return staged() ? staged_.size() : apart_.size(); }
  // The bytes, valid until the storage they stand in grows or is written over.
  std::string_view bytes() { return staged() ? staged_.bytes() : apart_; }
  // Staged bytes' storage becomes `document` (empty, the bytes in its spare
  // room); the document is then written from its start.
  void move_storage_into(support::ByteBuffer& document) noexcept { staged_.move_storage_into(document); }
  // The bytes, clear of the document's first `end` bytes: decoded again past
  // them wherever the document moved or reaches them. Call it once the
  // document's room is reserved, as reserving may move the storage.
  std::string_view bytes_past(std::size_t end) { return staged() ? staged_.bytes_clear_of(end) : apart_; }
  // Wipes what of the staged bytes lies at or past `covered`: the document is
  // written over the rest.
  void wipe_from(std::size_t covered) noexcept { staged_.wipe_from(covered); }

 private:
  PlaintextInput() = default;
  bool staged() const noexcept { return staged_.size() != 0; }

  std::string_view apart_;
  support::StagedBytes staged_;
};

}  // namespace mervok::local
