// What the library leaves the host process: a key-provider child gets only its
// three streams, whatever the host or earlier platform calls hold open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "fakes/fake_platform.h"
#include "fakes/platform_defaults.h"
#include "host_text.h"
#include "mervok_sdk.h"

namespace {

using namespace mervok::test;

constexpr const char* kRequest =
    R"("request":{"workload":{"application":"app"},"resource":{"kind":"doc"},)"
    R"("preferred_artifact_profile":"envelope","purpose":"archive","labels":[],"attributes":{}})";

std::string protect_json(const std::string& plaintext_b64) {
  return R"({"key_source":{"kind":"managed_reference","key_reference":"k1"},"plaintext_b64":")" + plaintext_b64 +
         "\"," + kRequest + "}";
}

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

  EXPECT_NE(take(mervok_sdk_protect_bytes_with_envelope(client, protect_json("aGVsbG8=").c_str())), "(null)");
  EXPECT_EQ(last_error(), "");
  ::close(host_fd);
  mervok_sdk_client_free(client);
}

}  // namespace
