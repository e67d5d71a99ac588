#pragma once
// Storage of the library's byte buffers and of every text it hands to the
// host. Each block carries a header in front of its bytes that says how it was
// allocated, so that one release call frees any of them. Blocks of a few MiB
// and more are mappings of the library's own, 2 MiB-aligned and advised for
// transparent huge pages before their first touch: fresh memory then costs
// the same on every machine, and the advice never reaches a heap the host
// shares. Where the kernel offers no huge pages, or the advice or an aligned
// mapping fails, a block comes from the C allocator like a small one.

#include <cstddef>

namespace mervok::support {

// Whether the library is built with AddressSanitizer: a mapped block then
// holds exactly what was asked for, and the rest of its mapping is poisoned,
// so that an overflow is reported as it is on the heap.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Usable sizes from which a block is a mapping of its own.
inline constexpr std::size_t kMappedBlockThreshold = std::size_t{4} << 20;

// A block of at least n usable bytes; throws std::bad_alloc when no memory is left.
char* allocate_block(std::size_t n);
// The same, or null when no memory is left.
char* try_allocate_block(std::size_t n) noexcept;
// How many bytes the block holds.
std::size_t block_capacity(const char* block) noexcept;
// A block of at least n usable bytes that starts with the first `keep` bytes
// of `block`, which is released; with `wipe`, its whole capacity is wiped
// first. On failure std::bad_alloc is thrown and `block` is left as it was.
char* grow_block(char* block, std::size_t keep, std::size_t n, bool wipe);
// Releases a block (null is ignored); with `wipe`, its whole capacity is wiped first.
void release_block(char* block, bool wipe = false) noexcept;
// Whether the block is a mapping of its own (for tests and benchmarks).
bool block_is_mapped(const char* block) noexcept;

}  // namespace mervok::support
