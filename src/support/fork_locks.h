#pragma once
// The library's one set of fork handlers, and the one order in which a fork
// takes the library's locks, whatever order anything was registered in: the
// launch window first, then the OpenSSL gate (support/fork_gate.h), then the
// locks of a higher layer that OpenSSL work may hold. A fork that waits for a
// child process being started holds nothing yet, so no thread's OpenSSL work
// waits with it; it holds the gate only for as long as OpenSSL work needs.

namespace mervok::support {

using ForkHandler = void (*)();

// Registers the handlers unless that is done: at load, or where that failed,
// by the first call that needs them. False when the C library found no room.
[[nodiscard]] bool ensure_fork_handlers() noexcept;

// A higher layer's locks that OpenSSL work may hold: a fork takes them after
// the gate, and gives them back (or makes them anew in the child) before it.
// Set once, at load; a fork that began before keeps to what it found.
void set_after_gate_fork_handlers(ForkHandler prepare, ForkHandler parent, ForkHandler child) noexcept;

// Held while a child process is being started: a fork waits until no window
// is open, and a waiting fork goes first, so that launches cannot hold it off.
// Nothing inside a window may do OpenSSL work or wait for anything but a
// window's short work. Windows nest freely within one thread: only the
// outermost takes and gives back the lock.
class [[nodiscard]] LaunchWindow {
 public:
  LaunchWindow() noexcept;
  ~LaunchWindow() { close(); }
  LaunchWindow(const LaunchWindow&) = delete;
  LaunchWindow& operator=(const LaunchWindow&) = delete;

  void close() noexcept;

 private:
  bool open_;
  bool holding_;
};

// Descriptors that only this process keeps: a child forked while one is
// listed closes its copy at the fork, before any code of the host runs there.
// Listed and taken off only inside a launch window, so that a fork finds the
// list whole and every descriptor on it open. Listing may run out of memory
// (std::bad_alloc), which leaves the descriptor unlisted.
void keep_from_forked_children(int fd, const LaunchWindow& window);
void let_forked_children_keep(int fd, const LaunchWindow& window) noexcept;

}  // namespace mervok::support
