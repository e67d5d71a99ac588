#include "forked_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace mervok::test {

ForkedChild::ForkedChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    const std::string text = body();
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(2);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  from_child_ = fds[0];
  if (pid_ < 0) ::close(std::exchange(from_child_, -1));
}

ForkedChild::~ForkedChild() {
  if (pid_ > 0) static_cast<void>(report());
}

std::string ForkedChild::report() {
  if (pid_ <= 0) return "[no child: fork or pipe failed]";
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(from_child_, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(std::exchange(from_child_, -1));
  int status = 0;
  ::waitpid(std::exchange(pid_, -1), &status, 0);
  if (WIFSIGNALED(status)) text += "[child killed by signal " + std::to_string(WTERMSIG(status)) + "]";
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) text += "[child exit " + std::to_string(WEXITSTATUS(status)) + "]";
  return text;
}

}  // namespace mervok::test
