#include "local/engine/artifact_input.h"

#include <cstdlib>
#include <cstring>

#include "local/engine/aes_gcm.h"
#include "local/engine/produced_artifact.h"

namespace mervok::local {

namespace {

// Where the bytes are decoded: room for the start of the document before the
// artifact's ciphertext, written longer than it was read.
constexpr std::size_t kLeadRoom = 16 * 1024;
// Room for the platform's answers written between the artifact and the plaintext.
constexpr std::size_t kAnswersRoom = 16 * 1024;

}  // namespace

expected<ArtifactInput, support::Base64Error> ArtifactInput::decode_staged(std::string_view text) {
  const std::size_t max = support::base64_decoded_max_length(text.size());
  ArtifactInput input;
  input.text_ = text;
  input.at_ = kLeadRoom;
  // The document: the artifact written again, the answers, then the
  // plaintext's base64 with the room its opening takes.
  input.storage_.reserve(kLeadRoom + max + kAnswersRoom + decrypted_base64_room(max) + kDocumentTailRoom);
  auto decoded = support::base64_decode_into(text, input.storage_.data() + input.at_);
  if (!decoded) return unexpected(std::move(decoded).error());
  input.size_ = *decoded;
  input.decoded_ = input.storage_.data() + input.at_;
  input.capacity_ = input.storage_.capacity();
  return input;
}

void ArtifactInput::move_storage_into(support::ByteBuffer& document) noexcept {
  document = std::move(storage_);
  home_ = &document;
}

void ArtifactInput::move_part_to_end(std::string_view part, std::size_t room) {
  support::ByteBuffer& out = storage();
  const std::size_t offset = static_cast<std::size_t>(part.data() - decoded_);
  const std::size_t end = out.size();
  out.reserve(end + room);
  // Bytes past the document's end do not move along when it grows, and the
  // document may already stand over them.
  if (out.capacity() != capacity_ || end > at_ + offset) {
    out.reserve(end + support::base64_decoded_max_length(text_.size()));
    auto decoded = support::base64_decode_into(text_, out.data() + end);
    if (!decoded || *decoded != size_) std::abort();  // the same text was decoded once already
    at_ = end;
    decoded_ = out.data() + end;
    capacity_ = out.capacity();
  }
  // The part lies at or past the end, and may overlap where it goes.
  std::memmove(out.data() + end, decoded_ + offset, part.size());
  out.commit(part.size());
}

}  // namespace mervok::local
