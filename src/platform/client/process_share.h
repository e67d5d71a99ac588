#pragma once
// What every client of the process shares through curl, and what a fork does
// to it.

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/client/curl_refusal.h"
#include "platform/client/http_transport.h"
#include "platform/client/resolver_lot.h"
#include "support/expected.h"
#include "support/fork_gate.h"
#include "support/fork_locks.h"
#include "support/out_of_memory.h"

namespace mervok::platform {

// The sockets of one handle's connections. Every list is known to the process
// share, so that a forked child can close its copies of them before any code
// of the host runs there. Changed only inside OpenSSL work (curl's socket
// callbacks), which a fork waits for, so each list is whole at any fork.
struct ConnectionSockets {
  std::vector<curl_socket_t> open;
  ConnectionSockets* previous = nullptr;
  ConnectionSockets* next = nullptr;
};

// TLS sessions and resolved names are shared by every client of the process.
// Connections are not: each pooled handle keeps its own, which is what makes
// concurrent use from several threads safe. Released when the library is
// unloaded, if no handle still uses it.
//
// Hosts fork. A fork first waits for OpenSSL work to end (support::OpenSslWork),
// then takes every lock here, so that the child finds each one free and what
// it guards whole. The gate always comes first (support/fork_locks.h runs
// these handlers after it): no thread waits for it while it holds one of
// these locks. The child closes its copies of all
// connection sockets at once and counts one more fork generation, which tells
// the pools that their idle handles are the parent's: those are never touched
// again. The handlers are registered with the library and go with it when it
// is unloaded.
class ProcessShare {
 public:
  constexpr ProcessShare() = default;
  ~ProcessShare() {
    support::OpenSslWork work;
    if (share_ != nullptr && curl_share_cleanup(share_) == CURLSHE_OK) curl_global_cleanup();
  }
  ProcessShare(const ProcessShare&) = delete;
  ProcessShare& operator=(const ProcessShare&) = delete;

  // Set up by the first call that gets it whole; a set-up that failed is
  // undone, and the next call tries again.
  expected<CURLSH*, HttpFailure> get() {
    if (!support::ensure_fork_handlers()) support::throw_out_of_memory();
    support::OpenSslWork work;
    std::lock_guard lock(set_up_mutex_);
    if (share_ == nullptr) {
      if (auto refused = set_up()) return unexpected(std::move(*refused));
    }
    return share_;
  }

  // Guards the idle handles of every client's pool, and the socket lists.
  std::mutex& pools_mutex() noexcept { return pools_mutex_; }

  // How many forks lie between this process and the one that loaded the library.
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_relaxed); }

  bool register_fork_handlers() noexcept {
    support::set_after_gate_fork_handlers(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    return support::ensure_fork_handlers();
  }

  void enlist(ConnectionSockets& sockets) noexcept {
    std::lock_guard lock(pools_mutex_);
    sockets.next = listed_;
    if (listed_ != nullptr) listed_->previous = &sockets;
    listed_ = &sockets;
  }
  void delist(ConnectionSockets& sockets) noexcept {
    std::lock_guard lock(pools_mutex_);
    (sockets.previous != nullptr ? sockets.previous->next : listed_) = sockets.next;
    if (sockets.next != nullptr) sockets.next->previous = sockets.previous;
  }

 private:
  std::optional<HttpFailure> set_up() {
    if (!keep_curl_loaded()) support::throw_out_of_memory();
    if (auto refused = refusal(curl_global_init(CURL_GLOBAL_DEFAULT))) return refused;
    CURLSH* share = curl_share_init();
    const CURLSHcode refused = share == nullptr
                                   ? CURLSHE_NOMEM
                                   : first_refusal({
                                         curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ProcessShare::lock),
                                         curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ProcessShare::unlock),
                                         curl_share_setopt(share, CURLSHOPT_USERDATA, this),
                                         curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION),
                                         curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS),
                                     });
    if (refused != CURLSHE_OK) {
      if (share != nullptr) curl_share_cleanup(share);
      curl_global_cleanup();
      if (refused == CURLSHE_NOMEM) support::throw_out_of_memory();
      return transport_failure(curl_share_strerror(refused));
    }
    share_ = share;
    return std::nullopt;
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ProcessShare*>(self)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ProcessShare*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
  }
  static void before_fork() noexcept;
  static void after_fork_in_parent() noexcept;
  static void after_fork_in_child() noexcept;
  void unlock_all() noexcept {
    for (std::mutex& data_lock : locks_) data_lock.unlock();
    pools_mutex_.unlock();
    set_up_mutex_.unlock();
  }

  std::mutex set_up_mutex_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex pools_mutex_;
  ConnectionSockets* listed_ = nullptr;  // guarded by pools_mutex_
  std::atomic<std::uint64_t> generation_{0};
};

extern ProcessShare process_share;

// Lists a handle's sockets with the process share while the handle lives.
class ListedSockets {
 public:
  ListedSockets() {
    sockets_.open.reserve(kReserved);
    process_share.enlist(sockets_);
  }
  ~ListedSockets() { process_share.delist(sockets_); }
  ListedSockets(const ListedSockets&) = delete;
  ListedSockets& operator=(const ListedSockets&) = delete;
  std::vector<curl_socket_t>& open() noexcept { return sockets_.open; }

 private:
  // A connection, or two while one is being replaced; more only grow it.
  static constexpr std::size_t kReserved = 4;
  ConnectionSockets sockets_;
};

}  // namespace mervok::platform
