// What the library leaves the host process: a key-provider child gets only its
// three streams, whatever the host or earlier platform calls hold open; a call
// that runs out of memory fails alone and the host goes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_platform.h"
#include "fakes/platform_defaults.h"
#include "fakes/sanitizers.h"
#include "forked_child.h"
#include "host_text.h"
#include "mervok_sdk.h"

namespace {

using namespace mervok::test;

constexpr const char* kRequest =
    R"("request":{"workload":{"application":"app"},"resource":{"kind":"doc"},)"
    R"("preferred_artifact_profile":"envelope","purpose":"archive","labels":[],"attributes":{}})";

constexpr const char* kManagedKey = R"({"kind":"managed_reference","key_reference":"k1"})";

mervok_sdk_client* client_with_fixture(const FakePlatform& platform, const std::string& mode) {
  const std::string options = R"({"base_url":")" + platform.base_url() +
                              R"(","managed_symmetric_key_providers":[{"kind":"command","name":"fixture",)"
                              R"("command":")" MERVOK_KEY_PROVIDER_FIXTURE R"(","args":[")" +
                              mode + R"("]}]})";
  return mervok_sdk_client_new(options.c_str());
}

TEST(HostProcess, KeyProviderChildGetsOnlyItsThreeStreams) {
  FakePlatform platform;
  platform.set_response(routes::key_access_plan, wrapped_key_plan("wrap", "envelope"));
  mervok_sdk_client* client = client_with_fixture(platform, "only-standard-streams");
  ASSERT_NE(client, nullptr) << last_error();
  // The host's own descriptor, left inheritable on purpose.
  const int host_fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(host_fd, 0);
  ASSERT_EQ(::fcntl(host_fd, F_GETFD) & FD_CLOEXEC, 0);
  // Platform calls first, so that pooled connections are open during the resolve.
  EXPECT_NE(take(mervok_sdk_bootstrap(client)), "(null)") << last_error();
  EXPECT_NE(take(mervok_sdk_whoami(client)), "(null)") << last_error();

  EXPECT_NE(
      take(mervok_sdk_protect_bytes_with_envelope(client, protect_json(kManagedKey, "aGVsbG8=", kRequest).c_str())),
      "(null)");
  EXPECT_EQ(last_error(), "");
  ::close(host_fd);
  mervok_sdk_client_free(client);
}

// The sanitizers reserve address space beyond any limit.
constexpr bool kAddressSpaceLimitWorks = !kAddressSanitizer && !kThreadSanitizer;

std::size_t address_space_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// "ok", or the last error of the failed call.
std::string outcome(char* result) {
  if (result == nullptr) return last_error();
  mervok_sdk_string_free(result);
  return "ok";
}

constexpr const char* kKeyB64 = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
constexpr std::size_t kMiB = std::size_t{1} << 20;

using Export = char* (*)(const mervok_sdk_client*, const char*);

// Each call with a 64 MiB payload under an address space limited to 64 to 448
// MiB above its current size either succeeds or fails with the out-of-memory
// text alone; the host goes on, and the next call with room succeeds.
TEST(HostProcess, RunningOutOfMemoryFailsTheCallNotTheHost) {
  if (!kAddressSpaceLimitWorks) GTEST_SKIP() << "sanitizers reserve address space beyond any limit";
  FakePlatform platform;
  const std::string payload_b64(64 * kMiB / 3 * 4, 'A');
  const std::string protect = protect_json(inline_key(kKeyB64), payload_b64, kRequest);
  const std::string small = protect_json(inline_key(kKeyB64), "aGVsbG8=", kRequest);
  const std::string sign = std::string(R"({"signing_key_b64":")") + kKeyB64 + R"(","content_b64":")" + payload_b64 +
                           "\"," + kRequest + "}";
  const std::string report = in_forked_child([&] {
    mervok_sdk_client* client = mervok_sdk_client_new((R"({"base_url":")" + platform.base_url() + R"("})").c_str());
    char* sealed = mervok_sdk_protect_bytes_with_envelope(client, protect.c_str());
    if (sealed == nullptr) return "no artifact to open: " + last_error();
    const std::string access = R"({"key_source":)" + inline_key(kKeyB64) + R"(,"artifact_bytes_b64":")" +
                               member(sealed, "artifact_bytes_b64") + "\"}";
    mervok_sdk_string_free(sealed);
    const struct {
      const char* name;
      Export call;
      const std::string& argument;
    } calls[] = {
        {"envelope protect", mervok_sdk_protect_bytes_with_envelope, protect},
        {"envelope access", mervok_sdk_access_bytes_with_envelope, access},
        {"tdf protect", mervok_sdk_protect_bytes_with_tdf, protect},
        {"sign", mervok_sdk_sign_bytes_with_detached_signature, sign},
    };
    rlimit original{};
    ::getrlimit(RLIMIT_AS, &original);
    std::string lines;
    for (const auto& c : calls) {
      for (std::size_t room = 64 * kMiB; room <= 448 * kMiB; room += 128 * kMiB) {
        rlimit limited = original;
        limited.rlim_cur = address_space_bytes() + room;
        ::setrlimit(RLIMIT_AS, &limited);
        char* result = c.call(client, c.argument.c_str());
        ::setrlimit(RLIMIT_AS, &original);
        lines += std::string(c.name) + " " + std::to_string(room / kMiB) + " MiB " + outcome(result);
        lines += ", then " + outcome(mervok_sdk_protect_bytes_with_envelope(client, small.c_str())) + "\n";
      }
      lines += std::string(c.name) + " unlimited " + outcome(c.call(client, c.argument.c_str())) + "\n";
    }
    mervok_sdk_client_free(client);
    return lines;
  });
  const std::string out_of_memory = "Connection error: out of memory while handling the call";
  std::istringstream lines(report);
  std::vector<std::string> seen;
  for (std::string line; std::getline(lines, line);) seen.push_back(line);
  ASSERT_EQ(seen.size(), 4u * 5u) << report;
  // The payload and its ciphertext alone take more than the smallest room.
  EXPECT_EQ(seen.front(), "envelope protect 64 MiB " + out_of_memory + ", then ok");
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const std::string& line = seen[i];
    if (i % 5 == 4) {
      EXPECT_TRUE(line.ends_with(" unlimited ok")) << line;
    } else {
      EXPECT_TRUE(line.ends_with(" MiB ok, then ok") || line.ends_with(" MiB " + out_of_memory + ", then ok")) << line;
    }
  }
}

// Every descriptor the process may still open is taken, under a limit lowered
// just above those already open, until the guard goes; the limit is put back.
class NoDescriptorLeft {
 public:
  NoDescriptorLeft() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = highest_open() + 16;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    limit_ = lowered.rlim_cur;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  }
  ~NoDescriptorLeft() {
    for (const int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoDescriptorLeft(const NoDescriptorLeft&) = delete;
  NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;
  rlim_t limit() const { return limit_; }

 private:
  static rlim_t highest_open() {
    rlim_t highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max<rlim_t>(highest, std::stoul(entry.path().filename().string()));
    }
    return highest;
  }
  rlimit saved_{};
  rlim_t limit_ = 0;
  std::vector<int> taken_;
};

// A process out of descriptors is told so, with its limit, by a platform call
// that needs a connection and by a key command; neither is taken for the
// network, and the client works again once descriptors are free.
TEST(HostProcess, RunningOutOfDescriptorsSaysSo) {
  FakePlatform platform;
  platform.set_response(routes::key_access_plan, wrapped_key_plan("wrap", "envelope"));
  mervok_sdk_client* warm = client_with_fixture(platform, "valid");
  mervok_sdk_client* fresh = client_with_fixture(platform, "valid");
  ASSERT_NE(warm, nullptr) << last_error();
  ASSERT_NE(fresh, nullptr) << last_error();
  // A host name needs curl's resolver, which needs descriptors of its own:
  // without them, it never gets to ask for the name.
  mervok_sdk_client* by_name = mervok_sdk_client_new(R"({"base_url":"http://mervok-test.invalid:1"})");
  ASSERT_NE(by_name, nullptr) << last_error();
  const std::string protect = protect_json(kManagedKey, "aGVsbG8=", kRequest);
  // The warm client's kept connection serves the platform calls of a protect,
  // which then fails at its key command.
  ASSERT_EQ(outcome(mervok_sdk_whoami(warm)), "ok");
  {
    const NoDescriptorLeft exhausted;
    const std::string limit = "this process may have at most " + std::to_string(exhausted.limit()) + " open files";
    EXPECT_EQ(outcome(mervok_sdk_whoami(fresh)), "Connection error: too many open files: " + limit);
    EXPECT_EQ(outcome(mervok_sdk_whoami(by_name)), "Connection error: too many open files: " + limit);
    EXPECT_EQ(outcome(mervok_sdk_protect_bytes_with_envelope(warm, protect.c_str())),
              "Connection error: failed to launch managed symmetric key provider command \"" MERVOK_KEY_PROVIDER_FIXTURE
              "\": Too many open files (os error 24): " +
                  limit);
  }
  EXPECT_EQ(outcome(mervok_sdk_whoami(fresh)), "ok");
  mervok_sdk_client_free(by_name);
  mervok_sdk_client_free(warm);
  mervok_sdk_client_free(fresh);
}

}  // namespace
