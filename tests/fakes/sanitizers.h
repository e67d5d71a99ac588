#pragma once
// What the sanitizer runtime a test runs under cannot do, whatever the code
// under test does.

#ifdef __has_feature
#define MERVOK_TEST_HAS_FEATURE(name) __has_feature(name)
#else
#define MERVOK_TEST_HAS_FEATURE(name) 0
#endif

namespace mervok::test {

#if defined(__SANITIZE_ADDRESS__) || MERVOK_TEST_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__) || MERVOK_TEST_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// The runtimes of AddressSanitizer (its allocator) and ThreadSanitizer (its
// store of stack traces) in g++ 12 and clang 14 keep locks that are not taken
// around fork(): a child forked while another thread allocates, as the fake
// platform's threads do, can wait for ever on one of them.
inline constexpr bool kForksBesideAllocatingThreadsWork = !kAddressSanitizer && !kThreadSanitizer;
inline constexpr const char* kForksBesideThreadsHang = "this sanitizer's runtime hangs children forked beside threads";

}  // namespace mervok::test
