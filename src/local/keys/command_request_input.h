#pragma once
// How a key command's request reaches its standard input: in a pipe when it
// fits, else in a file (a sealed memory file, or an unnamed temporary file),
// and how a fork treats each descriptor of it.

#include <string_view>

#include "local/keys/command_io.h"
#include "support/fork_locks.h"

namespace mervok::local {

// A descriptor of a command's request, which no child forked meanwhile keeps
// (support::keep_from_forked_children). Made and closed inside a launch window.
class RequestFd {
 public:
  RequestFd() = default;
  RequestFd(RequestFd&& other) noexcept : fd_(std::move(other.fd_)) {}
  RequestFd& operator=(RequestFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::move(other.fd_);
    }
    return *this;
  }
  ~RequestFd() { reset(); }

  // Lifted above the standard streams (see lift_above_stdio) and listed.
  static expected<RequestFd, int> adopt(UniqueFd fd, const support::LaunchWindow& window);

  int get() const noexcept { return fd_.get(); }
  const UniqueFd& fd() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return static_cast<bool>(fd_); }
  void reset() noexcept;

 private:
  UniqueFd fd_;
};

// The command's standard input, already holding the whole request, so that
// no write end of ours is left for a fork to copy and keep open.
struct RequestInput {
  RequestFd fd;
  // More than a pipe takes as made: our copy stays, to see whether the command took all of it.
  bool oversized = false;
  // A file, whose offset shows only what was read through this descriptor.
  bool file = false;
};

// Requests beyond the largest pipe go to a file at once.
expected<RequestInput, CommandFailure> request_input(std::string_view request);

}  // namespace mervok::local
