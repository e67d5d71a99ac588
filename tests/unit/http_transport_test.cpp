// The HTTP transport's own guarantees, against the loopback fake platform:
// which URLs it uses, which connection carries a request, how failures before
// the answer's headers are reported, time limits, redirects out of TLS, and
// what it leaves in the process (descriptors, key-log files).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "fakes/platform_defaults.h"
#include "fakes/sanitizers.h"
#include "platform/client/sdk_client.h"
#include "platform/client/trusted_roots.h"

// Declared so that passes_in_fresh_process can copy this process's environment into the child it
// spawns.
extern char** environ;

namespace mervok::platform {
namespace {

using test::FakePlatform;
using test::Fault;
using test::Response;
namespace routes = test::routes;

// Builds a client for the given base URL and optional time limit, with a fixed secret and an
// x-api-key header. Creation is expected to succeed even for the malformed URLs below, so their
// errors have to surface at call time instead.
SdkClient client_for(const std::string& base_url, std::optional<std::uint64_t> timeout = std::nullopt) {
  auto client = SdkClient::create(SdkClientConfig{timeout, base_url, "secret", {}, {}, {{"x-api-key", "k"}}});
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// Collapses a Result to "ok" or its error text, so that each expectation compares a single string.
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? std::string("ok") : result.error().text();
}

TEST(HttpTransport, BaseUrlsThatAreNotAbsoluteHttpUrlsSendNothing) {
  FakePlatform platform;
  const std::string port = std::to_string(platform.port());
  // Every rejected URL shares this prefix, and a reason for the rejection follows it.
  const std::string malformed = "Connection error: URL using bad/illegal format or missing URL: ";
  const struct {
    std::string base_url;
    std::string expected;
  } cases[] = {
      {"127.0.0.1:" + port, malformed + "not an absolute http or https URL"},
      {"localhost:" + port + "/api", malformed + "not an absolute http or https URL"},
      {"https//127.0.0.1:" + port, malformed + "not an absolute http or https URL"},
      {"http:///v1", malformed + "not an absolute http or https URL"},
      {std::string("http://127.0.0.1:") + port + "/api" + std::string(1, '\0') + "/x",
       malformed + "the URL holds a control character"},
      {std::string("http://127.0.0.1:") + port + std::string(1, '\0') + ".evil.example",
       malformed + "the URL holds a control character"},
  };
  // Each case gets a fresh client, so one rejection cannot leave state behind for the next case.
  for (const auto& c : cases) EXPECT_EQ(outcome(client_for(c.base_url).whoami()), c.expected) << c.base_url;
  // Zero requests at the fake shows the URL checks ran before any connection was made.
  EXPECT_EQ(platform.request_count(), 0u);
  // The scheme is not case-sensitive.
  EXPECT_EQ(outcome(client_for("HTTP://127.0.0.1:" + port).whoami()), "ok");
}

// An option curl refuses for another reason than memory fails the call as
// curl names it, before anything is sent.
TEST(HttpTransport, AUrlCurlRefusesSendsNothing) {
  // The path is 8,000,000 characters long, so curl refuses the option itself rather than failing
  // for lack of memory.
  FakePlatform platform;
  const std::string too_long = platform.base_url() + "/" + std::string(8'000'000, 'a');
  EXPECT_EQ(outcome(client_for(too_long).whoami()), "Connection error: A libcurl function was given a bad argument");
  EXPECT_EQ(platform.request_count(), 0u);
}

TEST(HttpTransport, KeptConnectionWithUnaskedInputIsNotReused) {
  // A complete, well-formed whoami answer. If the transport read it off the kept connection, the
  // capabilities call below would get the wrong body.
  const std::string stray_answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(FakePlatform::default_body(routes::whoami).size()) + "\r\n\r\n" +
                                   FakePlatform::default_body(routes::whoami);
  // Each case leaves the kept connection holding unrequested bytes, a half-close, or both.
  const struct {
    const char* name;
    std::string bytes;
    bool half_close;
  } cases[] = {
      {"request timeout then half-close", "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\n\r\n", true},
      {"a whole answer nobody asked for", stray_answer, false},
      {"half-close alone", "", true},
  };
  for (const auto& c : cases) {
    FakePlatform platform;
    const SdkClient client = client_for(platform.base_url());
    // Opens the connection the client keeps, so that the stray input lands on it.
    ASSERT_EQ(outcome(client.bootstrap()), "ok");
    // Writes the bytes to every connection the fake holds open, and shuts down its write side when
    // half_close is set.
    platform.write_to_open_connections(c.bytes, c.half_close);
    // The stray answer would decode as a whoami answer, never as capabilities.
    EXPECT_EQ(outcome(client.capabilities()), "ok") << c.name;
    // The second request must arrive on a new connection because the kept one had unasked-for
    // input.
    const auto requests = platform.requests();
    ASSERT_EQ(requests.size(), 2u) << c.name;
    EXPECT_NE(requests[0].connection_id, requests[1].connection_id) << c.name;
    // The fresh connection is kept for the next call.
    ASSERT_EQ(outcome(client.whoami()), "ok");
    // The third request reuses the second's connection, which shows that only the tainted
    // connection was dropped, not reuse as a whole.
    EXPECT_EQ(platform.requests().back().connection_id, requests[1].connection_id) << c.name;
  }
}

TEST(HttpTransport, FailuresBeforeTheHeadersAreCompleteAreTransportFailures) {
  FakePlatform platform;
  // The time limit of 1 makes the stalling responses end in a time-out instead of hanging the
  // test.
  const SdkClient client = client_for(platform.base_url(), 1);
  // The header line is 1 MiB, that is 1,048,576 bytes of 'h', and it is sent before the headers
  // end.
  const std::string huge_line(1024 * 1024, 'h');
  const struct {
    const char* name;
    Response response;
  } cases[] = {
      {"time-out after a 503 status line",
       [] {
         // The fake sends the status line and then stops, so the call fails before the headers are
         // complete.
         Response r = Response::json("{}", 503);
         r.fault = Fault::stall_after_status_line;
         return r;
       }()},
      {"time-out after a 200 status line",
       [] {
         Response r = Response::json("{}", 200);
         r.fault = Fault::stall_after_status_line;
         return r;
       }()},
      {"1 MiB header line after 403",
       [&] {
         Response r = Response::json("{}", 403);
         r.headers.push_back({"X-Big", huge_line});
         return r;
       }()},
      {"1 MiB header line after 200",
       [&] {
         Response r = Response::json(FakePlatform::default_body(routes::bootstrap));
         r.headers.push_back({"X-Big", huge_line});
         return r;
       }()},
  };
  for (const auto& c : cases) {
    // One client serves every case and the bootstrap route's answer is swapped each time, so the
    // kept connection carries over between cases.
    platform.set_response(routes::bootstrap, c.response);
    const std::string text = outcome(client.bootstrap());
    // A failure before the headers end must read as a connection error. It must not read as a
    // body-read failure, and it must not read as an HTTP 4xx status, even after a 403 status line.
    EXPECT_TRUE(text.starts_with("Connection error: ")) << c.name << ": " << text;
    EXPECT_EQ(text.find("failed to read HTTP response body"), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find("HTTP 4"), std::string::npos) << c.name << ": " << text;
  }
}

TEST(HttpTransport, TimeLimitsTooLargeForTheClockAreNoLimit) {
  FakePlatform platform;
  // These run from 9,000,000,000 up to the largest int64 and uint64 values. Each must let the call
  // finish as if no limit were set.
  const std::uint64_t limits[] = {9'000'000'000u, 9'300'000'000u, std::numeric_limits<std::int64_t>::max(),
                                  std::numeric_limits<std::uint64_t>::max()};
  for (const std::uint64_t limit : limits)
    EXPECT_EQ(outcome(client_for(platform.base_url(), limit).whoami()), "ok") << limit;
}

// Descriptors of this process that are sockets of an internet family.
std::set<int> internet_sockets() {
  // The scan reads the process's descriptor directory, /proc/self/fd.
  std::set<int> found;
  DIR* dir = opendir("/proc/self/fd");
  // Without /proc the set comes back empty.
  if (dir == nullptr) return found;
  while (const dirent* entry = readdir(dir)) {
    // The entries "." and ".." parse as 0 and are dropped by the fd > 2 test. The directory's own
    // descriptor is dropped too, because getsockopt fails on anything that is not a socket.
    const int fd = std::atoi(entry->d_name);
    int domain = 0;
    socklen_t size = sizeof domain;
    if (fd > 2 && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 &&
        (domain == AF_INET || domain == AF_INET6)) {
      found.insert(fd);
    }
  }
  closedir(dir);
  return found;
}

TEST(HttpTransport, PlatformConnectionsAreClosedOnExec) {
  FakePlatform platform;
  // The snapshot taken before the call limits the check to sockets that the call itself opened.
  const std::set<int> before = internet_sockets();
  const SdkClient client = client_for(platform.base_url());
  ASSERT_EQ(outcome(client.whoami()), "ok");
  std::size_t checked = 0;
  for (const int fd : internet_sockets()) {
    if (before.contains(fd)) continue;
    ++checked;
    // Each socket the call left open must carry FD_CLOEXEC, so that an exec'd program does not
    // inherit it.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(checked, 1u);  // the kept connection (and the fake's side of it)
}

// Runs one of the disabled tests below in a new process of this program with
// `setting` added to its environment, for what only a fresh process shows.
bool passes_in_fresh_process(const std::string& test_name, const std::string& setting) {
  // The extra setting goes ahead of the inherited entries.
  std::vector<std::string> env_texts{setting};
  for (char** e = environ; *e != nullptr; ++e) env_texts.emplace_back(*e);
  std::vector<char*> env;
  // The pointers stay valid because env_texts is not changed after this point.
  for (std::string& text : env_texts) env.push_back(text.data());
  env.push_back(nullptr);
  // Selects the named test in its DISABLED_ form. The next flag makes Google Test run that form
  // despite the prefix.
  std::string filter = "--gtest_filter=HttpTransport.DISABLED_" + test_name;
  std::string also = "--gtest_also_run_disabled_tests";
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), also.data(), nullptr};
  pid_t child = 0;
  // The child is this same test binary, started through /proc/self/exe.
  if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, env.data()) != 0) return false;
  int status = 0;
  // Only a normal exit with status 0 counts as a pass. Google Test exits non-zero when the
  // selected test fails.
  if (waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// When the file does not exist, nothing is inserted and the result is "". So a file that was never
// created and an empty file read the same.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(HttpTransport, DISABLED_HttpsCallsWithKeyLogSet) {
  // Runs only in the child started by TlsSecretsNeverReachAKeyLogFile, where SSLKEYLOGFILE is
  // already set.
  FakePlatform platform{test::Tls{}};
  ASSERT_NE(std::getenv("SSLKEYLOGFILE"), nullptr);
  // Makes the fake's certificate authority trusted, so the TLS handshakes below succeed.
  ASSERT_TRUE(add_trusted_root_for_testing(FakePlatform::ca_certificate_pem()));
  const SdkClient client = client_for(platform.base_url());
  ASSERT_EQ(outcome(client.whoami()), "ok");
  // A second client makes its own TLS connection, so a second handshake also runs with the key-log
  // setting present.
  ASSERT_EQ(outcome(client_for(platform.base_url()).whoami()), "ok");
}

TEST(HttpTransport, TlsSecretsNeverReachAKeyLogFile) {
  // The process id in the name keeps runs that happen at the same time from sharing one file.
  const std::string path = testing::TempDir() + "mervok_key_log_" + std::to_string(getpid());
  // Removes any file left by an earlier run, so that its contents cannot decide the check below.
  std::remove(path.c_str());
  EXPECT_TRUE(passes_in_fresh_process("HttpsCallsWithKeyLogSet", "SSLKEYLOGFILE=" + path));
  // An empty read means no TLS secret was written, whether or not the file was created.
  EXPECT_EQ(file_text(path), "");
  std::remove(path.c_str());
}

TEST(HttpTransport, DISABLED_RedirectsFromHttpsToHttp) {
  FakePlatform secure{test::Tls{}};
  FakePlatform plain;
  ASSERT_TRUE(add_trusted_root_for_testing(FakePlatform::ca_certificate_pem()));
  const SdkClient client = client_for(secure.base_url());
  // A policy request parsed from JSON text, used to show that a redirect is refused on a call that
  // sends a body as well.
  const SdkPolicyResolveRequest request = *read_json_text<SdkPolicyResolveRequest>(
      R"({"operation":"protect","workload":{"application":"app"},"resource":{"kind":"doc"}})");
  // A 307 redirect points from the TLS fake to the same route on the plain fake.
  secure.set_response(routes::policy_resolve, Response::redirect(307, plain.url(routes::policy_resolve)));
  EXPECT_EQ(outcome(client.policy_resolve(request)),
            "Connection error: refused a redirect from https to a URL without TLS");
  secure.set_response(routes::bootstrap, Response::redirect(302, plain.url(routes::bootstrap)));
  EXPECT_EQ(outcome(client.bootstrap()), "Connection error: refused a redirect from https to a URL without TLS");
  // The plain fake never received anything, so both refusals happened before the client followed
  // the redirect.
  EXPECT_EQ(plain.request_count(), 0u);
  // Within TLS, redirects are followed as ever.
  secure.set_response(routes::whoami, Response::redirect(302, secure.url("/elsewhere")));
  secure.set_response("/elsewhere", Response::json(FakePlatform::default_body(routes::whoami)));
  EXPECT_EQ(outcome(client.whoami()), "ok");
  // TLS connections are kept and reused like plain ones.
  EXPECT_EQ(outcome(client.capabilities()), "ok");
  const auto requests = secure.requests();
  // The last two requests are /elsewhere and capabilities, and they share one TLS connection.
  EXPECT_EQ(requests.back().connection_id, requests[requests.size() - 2].connection_id);
}

TEST(HttpTransport, RedirectsFromHttpsToHttpAreRefused) {
  // Runs in a child process, so that the trusted root the test adds never reaches this process.
  EXPECT_TRUE(passes_in_fresh_process("RedirectsFromHttpsToHttp", "MERVOK_TEST_CHILD=1"));
}

// A child that inherited a client with a kept TLS connection frees it, or
// calls it first: its call goes on a connection of its own, and nothing is
// read from or written to the parent's (no close alert), which the parent
// goes on using as it was.
TEST(HttpTransport, DISABLED_ForkedChildrenOfAClientWithAKeptTlsConnection) {
  FakePlatform platform{test::Tls{}};
  ASSERT_TRUE(add_trusted_root_for_testing(FakePlatform::ca_certificate_pem()));
  // Held in an optional so that the forked child can destroy its copy of the client before
  // exiting.
  std::optional<SdkClient> client = client_for(platform.base_url());
  ASSERT_EQ(outcome(client->whoami()), "ok");
  // The id of the connection that the first whoami left kept. The parent must go on using it after
  // each child.
  const std::uint64_t kept = platform.requests().front().connection_id;
  // First comes a child that only frees the client, then a child that makes a call before freeing
  // it.
  for (const bool child_calls : {false, true}) {
    const pid_t child = fork();
    if (child == 0) {
      // When the child makes no call, the && short-circuits and called is true.
      const bool called = !child_calls || client->capabilities().has_value();
      client.reset();
      // _exit skips exit handlers and static destructors. Only the explicit reset above tears down
      // the child's copy.
      _exit(called ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(outcome(client->whoami()), "ok");
    EXPECT_EQ(platform.requests().back().connection_id, kept) << "after a child that calls: " << child_calls;
  }
  const auto requests = platform.requests();
  // The four requests are the first whoami, the parent's whoami after the first child, the child's
  // capabilities, and the parent's final whoami.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[2].path(), routes::capabilities);
  // The child's call, at index 2, went on a connection of its own.
  EXPECT_NE(requests[2].connection_id, kept);
}

TEST(HttpTransport, ForkedChildrenLeaveTheParentsTlsConnectionAlone) {
  // Skipped where the platform flag says that forking beside threads that allocate does not work.
  if (!test::kForksBesideAllocatingThreadsWork) {
    GTEST_SKIP() << test::kForksBesideThreadsHang;
  }
  EXPECT_TRUE(passes_in_fresh_process("ForkedChildrenOfAClientWithAKeptTlsConnection", "MERVOK_TEST_CHILD=1"));
}

}  // namespace
}  // namespace mervok::platform
