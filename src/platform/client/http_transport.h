#pragma once
// The HTTP(S) client of the platform routes: HTTP/1.1 over libcurl, with
// keep-alive connections reused across calls and threads of one agent.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/expected.h"

namespace mervok::platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

// The headers of a request, set in order.
struct HttpRequest {
  std::vector<HttpHeader> headers;

  // Replaces a header whose name is byte for byte the same, else appends.
  void set_header(std::string_view name, std::string_view value);
};

struct HttpResponse {
  long status = 0;
  std::string body;  // valid UTF-8: invalid sequences replaced by U+FFFD
};

struct HttpFailure {
  enum class Kind : std::uint8_t {
    Transport,  // no usable answer
    Status,     // final status 400 or above; body is the answer's text, or empty if unreadable
    BodyRead,   // the answer's body could not be read
  };
  Kind kind = Kind::Transport;
  std::string description;
  long status = 0;
  std::string body;
};

// Bodies larger than this are refused.
inline constexpr std::size_t kMaxResponseBody = 10 * 1024 * 1024;

class HttpAgent {
 public:
  // No overall time limit when timeout_secs is none; 0 is a limit of zero
  // seconds. Fails only where OpenSSL cannot be set up in this process.
  static expected<std::shared_ptr<HttpAgent>, HttpFailure> create(std::optional<std::uint64_t> timeout_secs);
  ~HttpAgent();
  HttpAgent(const HttpAgent&) = delete;
  HttpAgent& operator=(const HttpAgent&) = delete;

  // Follows redirects itself (at most 5, Authorization dropped after the first).
  // The parts are borrowed, so that a caller can build its headers once.
  expected<HttpResponse, HttpFailure> send(bool post, std::string_view url, std::span<const HttpHeader> headers,
                                           std::string_view body) const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Pool;
  explicit HttpAgent(std::optional<std::uint64_t> timeout_secs);
  std::optional<Clock::time_point> deadline() const;

  std::optional<std::uint64_t> timeout_secs_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace mervok::platform
