#include "local/engine/artifact_input.h"

#include <cstring>
#include <utility>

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
  // The document: the artifact written again, the answers, then the
  // plaintext's base64 with the room its opening takes.
  auto staged = support::StagedBytes::decode(
      text, kLeadRoom, kLeadRoom + max + kAnswersRoom + decrypted_base64_room(max) + kDocumentTailRoom, false);
  if (!staged) return unexpected(std::move(staged).error());
  ArtifactInput input;
  input.staged_ = std::move(*staged);
  return input;
}

void ArtifactInput::move_part_to_end(std::string_view part, std::size_t room) {
  const std::size_t offset = staged_.offset_of(part);
  support::ByteBuffer& out = staged_.storage();
  const std::size_t end = out.size();
  out.reserve(end + room);
  // The part lies at or past the end, and may overlap where it goes.
  const std::string_view rest = staged_.bytes_clear_of(end, offset);
  std::memmove(out.data() + end, rest.data(), part.size());
  out.commit(part.size());
}

}  // namespace mervok::local
