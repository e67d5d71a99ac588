#pragma once
// OpenSSL takes none of its locks around fork(): a child forked while another
// thread held one would wait for it for ever. Every stretch of the library's
// OpenSSL work, direct or through curl, holds this gate shared, and a fork
// holds it whole from its prepare handler on, so that the child finds every
// lock of OpenSSL's free. Stretches are short: they never wait for the network
// or for a child process, and long work steps aside between slices, so that
// a fork waits a few milliseconds, but for work that cannot step aside (an
// Ed25519 signature's whole record; the built-in roots, read once at set-up).

#include <cstddef>

namespace mervok::support {

// The most bytes that long work takes through OpenSSL between two pauses.
inline constexpr std::size_t kOpenSslSlice = std::size_t{1} << 20;

// Holds the gate while it lives. Holds nest freely within one thread: only
// the outermost takes and gives back the gate.
class [[nodiscard]] OpenSslWork {
 public:
  OpenSslWork() noexcept { enter(); }
  ~OpenSslWork() { leave(); }
  OpenSslWork(const OpenSslWork&) = delete;
  OpenSslWork& operator=(const OpenSslWork&) = delete;

  // Between two slices of long work: a fork that is waiting goes first.
  void pause() noexcept;

  // Gives the gate back for a wait that may take long, such as the network's.
  class Outside {
   public:
    explicit Outside(OpenSslWork&) noexcept { leave(); }
    ~Outside() { enter(); }
    Outside(const Outside&) = delete;
    Outside& operator=(const Outside&) = delete;
  };

 private:
  static void enter() noexcept;
  static void leave() noexcept;
};

// The fork handlers' part (support/fork_locks.h calls them in their order).
// The prepare handler takes the gate before any lock that OpenSSL work may
// hold; the parent's gives it back, the child's makes it anew, as the child's
// one thread is not the thread that took it.
void close_gate_for_fork() noexcept;
void open_gate_in_parent() noexcept;
void open_gate_in_child() noexcept;

}  // namespace mervok::support
