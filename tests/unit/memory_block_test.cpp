#include "support/memory_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "ffi/c_string.h"
#include "support/byte_buffer.h"

namespace mervok::support {
namespace {

constexpr std::size_t kThreshold = kMappedBlockThreshold;

// Whether this kernel lets a mapping ask for transparent huge pages.
bool huge_pages_on_request() {
  std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string line;
  return std::getline(setting, line) && line.find("[never]") == std::string::npos;
}

std::size_t mapping_count() {
  std::ifstream maps("/proc/self/maps");
  std::size_t lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}

TEST(MemoryBlock, BlocksFromTheThresholdOnAreMappingsOfTheirOwn) {
  for (const std::size_t n :
       {std::size_t{0}, std::size_t{1}, kThreshold - 1, kThreshold, kThreshold + 1, std::size_t{64} << 20}) {
    char* block = allocate_block(n);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(block_capacity(block), n);
    if (huge_pages_on_request()) {
      EXPECT_EQ(block_is_mapped(block), n >= kThreshold) << n;
    }
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u) << n;
    std::memset(block, 'x', block_capacity(block));  // all of it is the caller's
    release_block(block, n % 2 == 1);
  }
  release_block(nullptr);
}

TEST(MemoryBlock, GrowingKeepsTheBytesAcrossEveryKindOfBlock) {
  for (const bool secret : {false, true}) {
    ByteBuffer buffer;
    if (secret) buffer.hold_secrets();
    std::string expected;
    // C allocator, then past the threshold, then a larger mapping.
    for (const std::size_t size : {std::size_t{100}, kThreshold - 1, kThreshold + 1, 3 * kThreshold}) {
      const std::string more(size - expected.size(), static_cast<char>('a' + expected.size() % 26));
      buffer.append(more);
      expected += more;
      ASSERT_EQ(buffer.view(), expected) << size;
    }
  }
}

TEST(MemoryBlock, HostTextsAroundTheThresholdAreReleasedWhole) {
  const std::size_t before = mapping_count();
  for (int round = 0; round < 3; ++round) {
    // The text and its terminating NUL take one byte less than, as much as,
    // and one byte more than the threshold.
    for (const std::size_t length : {kThreshold - 2, kThreshold - 1, kThreshold}) {
      const std::string text(length, 't');
      char* c = ffi::str_to_c_string(text);
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(std::strlen(c), length);
      release_block(c);

      ByteBuffer document;
      document.append(text);
      char* handed = ffi::json_into_c_string(std::move(document));
      EXPECT_EQ(std::strlen(handed), length);
      release_block(handed);
    }
  }
  EXPECT_EQ(mapping_count(), before);
}

}  // namespace
}  // namespace mervok::support
