/*
 * The plain stream over an accepted socket: reads and writes go straight to recv and send, and
 * each is retried when a signal interrupts it.
 */
#include "fakes/connection_stream.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>

namespace mervok::test {
namespace {

class PlainStream final : public ConnectionStream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}

  std::size_t read_some(char* buffer, std::size_t size) override {
    for (;;) {
      const ssize_t got = ::recv(fd_, buffer, size, 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return 0;
    }
  }

  bool write_all(std::string_view data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL keeps a peer that has gone away from raising SIGPIPE; a send that fails or
      // returns zero ends the write with false.
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<ConnectionStream> make_plain_stream(int fd) { return std::make_unique<PlainStream>(fd); }

}  // namespace mervok::test
