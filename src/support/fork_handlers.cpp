/*
 * Registers the fork handlers through an atomic state: one caller registers while others wait on
 * the state, and a failed registration returns to unregistered so that a later call retries.
 */
#include "support/fork_handlers.h"

#include <pthread.h>

namespace mervok::support {

bool ForkHandlers::ensure() noexcept {
  int state = state_.load(std::memory_order_acquire);
  while (state != kRegistered) {
    if (state == kRegistering) {
      state_.wait(kRegistering, std::memory_order_acquire);
      state = state_.load(std::memory_order_acquire);
      continue;
    }
    // A failed exchange, spurious or lost to another thread, leaves the current value in state for
    // the loop to look at again.
    if (!state_.compare_exchange_weak(state, kRegistering, std::memory_order_acquire)) continue;
    const bool registered = ::pthread_atfork(prepare_, parent_, child_) == 0;
    state_.store(registered ? kRegistered : kUnregistered, std::memory_order_release);
    state_.notify_all();
    return registered;
  }
  return true;
}

}  // namespace mervok::support
