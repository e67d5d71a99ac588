#pragma once
// Bytes decoded from the host's base64 into a buffer's spare room, past its
// size(), so that they need no storage of their own. They are not the
// buffer's contents: growing keeps only the contents, and writing the
// contents may reach them. So they are read only through this type, which
// knows where they stand and decodes them again from the host's text (still
// there for the whole call) wherever the storage moved or was written over.

#include <cstddef>
#include <string_view>

#include "support/base64.h"
#include "support/byte_buffer.h"
#include "support/expected.h"

namespace mervok::support {

class StagedBytes {
 public:
  StagedBytes() = default;  // nothing staged

  // Decodes the whole text (so a bad text fails here, with the decoder's
  // text) into new storage of at least `capacity` bytes, `at` bytes in; with
  // `secret`, the storage is wiped whenever it is given back.
  static expected<StagedBytes, Base64Error> decode(std::string_view text, std::size_t at, std::size_t capacity,
                                                   bool secret);

  std::size_t size() const noexcept { return size_; }
  // The storage that holds the bytes: their own until moved into a document.
  ByteBuffer& storage() noexcept { return home_ != nullptr ? *home_ : own_; }
  // The storage becomes `document` (empty, the bytes in its spare room); the
  // document is then written from its start.
  void move_storage_into(ByteBuffer& document) noexcept;

  // The bytes from `from` on, standing clear of the storage's contents and of
  // its first `end` bytes (end is at least size()): where they are if they
  // are still intact there, else decoded again at `end`, with room reserved
  // for them. Valid until the storage grows or is written past `end`.
  std::string_view bytes_clear_of(std::size_t end, std::size_t from = 0);
  // All the bytes, clear of the storage's contents.
  std::string_view bytes() { return bytes_clear_of(storage().size()); }
  // Where `part`, a piece of the bytes as last handed out, begins in them: it
  // is asked before they are asked for again.
  std::size_t offset_of(std::string_view part) const noexcept;
  // Wipes what of the bytes, where they stand, lies at or past `covered` and
  // past the contents: the document is written over the rest.
  void wipe_from(std::size_t covered) noexcept;

 private:
  // Whether `out` is still the block they were decoded into: every growth
  // takes a larger one, so its capacity tells even where the address repeats.
  bool in_their_block(const ByteBuffer& out) const noexcept;

  std::string_view text_;  // the host's base64
  ByteBuffer own_;
  ByteBuffer* home_ = nullptr;
  std::size_t at_ = 0;
  std::size_t size_ = 0;
  // The block the bytes were decoded into, and its capacity then.
  const char* block_ = nullptr;
  std::size_t capacity_ = 0;
};

}  // namespace mervok::support
