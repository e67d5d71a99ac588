#include "platform/client/resolver_lot.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <utility>

#include "platform/client/pooled_handle.h"
#include "platform/client/process_share.h"
#include "support/fork_gate.h"

namespace mervok::platform {

ResolverLot::~ResolverLot() {
  support::OpenSslWork work;
  std::array<std::unique_ptr<PooledHandle>, kMaxResolutions> parked;
  {
    std::lock_guard lock(mutex_);
    inherited();
    parked = std::move(parked_);
    parked_count_ = 0;
    any_parked_.store(false, std::memory_order_relaxed);
  }
}

bool ResolverLot::admit() noexcept {
  support::OpenSslWork work;
  std::lock_guard lock(mutex_);
  inherited();
  if (taken_ == kMaxResolutions) return false;
  ++taken_;
  return true;
}

void ResolverLot::ended() noexcept {
  support::OpenSslWork work;
  std::lock_guard lock(mutex_);
  inherited();
  if (taken_ > 0) --taken_;
}

void ResolverLot::park(std::unique_ptr<PooledHandle> handle) noexcept {
  support::OpenSslWork work;
  std::lock_guard lock(mutex_);
  inherited();
  // The handle's resolution holds a place, so there is always room for it;
  // were there none, leaving the handle is what never waits.
  if (parked_count_ == parked_.size()) {
    static_cast<void>(handle.release());
    return;
  }
  handle->hand_resolution_to_lot();
  parked_[parked_count_++] = std::move(handle);
  any_parked_.store(true, std::memory_order_relaxed);
}

void ResolverLot::clean() noexcept {
  if (!any_parked_.load(std::memory_order_relaxed)) return;
  support::OpenSslWork work;
  std::array<std::unique_ptr<PooledHandle>, kMaxResolutions> finished;
  take_finished(finished);
  // Cleaned outside the lock: curl's removal of each joins a thread that has
  // already ended.
}

bool ResolverLot::has_room() noexcept {
  support::OpenSslWork work;
  std::array<std::unique_ptr<PooledHandle>, kMaxResolutions> finished;
  take_finished(finished);
  std::lock_guard lock(mutex_);
  inherited();
  return taken_ < kMaxResolutions;
}

std::size_t ResolverLot::take_finished(std::array<std::unique_ptr<PooledHandle>, kMaxResolutions>& finished) noexcept {
  std::lock_guard lock(mutex_);
  inherited();
  std::size_t count = 0;
  for (std::size_t i = 0; i < parked_count_;) {
    if (parked_[i]->resolution_over()) {
      finished[count++] = std::move(parked_[i]);
      parked_[i] = std::move(parked_[--parked_count_]);
      --taken_;
    } else {
      ++i;
    }
  }
  any_parked_.store(parked_count_ != 0, std::memory_order_relaxed);
  return count;
}

void ResolverLot::inherited() noexcept {
  const std::uint64_t now = process_share.generation();
  if (generation_ == now) return;
  for (std::size_t i = 0; i < parked_count_; ++i) static_cast<void>(parked_[i].release());
  parked_count_ = 0;
  any_parked_.store(false, std::memory_order_relaxed);
  taken_ = 0;
  generation_ = now;
}

// Made at its first use, after the process share, so that unloading cleans
// the parked handles before the share they use.
ResolverLot& resolver_lot() noexcept {
  static ResolverLot lot;
  return lot;
}

bool keep_curl_loaded() noexcept {
  Dl_info curl{};
  // An address the loader knows no object of is in no object it unloads.
  if (::dladdr(reinterpret_cast<void*>(&curl_easy_init), &curl) == 0 || curl.dli_fname == nullptr) return true;
  return ::dlopen(curl.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
}

}  // namespace mervok::platform
