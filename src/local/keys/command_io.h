#pragma once
// What a key command's launch and its request's way in share: descriptors
// owned by value, close-on-exec pipes, and how a failure to start or to send
// is told.

#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

#include "support/sdk_error.h"

namespace mervok::local {

std::string os_detail(int code);

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // close is not retried: on Linux the descriptor is gone even after EINTR.
  void reset() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Close-on-exec from the start, so that no child started meanwhile by another thread keeps an end open.
expected<Pipe, int> open_pipe();

// A child-side end numbered 0, 1 or 2 could be overwritten by an earlier
// redirection in the child; above them the order of redirections is free.
expected<void, int> lift_above_stdio(UniqueFd& fd);

expected<void, int> make_nonblocking(const UniqueFd& fd);

struct CommandFailure {
  enum class Stage : std::uint8_t { Launching, Sending } stage;
  std::string detail;
};

unexpected<CommandFailure> failure(CommandFailure::Stage stage, std::string detail);

}  // namespace mervok::local
