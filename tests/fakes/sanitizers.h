#pragma once
// What the sanitizer runtime a test runs under cannot do, whatever the code
// under test does.

namespace mervok::test {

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

// AddressSanitizer's allocator (the runtimes of g++ 12 and clang 14) is not
// locked around fork(): a child forked while another thread allocates, as
// the fake platform's threads do, can wait for ever on that allocator's lock.
inline constexpr bool kForksBesideAllocatingThreadsWork = !kAddressSanitizer;

}  // namespace mervok::test
