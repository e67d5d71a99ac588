#pragma once
// One curl handle with its own connection, as the agents' pools keep them.

#include <curl/curl.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/client/http_transport.h"
#include "platform/client/process_share.h"
#include "support/expected.h"

namespace mervok::platform {

// What one exchange (one hop of a redirect chain) left behind.
struct HopOutcome {
  CURLcode code = CURLE_OK;
  long status = 0;
  bool headers_complete = false;  // the final answer's status line and headers have all arrived
  bool too_big = false;
  bool out_of_memory = false;     // the body found no room
  int descriptors_exhausted = 0;  // the error number of a socket that found no descriptor left
  std::string body;
  std::string location;  // the absolute redirect target, if the answer names one
  std::string description;
};

// One curl handle with its own connection, configured once, driven through a
// multi handle of its own: curl works inside OpenSSL work, and waits for its
// sockets outside it, so that a fork never waits for the network. A request
// changes only its URL, method and body, time limit and, when they differ
// from the last request's, its headers. A handle that refused an option is
// dropped, never used for a request nor kept.
class PooledHandle {
 public:
  // A handle with its fixed options.
  static expected<std::unique_ptr<PooledHandle>, HttpFailure> open();
  // Whatever part is made is released if a later part fails.
  PooledHandle();
  // In the order curl asks for; the sockets stay listed until the last is closed.
  ~PooledHandle();
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;

  // Sets the options of one request.
  std::optional<HttpFailure> prepare(const std::string& url, std::span<const HttpHeader> headers, bool post,
                                     std::string_view body, bool drop_authorization, std::optional<long> time_limit_ms);

  // Sends the prepared request and collects its answer; no redirect is followed.
  HopOutcome exchange();

  bool keep() const { return keep_; }

 private:
  struct MultiDeleter {
    void operator()(CURLM* multi) const noexcept;
  };
  struct EasyDeleter {
    void operator()(CURL* easy) const noexcept;
  };
  struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
  };
  using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

  CURL* easy() const noexcept { return easy_.get(); }
  std::optional<HttpFailure> configure(CURLSH* share);
  CURLcode perform();
  void detach() noexcept;
  CURLcode use_headers(std::span<const HttpHeader> headers, bool drop_authorization);
  bool kept_connection_is_stale() const;
  static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) noexcept;
  static int close_socket(void* user, curl_socket_t socket) noexcept;
  static size_t note_header(char* data, size_t size, size_t count, void* user);
  static size_t collect_body(char* data, size_t size, size_t count, void* user) noexcept;

  // Declared first, so that they outlive the curl handles, whose cleanup closes them.
  ListedSockets sockets_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  bool attached_ = false;
  bool keep_ = true;
  Slist list_;
  std::vector<HttpHeader> listed_;
  bool listed_without_authorization_ = false;
  HopOutcome outcome_;
  std::array<char, CURL_ERROR_SIZE> error_text_{};
};

}  // namespace mervok::platform
