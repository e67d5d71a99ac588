#include "support/staged_bytes.h"

#include <gtest/gtest.h>

#include <string>

#include "support/base64.h"

namespace mervok::support {
namespace {

// However the storage was grown or written before they are asked for, the
// staged bytes come back whole and clear of the contents and of `end`.
TEST(StagedBytes, ComeBackWholeWhereverTheStorageStands) {
  std::string bytes;
  for (int i = 0; i < 5000; ++i) bytes.push_back(static_cast<char>(i * 7));
  const std::string text = base64_encode(bytes);
  const struct {
    const char* name;
    bool secret;
    std::size_t written;  // contents before the bytes are asked for
    std::size_t grown;    // capacity asked for before they are asked for
    std::size_t end;      // how far they must stand clear of
  } cases[] = {
      {"untouched", true, 0, 0, 0},
      {"contents short of them", true, 1000, 0, 1500},
      {"end past where they stand", true, 1000, 0, 9000},
      {"contents written over them", false, 9000, 0, 9000},
      {"secret storage grown", true, 10, 1 << 20, 10},
      {"plain storage grown in place or moved", false, 10, 64 * 1024, 10},
      {"grown past the mapped block size", true, 10, 6 << 20, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto staged = StagedBytes::decode(text, 8192, 8192 + 8192, c.secret);
    ASSERT_TRUE(staged.has_value());
    ASSERT_EQ(staged->bytes(), bytes);
    ByteBuffer document;
    staged->move_storage_into(document);
    document.append(std::string(c.written, 'w'));
    if (c.grown != 0) document.reserve(c.grown);
    const std::string_view back = staged->bytes_clear_of(c.end);
    EXPECT_EQ(back, bytes);
    EXPECT_GE(back.data(), document.data() + std::max(c.end, document.size()));
    EXPECT_LE(back.data() + back.size(), document.data() + document.capacity());
    EXPECT_EQ(document.view(), std::string(c.written, 'w'));
  }
}

// A piece asked for from its offset is whole even where the bytes before it
// were written over; only the piece has to stand clear.
TEST(StagedBytes, PieceStandsClearWhileBytesBeforeItAreWrittenOver) {
  const std::string bytes = std::string(3000, 'a') + std::string(3000, 'b');
  const std::string text = base64_encode(bytes);  // read again once the bytes are lost
  auto staged = StagedBytes::decode(text, 100, 100 + 8192, false);
  ASSERT_TRUE(staged.has_value());
  ByteBuffer document;
  staged->move_storage_into(document);
  const std::size_t offset = staged->offset_of(staged->bytes().substr(3000, 3000));
  EXPECT_EQ(offset, 3000u);
  const char* before = staged->bytes().data();
  document.append(std::string(2000, 'w'));  // over the a's only
  const std::string_view piece = staged->bytes_clear_of(document.size(), offset);
  EXPECT_EQ(piece, std::string(3000, 'b'));
  EXPECT_EQ(piece.data(), before + offset);  // still where it was: nothing decoded again
  document.append(std::string(2000, 'w'));   // now over the b's too
  EXPECT_EQ(staged->bytes_clear_of(document.size(), offset), std::string(3000, 'b'));
}

// Wiping reaches only the staged bytes still standing past `covered`, never
// the contents, and nothing once the storage has moved on.
TEST(StagedBytes, WipeTakesOnlyStagedBytesPastCovered) {
  const std::string text = base64_encode(std::string(4000, 'p'));
  auto staged = StagedBytes::decode(text, 1000, 8192, true);
  ASSERT_TRUE(staged.has_value());
  ByteBuffer document;
  staged->move_storage_into(document);
  document.append(std::string(1500, 'w'));  // over the first 500 bytes
  staged->wipe_from(3000);
  const std::string_view storage(document.data(), 5000);
  EXPECT_EQ(storage.substr(0, 1500), std::string(1500, 'w'));
  EXPECT_EQ(storage.substr(1500, 1500), std::string(1500, 'p'));
  EXPECT_EQ(storage.substr(3000, 2000), std::string(2000, '\0'));
}

}  // namespace
}  // namespace mervok::support
