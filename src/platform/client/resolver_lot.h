#pragma once
// Name resolutions that outlive their call. curl resolves a name on a thread
// of its own, which nothing may wait for: neither a fork (curl would join it
// inside OpenSSL work, which a fork waits for) nor a call past its time
// limit. A handle whose time ran out while its name was still resolving is
// parked here instead, neither driven nor removed from its multi handle, and
// cleaned once its resolution is over, which then costs no wait.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace mervok::platform {

class PooledHandle;

// The most resolutions on curl's threads the library has at once, those of
// calls under way and those left behind by calls that timed out.
inline constexpr std::size_t kMaxResolutions = 16;

// Every member is used inside OpenSSL work only (each takes it itself), so
// that a fork, which waits for that work, never finds the lot's lock held.
class ResolverLot {
 public:
  constexpr ResolverLot() = default;
  // Parked handles are cleaned, never joined: curl leaves a resolver thread
  // that is still running behind, and libcurl stays loaded for it.
  ~ResolverLot();
  ResolverLot(const ResolverLot&) = delete;
  ResolverLot& operator=(const ResolverLot&) = delete;

  // A resolution may start when there is room; it holds its place until
  // ended() or until its handle is parked.
  bool admit() noexcept;
  void ended() noexcept;
  // Takes the place of the handle's resolution.
  void park(std::unique_ptr<PooledHandle> handle) noexcept;
  // Cleans the parked handles whose resolution is over.
  void clean() noexcept;
  bool has_room() noexcept;

 private:
  // Leaves what a fork made the parent's: the parked handles and the places
  // of resolutions running on threads the child does not have.
  void inherited() noexcept;
  std::size_t take_finished(std::array<std::unique_ptr<PooledHandle>, kMaxResolutions>& finished) noexcept;

  std::mutex mutex_;
  std::array<std::unique_ptr<PooledHandle>, kMaxResolutions> parked_;  // guarded by mutex_, as all below
  std::size_t parked_count_ = 0;
  std::atomic<bool> any_parked_{false};  // parked_count_ != 0, read without the lock
  std::size_t taken_ = 0;                // places held by resolutions under way and by parked handles
  std::uint64_t generation_ = 0;
};

ResolverLot& resolver_lot() noexcept;

// Keeps libcurl mapped for the rest of the process, so that a resolver
// thread left behind never runs code that unloading this library unmapped.
// False when the loader could not do it (it allocates).
bool keep_curl_loaded() noexcept;

}  // namespace mervok::platform
