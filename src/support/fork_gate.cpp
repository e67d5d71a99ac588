#include "support/fork_gate.h"

#include <pthread.h>

#include "support/openssl_thread_state.h"

namespace mervok::support {

namespace {

// Writer-preferring, so that a steady flow of work cannot hold a fork off.
constinit pthread_rwlock_t gate = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
// How deep this thread is in OpenSSL work. A shared hold taken again while a
// fork waits would wait behind it, so nested holds never touch the gate.
[[gnu::tls_model("initial-exec")]] constinit thread_local unsigned depth = 0;
// Whether this thread's outermost hold took the gate; one that could not
// (more readers than the lock counts) never gives back what it did not take.
[[gnu::tls_model("initial-exec")]] constinit thread_local bool holding = false;

}  // namespace

void OpenSslWork::enter() noexcept {
  if (depth++ == 0) {
    end_openssl_thread_state_at_exit();
    holding = ::pthread_rwlock_rdlock(&gate) == 0;
  }
}

void OpenSslWork::leave() noexcept {
  if (--depth == 0 && holding) {
    holding = false;
    ::pthread_rwlock_unlock(&gate);
  }
}

void OpenSslWork::pause() noexcept {
  if (depth != 1) return;
  leave();
  enter();
}

void close_gate_for_fork() noexcept { ::pthread_rwlock_wrlock(&gate); }
void open_gate_in_parent() noexcept { ::pthread_rwlock_unlock(&gate); }
void open_gate_in_child() noexcept { gate = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP; }

}  // namespace mervok::support
