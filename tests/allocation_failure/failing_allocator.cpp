/*
 * Puts the C allocation entry points and mmap behind a per-thread counter, then passes them on to
 * glibc's own functions or the mmap system call. fail_after arms the calling thread and disarm
 * reports whether the chosen allocation was reached. Threads that are not armed allocate as usual.
 */
#include "failing_allocator.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(std::size_t);                 // NOLINT: glibc's own entry points
void* __libc_calloc(std::size_t, std::size_t);    // NOLINT
void* __libc_realloc(void*, std::size_t);         // NOLINT
void* __libc_memalign(std::size_t, std::size_t);  // NOLINT
void* __libc_valloc(std::size_t);                 // NOLINT
void* __libc_pvalloc(std::size_t);                // NOLINT
}

namespace {

// The calling thread's allocations while armed; reading it allocates nothing.
struct Injection {
  long left = -1;       // allocations before the failing one; -1: none fails
  bool sticky = false;  // every allocation after the failing one fails too
  bool fired = false;
};
// constinit gives it constant initialization, so reading it from inside malloc runs no
// initializer.
constinit thread_local Injection injection;

bool allocation_fails() {
  if (injection.left < 0) return false;
  if (injection.left > 0) {
    --injection.left;
    return false;
  }
  injection.fired = true;
  // A single failure disarms, so the call's later allocations succeed; with sticky, left stays 0
  // and each later one fails as well.
  if (!injection.sticky) injection.left = -1;
  errno = ENOMEM;
  return true;
}

}  // namespace

namespace mervok::test {

void fail_after(long allocations, Failing failing) {
  injection = Injection{allocations, failing == Failing::FromThereOn, false};
}

bool disarm() {
  injection.left = -1;
  return injection.fired;
}

}  // namespace mervok::test

// Exported, so that every library of the process allocates through them.
#define MERVOK_REPLACES __attribute__((visibility("default")))
extern "C" {
MERVOK_REPLACES void* malloc(std::size_t n) { return allocation_fails() ? nullptr : __libc_malloc(n); }
MERVOK_REPLACES void* calloc(std::size_t count, std::size_t n) {
  return allocation_fails() ? nullptr : __libc_calloc(count, n);
}
MERVOK_REPLACES void* realloc(void* p, std::size_t n) { return allocation_fails() ? nullptr : __libc_realloc(p, n); }
MERVOK_REPLACES void* memalign(std::size_t alignment, std::size_t n) {
  return allocation_fails() ? nullptr : __libc_memalign(alignment, n);
}
// Counted once, through memalign.
MERVOK_REPLACES void* aligned_alloc(std::size_t alignment, std::size_t n) { return memalign(alignment, n); }
MERVOK_REPLACES int posix_memalign(void** out, std::size_t alignment, std::size_t n) {
  // Rejected before anything is counted: alignment must be a power of two and a multiple of
  // sizeof(void*); e.g. 4 with 8-byte pointers gives EINVAL.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = memalign(alignment, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
MERVOK_REPLACES void* valloc(std::size_t n) { return allocation_fails() ? nullptr : __libc_valloc(n); }
MERVOK_REPLACES void* pvalloc(std::size_t n) { return allocation_fails() ? nullptr : __libc_pvalloc(n); }
MERVOK_REPLACES void* mmap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
  if (allocation_fails()) return MAP_FAILED;
  // The system call itself, since calling mmap by name would reach this function again; its -1 on
  // failure is MAP_FAILED.
  return reinterpret_cast<void*>(syscall(SYS_mmap, address, length, protection, flags, fd, offset));
}
}
