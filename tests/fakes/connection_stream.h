#pragma once
// A byte stream over one accepted socket, plain or TLS, so that the HTTP side
// of the fake does not care which. Reads and writes block; shutting the socket
// down from another thread wakes them.

#include <cstddef>
#include <memory>
#include <string_view>

namespace mervok::test {

class ConnectionStream {
 public:
  virtual ~ConnectionStream() = default;
  // Bytes read into `buffer`; 0 at the end of the stream or on failure.
  virtual std::size_t read_some(char* buffer, std::size_t size) = 0;
  virtual bool write_all(std::string_view data) = 0;
  // Ends the stream the orderly way (TLS close_notify); abrupt closes skip it.
  virtual void close_politely() {}
};

// The socket stays owned by the caller.
std::unique_ptr<ConnectionStream> make_plain_stream(int fd);

}  // namespace mervok::test
