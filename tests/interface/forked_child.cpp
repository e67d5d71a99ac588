/*
 * Forks a child that runs a body and sends its text back through a pipe, while the parent reads it
 * in report. report reads until end of file, optionally under a deadline, then reaps the child and
 * appends how it ended. Both fields are set to -1 once report finishes, so the destructor reaps
 * only a child whose report was never read.
 */
#include "forked_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace mervok::test {

ForkedChild::ForkedChild(const std::function<std::string()>& body) {
  int fds[2];
  // When pipe fails, pid_ stays -1 and report returns its failure text.
  if (::pipe(fds) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    const std::string text = body();
    // A write may send only part of the text, so it loops; a failed write exits with 2, shown as
    // "[child exit 2]".
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(2);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  from_child_ = fds[0];
  // When fork fails, the read end is closed here, since no child will ever write to it.
  if (pid_ < 0) ::close(std::exchange(from_child_, -1));
}

ForkedChild::~ForkedChild() {
  if (pid_ > 0) static_cast<void>(report());
}

std::string ForkedChild::report(std::optional<std::chrono::milliseconds> deadline) {
  if (pid_ <= 0) return "[no child: fork or pipe failed]";
  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> until = deadline ? std::optional(Clock::now() + *deadline) : std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    if (until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
      pollfd from_child{from_child_, POLLIN, 0};
      // A poll result of 0 means the time ran out with nothing to read.
      if (left <= 0 || ::poll(&from_child, 1, static_cast<int>(left)) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(std::exchange(pid_, -1), nullptr, 0);
        ::close(std::exchange(from_child_, -1));
        return text + "[the child hung]";
      }
    }
    const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means end of file: the child exited and its write end closed.
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(std::exchange(from_child_, -1));
  int status = 0;
  ::waitpid(std::exchange(pid_, -1), &status, 0);
  // A child killed by SIGKILL, for example, adds "[child killed by signal 9]".
  if (WIFSIGNALED(status)) text += "[child killed by signal " + std::to_string(WTERMSIG(status)) + "]";
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) text += "[child exit " + std::to_string(WEXITSTATUS(status)) + "]";
  return text;
}

}  // namespace mervok::test
