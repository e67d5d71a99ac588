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
#include "support/staged_bytes.h"

namespace mervok::local {

class ArtifactInput {
 public:
  // Decodes the whole text (so a bad text fails here, with the decoder's
  // text) into storage with room for the document that opens it.
  static expected<ArtifactInput, support::Base64Error> decode_staged(std::string_view text);

  // The bytes, valid until the document is written.
  std::string_view bytes() { return staged_.bytes(); }
  // The storage becomes `document` (empty, the bytes in its spare room).
  void move_storage_into(support::ByteBuffer& document) noexcept { staged_.move_storage_into(document); }
  // Moves `part` (a piece of bytes()) to the document's end, which needs
  // `room` more bytes from there.
  void move_part_to_end(std::string_view part, std::size_t room);

 private:
  ArtifactInput() = default;

  support::StagedBytes staged_;
};

}  // namespace mervok::local
