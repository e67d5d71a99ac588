#pragma once
// A child process forked from the test, which runs a body and reports a text
// back through a pipe while the parent goes on with its own work.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace mervok::test {

class ForkedChild {
 public:
  // The child runs `body`, writes its text and ends with _exit, so that
  // nothing of the test's own (its fixtures, GoogleTest) runs there again.
  explicit ForkedChild(const std::function<std::string()>& body);
  ~ForkedChild();  // waits for the child when its report was never read
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  // Waits for the child: its text, followed by how it ended when that was not
  // a plain exit with 0. A child still running at the deadline is killed and
  // reported as hung: the deadline only turns a hang into a failure.
  std::string report(std::optional<std::chrono::milliseconds> deadline = std::nullopt);

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
};

inline std::string in_forked_child(const std::function<std::string()>& body) { return ForkedChild(body).report(); }

}  // namespace mervok::test
