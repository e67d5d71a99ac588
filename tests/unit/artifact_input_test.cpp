#include "local/engine/artifact_input.h"

#include <gtest/gtest.h>

#include <string>

#include "support/base64.h"

namespace mervok::local {
namespace {

// The part arrives whole at the document's end however much of the document
// was written before it, and whether or not the document moved since.
TEST(ArtifactInput, PartArrivesWholeWhereverTheDocumentStands) {
  const std::string artifact = R"({"lead":")" + std::string(100, 'l') + R"(","ciphertext_b64":")" +
                               std::string(3000, 'c') + std::string(3000, 'd') + R"("})";
  const std::string artifact_b64 = support::base64_encode(artifact);  // read again where the bytes are lost
  const std::size_t part_at = artifact.find("cccc");
  const struct {
    const char* name;
    std::size_t written;  // document bytes before the part
    std::size_t grown;    // room asked for before the part is moved
  } cases[] = {
      {"short document", 10, 0},
      {"document written over the decoded bytes", 40 * 1024, 0},
      {"document that grew and moved", 10, 8 << 20},
  };
  for (const auto& c : cases) {
    auto input = ArtifactInput::decode_staged(artifact_b64);
    ASSERT_TRUE(input.has_value());
    ASSERT_EQ(input->bytes(), artifact);
    support::ByteBuffer document;
    input->move_storage_into(document);
    const std::string_view part = input->bytes().substr(part_at, 6000);
    document.append(std::string(c.written, 'w'));
    if (c.grown != 0) document.reserve(c.grown);
    input->move_part_to_end(part, 1024);
    EXPECT_EQ(document.view(), std::string(c.written, 'w') + std::string(3000, 'c') + std::string(3000, 'd')) << c.name;
  }
}

}  // namespace
}  // namespace mervok::local
