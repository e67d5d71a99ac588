#include "support/fork_locks.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "support/fork_gate.h"
#include "support/fork_handlers.h"

namespace mervok::support {

namespace {

// Writer-preferring, like the gate. The child makes it anew, as its one
// thread is not the one that took it.
constinit pthread_rwlock_t launching = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
// How deep this thread is in launch windows. A shared hold taken again while
// a fork waits would wait behind it, so nested windows never touch the lock.
[[gnu::tls_model("initial-exec")]] constinit thread_local unsigned launch_depth = 0;

// Guarded by `listed_mutex` among windows; a fork, holding every window off,
// finds the mutex free and reads the list alone.
constinit std::mutex listed_mutex;
constinit std::vector<int> listed;

struct AfterGate {
  std::atomic<ForkHandler> prepare{nullptr};
  std::atomic<ForkHandler> parent{nullptr};
  std::atomic<ForkHandler> child{nullptr};
};
constinit AfterGate after_gate;
// What the fork under way took. Forks run their handlers one at a time.
constinit ForkHandler taken_parent = nullptr;
constinit ForkHandler taken_child = nullptr;

void prepare() noexcept {
  ::pthread_rwlock_wrlock(&launching);
  close_gate_for_fork();
  const ForkHandler hook = after_gate.prepare.load(std::memory_order_acquire);
  taken_parent = hook != nullptr ? after_gate.parent.load(std::memory_order_relaxed) : nullptr;
  taken_child = hook != nullptr ? after_gate.child.load(std::memory_order_relaxed) : nullptr;
  if (hook != nullptr) hook();
}

void in_parent() noexcept {
  if (taken_parent != nullptr) taken_parent();
  open_gate_in_parent();
  ::pthread_rwlock_unlock(&launching);
}

// The descriptors are still exactly the parent's here: each listed one is
// surely ours to close.
void in_child() noexcept {
  if (taken_child != nullptr) taken_child();
  open_gate_in_child();
  for (const int fd : listed) ::close(fd);
  listed.clear();
  launching = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
}

// Registered with the library, and gone with it when it is unloaded.
constinit ForkHandlers handlers{&prepare, &in_parent, &in_child};
[[maybe_unused]] const bool registered_at_load = handlers.ensure();

}  // namespace

bool ensure_fork_handlers() noexcept { return handlers.ensure(); }

void set_after_gate_fork_handlers(ForkHandler prepare, ForkHandler parent, ForkHandler child) noexcept {
  after_gate.child.store(child, std::memory_order_relaxed);
  after_gate.parent.store(parent, std::memory_order_relaxed);
  after_gate.prepare.store(prepare, std::memory_order_release);
}

// Only the outermost window takes the lock, and knows whether it could.
LaunchWindow::LaunchWindow() noexcept
    : open_(true), holding_(launch_depth++ == 0 && ::pthread_rwlock_rdlock(&launching) == 0) {}

void LaunchWindow::close() noexcept {
  if (!std::exchange(open_, false)) return;
  --launch_depth;
  if (std::exchange(holding_, false)) ::pthread_rwlock_unlock(&launching);
}

void keep_from_forked_children(int fd, const LaunchWindow&) {
  const std::lock_guard lock(listed_mutex);
  listed.push_back(fd);
}

void let_forked_children_keep(int fd, const LaunchWindow&) noexcept {
  const std::lock_guard lock(listed_mutex);
  if (const auto found = std::ranges::find(listed, fd); found != listed.end()) {
    *found = listed.back();
    listed.pop_back();
  }
}

}  // namespace mervok::support
