#pragma once
// OpenSSL ends a thread's own state (its error queue, its random generators)
// when the thread ends, from the destructor of its thread key: outside any
// call, under a process-wide lock of OpenSSL's, which a child forked at that
// moment would find held for ever. So a thread that does OpenSSL work through
// the library has its OpenSSL state ended by the library instead, from a
// thread key of the library's own, inside OpenSSL work that a fork waits for.
//
// The C library runs thread-key destructors in the order of the keys' slots,
// and gives each new key the lowest free slot. The library's key is made when
// it is loaded, OpenSSL's when OpenSSL is first set up, so the library's runs
// first unless OpenSSL was set up in the process before the library was
// loaded (or took a slot below the library's that another key freed since):
// then OpenSSL's may run first, as it does for the host's own threads.

namespace mervok::support {

namespace openssl_thread_state {
// Whether the calling thread's OpenSSL state is already the library's to end.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local bool watched;
void watch() noexcept;
}  // namespace openssl_thread_state

// Called as a thread begins OpenSSL work: from then on, the library ends the
// thread's OpenSSL state when the thread ends. Never ends the process: where
// the C library finds no memory to note it (only past a process's first 32
// thread keys does it allocate), it says so, and the next OpenSSL work of the
// thread tries again.
inline void end_openssl_thread_state_at_exit() noexcept {
  if (!openssl_thread_state::watched) openssl_thread_state::watch();
}

}  // namespace mervok::support
