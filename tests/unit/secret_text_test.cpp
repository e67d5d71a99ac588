/*
 * Tests that secret text leaves no copy of its bytes behind. CleansingAllocator must zero every
 * block before returning it to its upstream, and SecretString must clear its inline buffer when
 * moved from or destroyed. A checking upstream records every returned block in a global log, which
 * each test resets first. The JSON codec is also checked on SecretString and SecretTextMap.
 */
#include "support/secret_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/model/record_mapping.h"

namespace mervok::support {
namespace {

// An upstream that checks, as each block comes back, that it holds no byte
// other than zero.
struct BlockLog {
  int returned = 0;
  // Counts the returned blocks that still held at least one nonzero byte.
  int returned_dirty = 0;
};
BlockLog block_log;

template <class T>
struct CheckingUpstream {
  using value_type = T;
  CheckingUpstream() = default;
  template <class U>
  CheckingUpstream(const CheckingUpstream<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  // Scans all n*sizeof(T) bytes before freeing, so it sees exactly what the cleansing allocator
  // left in the block.
  void deallocate(T* block, std::size_t n) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(block);
    ++block_log.returned;
    if (std::any_of(bytes, bytes + n * sizeof(T), [](unsigned char b) { return b != 0; })) ++block_log.returned_dirty;
    std::allocator<T>().deallocate(block, n);
  }
  template <class U>
  bool operator==(const CheckingUpstream<U>&) const noexcept {
    return true;
  }
};

TEST(SecretText, EveryBlockIsWipedBeforeItIsReturnedIncludingOutgrownOnes) {
  // Reset first so only the blocks of this test are counted.
  block_log = {};
  {
    std::basic_string<char, std::char_traits<char>, CleansingAllocator<char, CheckingUpstream<char>>> text;
    for (int i = 0; i < 200; ++i) text.push_back('k');  // outgrows several blocks
    text.assign(1000, 'q');
  }
  // The pushes and the final assign must free several heap blocks, and no dirty block means each
  // one was wiped, outgrown buffers included.
  EXPECT_GE(block_log.returned, 3);
  EXPECT_EQ(block_log.returned_dirty, 0);
}

// Short text lives inside the object, where no allocator sees it.
bool holds_marker(std::string_view storage) { return storage.find("QQQQ") != std::string_view::npos; }
const std::string kShort(15, 'Q');

TEST(SecretText, MovedFromTextKeepsNoByteOfItsShortText) {
  SecretString source(kShort);
  const SecretString moved(std::move(source));
  EXPECT_EQ(std::string_view(moved), kShort);
  // capacity()+1 spans the whole inline buffer with its terminator slot, which is where a move
  // could leave bytes behind.
  EXPECT_FALSE(holds_marker({source.data(), source.capacity() + 1}));

  SecretString assigned_from(kShort);
  SecretString target("other");
  target = std::move(assigned_from);
  EXPECT_EQ(std::string_view(target), kShort);
  EXPECT_FALSE(holds_marker({assigned_from.data(), assigned_from.capacity() + 1}));
}

TEST(SecretText, ReleasedTextLeavesNoByteInTheObjectEvenAfterOutgrowingIt) {
  // The raw storage starts zeroed, so the object's own bytes can be read after its destructor
  // runs; both passes reuse it.
  alignas(SecretString) unsigned char storage[sizeof(SecretString)] = {};
  const std::string_view bytes(reinterpret_cast<const char*>(storage), sizeof storage);
  for (const bool outgrow : {false, true}) {
    auto* text = new (storage) SecretString(kShort);
    if (outgrow) text->append(100, 'z');
    // In the short pass the marker must really sit inside the object, or the check after
    // destruction would prove nothing.
    ASSERT_TRUE(outgrow || holds_marker(bytes));
    text->~SecretString();
    EXPECT_FALSE(holds_marker(bytes)) << "outgrown: " << outgrow;
  }
}

TEST(SecretText, JsonCodecReadsEscapedTextAndWritesItBack) {
  const auto read = platform::read_json_text<SecretString>(R"("ab\/c\u0064")");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "ab/cd");
  EXPECT_EQ(platform::write_json(*read).view(), R"("ab/cd")");

  // With a duplicate key the last value wins.
  const auto map = platform::read_json_text<platform::SecretTextMap>(R"({"k":"v","k":"w"})");
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->at("k"), "w");
}

}  // namespace
}  // namespace mervok::support
