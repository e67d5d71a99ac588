#pragma once
// The C allocator's entry points and mmap, replaced for the whole process by
// the program that links failing_allocator.cpp: while the calling thread is
// armed, its n-th allocation fails, alone or with every one after it. Such a
// program cannot run under the sanitizers, whose runtimes replace them too.

namespace mervok::test {

// The chosen allocation fails alone, or with every one after it, as when
// memory has run out for good.
enum class Failing : bool { One, FromThereOn };

// Arms the calling thread: `allocations` succeed, then the next one fails.
void fail_after(long allocations, Failing failing = Failing::One);
// Whether the chosen allocation was reached; disarms.
bool disarm();

}  // namespace mervok::test
