#include "platform/client/process_share.h"

#include <unistd.h>

namespace mervok::platform {

constinit ProcessShare process_share;
[[maybe_unused]] const bool fork_handlers_registered = process_share.register_fork_handlers();

void ProcessShare::before_fork() noexcept {
  process_share.set_up_mutex_.lock();
  process_share.pools_mutex_.lock();
  for (std::mutex& data_lock : process_share.locks_) data_lock.lock();
}

void ProcessShare::after_fork_in_parent() noexcept {
  process_share.unlock_all();
}

// The descriptors are still exactly the parent's here: each listed socket is
// surely ours. Closing the child's copies sends nothing to any peer, and
// lets the parent's connections end when the parent closes them.
void ProcessShare::after_fork_in_child() noexcept {
  process_share.generation_.fetch_add(1, std::memory_order_relaxed);
  for (ConnectionSockets* sockets = process_share.listed_; sockets != nullptr; sockets = sockets->next) {
    for (const curl_socket_t socket : sockets->open) ::close(socket);
    sockets->open.clear();
  }
  process_share.unlock_all();
}

}  // namespace mervok::platform
