#pragma once
// Keeps the calling thread's OpenSSL error queue as the host left it across
// one call into the library: the host's entries are set aside for the call
// and put back afterwards, and whatever the call (or libcurl) added is dropped.

#include <string>
#include <vector>

namespace mervok::support {

class OpenSslErrorQueueGuard {
 public:
  OpenSslErrorQueueGuard() noexcept;
  ~OpenSslErrorQueueGuard();
  OpenSslErrorQueueGuard(const OpenSslErrorQueueGuard&) = delete;
  OpenSslErrorQueueGuard& operator=(const OpenSslErrorQueueGuard&) = delete;

 private:
  struct Entry {
    unsigned long code = 0;
    std::string file;
    int line = 0;
    std::string function;
    bool has_data = false;
    std::string data;
  };
  std::vector<Entry> host_entries_;
};

}  // namespace mervok::support
