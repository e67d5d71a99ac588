// A daemon-like child: after fork() it closes every descriptor above 2 and
// gives their numbers to a file of its own, among them the numbers of the
// connections (and of curl's own descriptors) that the client it inherited
// holds. The library closes or replaces no descriptor it cannot show is its
// own, so the child's call on that client, or freeing it, leaves every one of
// those numbers writing to the file.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_platform.h"
#include "fakes/platform_defaults.h"
#include "fakes/sanitizers.h"
#include "forked_child.h"
#include "host_text.h"
#include "mervok_sdk.h"

namespace {

using namespace mervok::test;

// The descriptors open above 2, without the one that lists them.
std::set<int> open_descriptors() {
  std::set<int> found;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return found;
  while (const dirent* entry = ::readdir(listing)) {
    const int fd = std::atoi(entry->d_name);
    if (fd > 2 && fd != ::dirfd(listing)) found.insert(fd);
  }
  ::closedir(listing);
  return found;
}

std::string file_text(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(cannot open)";
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// Answers the policy requests only once two have arrived, so that two calls
// at once each need a connection of their own.
class PairGate {
 public:
  Response answer(const RecordedRequest& request) {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    // Only ends a wait that would hang; two calls arrive at once.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= 2; });
    return Response::json(platform_defaults::answer_for(request.path(), request.body));
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
};

constexpr const char* kPolicyRequest =
    R"({"operation":"protect","workload":{"application":"app"},"resource":{"kind":"doc"}})";

// In the child: closes every descriptor above 2 but the one reporting to the
// test (opened after the parent noted the others), puts its file on every
// number noted, does `act` and then checks that each of those numbers still
// writes to that file: "ok", or what went wrong after the outcome of `act`.
std::string reuse_numbers_then(const std::set<int>& noted, const std::string& path,
                               const std::function<std::string()>& act) {
  for (const int fd : open_descriptors()) {
    if (noted.contains(fd)) ::close(fd);  // the others are the report's
  }
  const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (file < 0) return "cannot open the file";
  std::string expected = "the child's own file\n";
  if (::write(file, expected.data(), expected.size()) != static_cast<ssize_t>(expected.size())) return "write";
  for (const int fd : noted) {
    if (fd != file && ::dup2(file, fd) != fd) return "dup2 onto " + std::to_string(fd);
  }
  struct stat own {};
  if (::fstat(file, &own) != 0) return "fstat";

  std::string outcome = act();
  for (const int fd : noted) {
    struct stat seen {};
    if (::fstat(fd, &seen) != 0) {
      outcome += "; descriptor " + std::to_string(fd) + " was closed";
    } else if (seen.st_dev != own.st_dev || seen.st_ino != own.st_ino) {
      outcome += "; descriptor " + std::to_string(fd) + " was replaced";
    }
    const std::string line = std::to_string(fd) + "\n";
    if (::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) expected += line;
  }
  if (const std::string written = file_text(path); written != expected) {
    outcome += "; the file holds \"" + written + "\"";
  }
  return outcome;
}

struct ChildAct {
  const char* name;
  std::function<std::string(mervok_sdk_client*, const std::string& parent_answer)> act;
};

void PrintTo(const ChildAct& act, std::ostream* out) { *out << act.name; }

class DaemonChild : public testing::TestWithParam<ChildAct> {};

// A client with two idle connections in its pool when the host forks.
TEST_P(DaemonChild, KeepsTheDescriptorsItReused) {
  if (!kForksBesideAllocatingThreadsWork) GTEST_SKIP() << kForksBesideThreadsHang;
  FakePlatform platform;
  PairGate gate;
  platform.set_responder(routes::policy_resolve, [&](const RecordedRequest& request) { return gate.answer(request); });
  mervok_sdk_client* client = mervok_sdk_client_new((R"({"base_url":")" + platform.base_url() + R"("})").c_str());
  ASSERT_NE(client, nullptr) << last_error();
  {
    std::string first, second;
    std::thread other([&] { first = take(mervok_sdk_policy_resolve(client, kPolicyRequest)); });
    second = take(mervok_sdk_policy_resolve(client, kPolicyRequest));
    other.join();
    ASSERT_NE(first, "(null)");
    ASSERT_NE(second, "(null)");
  }
  const std::string parent_answer = take(mervok_sdk_whoami(client));
  ASSERT_NE(parent_answer, "(null)") << last_error();
  ASSERT_EQ(platform.connections().size(), 2u);  // both idle in the client's pool now

  const std::string path = testing::TempDir() + "mervok_daemon_child_" + std::to_string(::getpid());
  const std::set<int> noted = open_descriptors();
  const std::string report = in_forked_child(
      [&] { return reuse_numbers_then(noted, path, [&] { return GetParam().act(client, parent_answer); }); });
  EXPECT_EQ(report, "ok") << "descriptors reused: " << testing::PrintToString(noted);
  ::unlink(path.c_str());
  mervok_sdk_client_free(client);
}

INSTANTIATE_TEST_SUITE_P(Acts, DaemonChild,
                         testing::Values(ChildAct{"CallsTheInheritedClient",
                                                  [](mervok_sdk_client* client, const std::string& parent_answer) {
                                                    const std::string answer = take(mervok_sdk_whoami(client));
                                                    if (answer == "(null)") return "whoami: " + last_error();
                                                    return answer == parent_answer ? std::string("ok")
                                                                                   : "another answer: " + answer;
                                                  }},
                                         ChildAct{"FreesTheInheritedClient",
                                                  [](mervok_sdk_client* client, const std::string&) {
                                                    mervok_sdk_client_free(client);
                                                    return std::string("ok");
                                                  }}),
                         [](const testing::TestParamInfo<ChildAct>& info) { return std::string(info.param.name); });

}  // namespace
