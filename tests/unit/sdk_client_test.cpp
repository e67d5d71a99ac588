// Client construction: base URL normalisation, default headers and their
// replacement rule, the Authorization value.
#include <gtest/gtest.h>

#include "platform/client/sdk_client.h"

namespace mervok::platform {
namespace {

// Checks how SdkClient::create turns a config into a base URL and a header list, with no network
// traffic. normalised returns either the stored base URL or the create error text. wire_headers
// runs apply_headers on a bare request and flattens the result into name=value; pairs, so each
// table row compares one string.
std::string normalised(const std::string& base_url) {
  auto client = SdkClient::create(SdkClientConfig{std::nullopt, base_url, {}, {}, {}, {}});
  return client ? client->base_url() : client.error().text();
}

TEST(SdkClient, BaseUrlNormalisation) {
  // Whitespace, including multibyte characters, is trimmed at both ends, then trailing slashes; an
  // inner space survives, and input that leaves nothing, or only slashes, is rejected.
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"  https://h.example/api//  ", "https://h.example/api"},
      {"\t\xC2\xA0https://h\xE3\x80\x80", "https://h"},
      {"https://h/ /", "https://h/ "},
      {"https://h/a/b", "https://h/a/b"},
      {"", "Invalid input: base_url cannot be empty"},
      {"   ", "Invalid input: base_url cannot be empty"},
      {"/", "Invalid input: base_url cannot be empty"},
      {" /// ", "Invalid input: base_url cannot be empty"},
      {"\xE2\x80\xA8/", "Invalid input: base_url cannot be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalised(c.input), c.expected) << c.input;
}

std::string wire_headers(const SdkClientConfig& config, bool post) {
  auto client = SdkClient::create(config);
  EXPECT_TRUE(client.has_value());
  HttpRequest request;
  // Content-Type is set before apply_headers, as for a POST, so the rows show where the client's
  // headers land relative to it.
  if (post) request.set_header("Content-Type", "application/json");
  client->apply_headers(request);
  std::string out;
  for (const auto& h : request.headers) out += h.name + "=" + h.value + ";";
  return out;
}

TEST(SdkClient, HeaderAssemblyAndReplacement) {
  SdkClientConfig base{std::nullopt, "http://h", {}, {}, {}, {}};
  // A token or tenant that is blank after trimming adds nothing. Extras are sorted by name, and a
  // header added later replaces one with exactly the same name in place, while a copy whose name
  // differs only in case stays.
  const struct {
    std::optional<std::string> token, tenant, user;
    TextMap headers;
    bool post;
    const char* expected;
  } cases[] = {
      {{}, {}, {}, {{"b", "2"}, {"a", "1"}}, false, "a=1;b=2;"},
      {" tok ", " t1 ", "u", {}, true,
       "Content-Type=application/json;x-mervok-tenant-id=t1;x-mervok-user-id=u;Authorization=Bearer tok;"},
      {"  ", "  ", {}, {{"x-mervok-tenant-id", "a"}}, false, "x-mervok-tenant-id=a;"},
      {{}, "b", {}, {{"x-mervok-tenant-id", "a"}, {"X-Mervok-Tenant-Id", "c"}}, false,
       "X-Mervok-Tenant-Id=c;x-mervok-tenant-id=b;"},
      {{}, {}, {}, {{"Content-Type", "text/plain"}, {"content-type", "x"}}, true,
       "Content-Type=text/plain;content-type=x;"},
      {{}, {}, {}, {{"Authorization", "Basic x"}}, false, "Authorization=Basic x;"},
      {"t", {}, {}, {{"Authorization", "Basic x"}, {"authorization", "y"}}, false,
       "Authorization=Bearer t;authorization=y;"},
  };
  for (const auto& c : cases) {
    SdkClientConfig config = base;
    config.bearer_token = c.token;
    config.tenant_id = c.tenant;
    config.user_id = c.user;
    config.headers = c.headers;
    EXPECT_EQ(wire_headers(config, c.post), c.expected);
  }
}

}  // namespace
}  // namespace mervok::platform
