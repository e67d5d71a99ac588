#pragma once
// Fork handlers registered once: at load, or, where that failed, by the first
// call that needs them. Never while a lock of ours is held: a fork under way
// holds the C library's own lock while it runs the handlers, which take ours.

#include <atomic>

namespace mervok::support {

class ForkHandlers {
 public:
  using Handler = void (*)();
  constexpr ForkHandlers(Handler prepare, Handler parent, Handler child) noexcept
      : prepare_(prepare), parent_(parent), child_(child) {}
  ForkHandlers(const ForkHandlers&) = delete;
  ForkHandlers& operator=(const ForkHandlers&) = delete;

  // Registers them unless that is done; false when the C library found no room.
  bool ensure() noexcept;

 private:
  enum State : int { kUnregistered, kRegistering, kRegistered };
  Handler prepare_;
  Handler parent_;
  Handler child_;
  std::atomic<int> state_{kUnregistered};
};

}  // namespace mervok::support
