#include "support/memory_block.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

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

// Whether the page holding the address is mapped at all.
bool page_is_mapped(const void* address) {
  const auto page = reinterpret_cast<std::uintptr_t>(address) & ~std::uintptr_t{4095};
  return msync(reinterpret_cast<void*>(page), 4096, MS_ASYNC) == 0;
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

// Texts whose block is a mapping of its own give it back to the system.
TEST(MemoryBlock, HostTextsAroundTheThresholdAreReleasedWhole) {
  // The text and its terminating NUL take one byte less than, as much as,
  // and one byte more than the threshold.
  for (const std::size_t length : {kThreshold - 2, kThreshold - 1, kThreshold}) {
    const std::string text(length, 't');
    ByteBuffer document(length + 1);  // room for the text and its NUL, as a result document reserves
    document.append(text);
    for (char* c : {ffi::str_to_c_string(text), ffi::json_into_c_string(std::move(document))}) {
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(std::strlen(c), length);
      const bool mapped = block_is_mapped(c);
      if (huge_pages_on_request()) {
        EXPECT_EQ(mapped, length + 1 >= kThreshold) << length;
      }
      release_block(c);
      if (mapped) {
        EXPECT_FALSE(page_is_mapped(c)) << length;
      }
    }
  }
}

// Under AddressSanitizer a block holds exactly what was asked for, and a write
// one byte past it is reported, whether it is a mapping of its own or comes
// from the C allocator.
TEST(MemoryBlockDeathTest, AWriteOnePastABlockIsReportedUnderAddressSanitizer) {
  if (!kAddressSanitizer) GTEST_SKIP() << "only AddressSanitizer sees a write past a block";
  // The last size fills whole huge pages together with the block's header.
  for (const std::size_t n : {kThreshold - 1, kThreshold + (std::size_t{1} << 20), (std::size_t{6} << 20) - 16}) {
    char* block = allocate_block(n);
    ASSERT_NE(block, nullptr);
    if (huge_pages_on_request()) {
      EXPECT_EQ(block_is_mapped(block), n >= kThreshold) << n;
    }
    EXPECT_EQ(block_capacity(block), n);
    volatile char* bytes = block;
    bytes[n - 1] = 'x';  // the last byte is the caller's
    // Memory mapped right after the block, where nothing of its own is: a
    // write past a block without poison behind it then lands unreported
    // instead of faulting.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    void* const next_page =
        reinterpret_cast<void*>((reinterpret_cast<std::uintptr_t>(block) + n + page - 1) & ~(page - 1));
    void* const neighbour =
        mmap(next_page, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    EXPECT_DEATH(bytes[n] = 'x', "AddressSanitizer") << n;
    if (neighbour == next_page) munmap(neighbour, page);
    release_block(block);
  }
}

// The poison past a mapped block goes with it: memory mapped later at the
// same addresses is not reported.
TEST(MemoryBlockDeathTest, AReleasedMappingLeavesNoPoisonBehind) {
  if (!kAddressSanitizer) GTEST_SKIP() << "only AddressSanitizer poisons memory";
  const std::size_t n = kThreshold + (std::size_t{1} << 20);
  char* block = allocate_block(n);
  if (!block_is_mapped(block)) {
    release_block(block);
    GTEST_SKIP() << "this kernel gives no mappings for huge pages";
  }
  // The block's mapping began at the 2 MiB boundary just before it and went on
  // past its last byte: the same addresses are mapped again up to one byte past it.
  void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(block) & ~((std::uintptr_t{2} << 20) - 1));
  const std::size_t length = static_cast<std::size_t>(block - static_cast<char*>(start)) + n + 1;
  release_block(block);
  void* again = mmap(start, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  ASSERT_EQ(again, start);
  EXPECT_EXIT(
      {
        std::memset(again, 'x', length);
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
  munmap(again, length);
}

}  // namespace
}  // namespace mervok::support
