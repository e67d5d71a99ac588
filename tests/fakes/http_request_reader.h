#pragma once
// Reads HTTP/1.1 requests one after another from a connection: the head as it
// arrived (header names in their case and order) and the body, framed by
// Content-Length or by the chunked transfer coding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/connection_stream.h"
#include "fakes/platform_exchange.h"

namespace mervok::test {

struct RequestHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<Header> headers;

  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> find(std::string_view name) const;
  bool wants_close() const;
  bool expects_continue() const;
};

enum class ReadFailure : std::uint8_t {
  closed,     // the peer ended the connection between requests
  malformed,  // not HTTP, or cut off inside a request
  too_large,  // a head or body beyond the fake's limits
};

class HttpRequestReader {
 public:
  explicit HttpRequestReader(ConnectionStream& stream) : stream_(stream) {}

  // Empty on failure, which failure() then names.
  std::optional<RequestHead> read_head();
  std::optional<std::string> read_body(const RequestHead& head);
  ReadFailure failure() const { return failure_; }

 private:
  bool fill();
  std::nullopt_t fail(ReadFailure failure);
  std::optional<std::string> read_line();
  std::optional<std::string> read_exact(std::size_t size);
  std::optional<std::string> read_chunked();

  ConnectionStream& stream_;
  std::string buffer_;
  std::size_t start_ = 0;
  ReadFailure failure_ = ReadFailure::closed;
};

}  // namespace mervok::test
