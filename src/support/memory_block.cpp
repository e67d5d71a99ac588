#include "support/memory_block.h"

#include <sanitizer/asan_interface.h>  // its poisoning does nothing outside AddressSanitizer builds
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/secret.h"

namespace mervok::support {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// In front of every block's bytes; 16 bytes, so the bytes keep the C
// allocator's alignment.
struct Header {
  std::size_t mapping;   // length of the block's own mapping, or 0 on the C allocator
  std::size_t capacity;  // usable bytes after the header
};
static_assert(sizeof(Header) == 16);

Header* header_of(const char* block) noexcept {
  return reinterpret_cast<Header*>(const_cast<char*>(block) - sizeof(Header));
}
char* bytes_of(Header* header) noexcept { return reinterpret_cast<char*>(header) + sizeof(Header); }

enum class Outcome { Done, OutOfMemory, Unavailable };

// A 2 MiB-aligned mapping advised for huge pages: the slack that aligning
// takes is returned at once.
Outcome map_block(std::size_t n, char*& block) noexcept {
  // Under AddressSanitizer at least one poisoned byte follows the block, even
  // where the block and its header fill whole huge pages.
  constexpr std::size_t kOverhead = sizeof(Header) + (kAddressSanitizer ? 1 : 0);
  if (n > SIZE_MAX - kOverhead - 2 * kHugePage) return Outcome::OutOfMemory;
  const std::size_t length = (n + kOverhead + kHugePage - 1) / kHugePage * kHugePage;
  void* mapped = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return errno == ENOMEM ? Outcome::OutOfMemory : Outcome::Unavailable;
  auto* base = static_cast<char*>(mapped);
  const std::size_t lead = (kHugePage - reinterpret_cast<std::uintptr_t>(base) % kHugePage) % kHugePage;
  if (lead != 0) munmap(base, lead);
  munmap(base + lead + length, kHugePage - lead);
  char* start = base + lead;
  if (madvise(start, length, MADV_HUGEPAGE) != 0) {
    munmap(start, length);
    return Outcome::Unavailable;
  }
  auto* header = reinterpret_cast<Header*>(start);
  header->mapping = length;
  // AddressSanitizer watches only what the heap hands out: under it the block
  // holds exactly n bytes and the rest of the mapping is poisoned, so that an
  // overflow is reported as it would be on the heap.
  header->capacity = kAddressSanitizer ? n : length - sizeof(Header);
  ASAN_POISON_MEMORY_REGION(bytes_of(header) + header->capacity, length - sizeof(Header) - header->capacity);
  block = bytes_of(header);
  return Outcome::Done;
}

char* heap_block(std::size_t n) noexcept {
  if (n > SIZE_MAX - sizeof(Header)) return nullptr;
  auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + n));
  if (header == nullptr) return nullptr;
  header->mapping = 0;
  header->capacity = n;
  return bytes_of(header);
}

}  // namespace

char* try_allocate_block(std::size_t n) noexcept {
  if (n >= kMappedBlockThreshold) {
    char* block = nullptr;
    switch (map_block(n, block)) {
      case Outcome::Done:
        return block;
      case Outcome::OutOfMemory:
        return nullptr;
      case Outcome::Unavailable:
        break;
    }
  }
  return heap_block(n);
}

char* allocate_block(std::size_t n) {
  char* block = try_allocate_block(n);
  if (block == nullptr) throw std::bad_alloc();  // the export frame turns it into a failed call
  return block;
}

std::size_t block_capacity(const char* block) noexcept { return block == nullptr ? 0 : header_of(block)->capacity; }

bool block_is_mapped(const char* block) noexcept { return block != nullptr && header_of(block)->mapping != 0; }

char* grow_block(char* block, std::size_t keep, std::size_t n, bool wipe) {
  if (block == nullptr) return allocate_block(n);
  Header* header = header_of(block);
  // Small blocks that hold nothing secret grow in place where the C allocator can.
  if (!wipe && header->mapping == 0 && n < kMappedBlockThreshold) {
    if (n > SIZE_MAX - sizeof(Header)) throw std::bad_alloc();
    auto* grown = static_cast<Header*>(std::realloc(header, sizeof(Header) + n));
    if (grown == nullptr) throw std::bad_alloc();
    grown->capacity = n;
    return bytes_of(grown);
  }
  char* grown = allocate_block(n);
  if (keep != 0) std::memcpy(grown, block, keep);
  release_block(block, wipe);
  return grown;
}

void release_block(char* block, bool wipe) noexcept {
  if (block == nullptr) return;
  Header* header = header_of(block);
  if (wipe) wipe_bytes(block, header->capacity);
  if (header->mapping != 0) {
    ASAN_UNPOISON_MEMORY_REGION(header, header->mapping);  // else the next mapping here would inherit the poison
    munmap(header, header->mapping);
  } else {
    std::free(header);
  }
}

}  // namespace mervok::support
