#pragma once
// The artifact an access opens. Its bytes are decoded from the host's base64
// straight into the storage that becomes the access's result document, a
// little past its start: the artifact's record is written again from the
// start, its ciphertext moved down from where it was decoded, and the rest of
// the document is written over what remains, so the artifact needs no storage
// of its own.

#include <cstddef>
#include <string_view>

#include "support/base64.h"
#include "support/byte_buffer.h"
#include "support/expected.h"

namespace mervok::local {

class ArtifactInput {
 public:
  // Decodes the whole text (so a bad text fails here, with the decoder's
  // text) into storage with room for the document that opens it.
  static expected<ArtifactInput, support::Base64Error> decode_staged(std::string_view text);

  // The bytes, valid until the document is written.
  std::string_view bytes() const noexcept { return {decoded_, size_}; }
  // The storage becomes `document` (empty, the bytes in its spare room).
  void move_storage_into(support::ByteBuffer& document) noexcept;
  // Moves `part` (a piece of bytes()) to the document's end, which needs
  // `room` more bytes from there: the document's first bytes may already
  // stand over it, or growing may have left it behind, so it is decoded
  // again clear of the end where it has to.
  void move_part_to_end(std::string_view part, std::size_t room);

 private:
  ArtifactInput() = default;
  support::ByteBuffer& storage() noexcept { return home_ != nullptr ? *home_ : storage_; }
  const support::ByteBuffer& storage() const noexcept { return home_ != nullptr ? *home_ : storage_; }

  std::string_view text_;  // the host's base64
  support::ByteBuffer storage_;
  support::ByteBuffer* home_ = nullptr;
  std::size_t at_ = 0;
  std::size_t size_ = 0;
  const char* decoded_ = nullptr;  // storage().data() + at_ while the storage keeps its capacity
  std::size_t capacity_ = 0;
};

}  // namespace mervok::local
