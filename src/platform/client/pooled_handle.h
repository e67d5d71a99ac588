#pragma once
// One curl handle with its own connection, as the agents' pools keep them.

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/client/http_transport.h"
#include "platform/client/process_share.h"
#include "support/expected.h"
#include "support/fork_gate.h"

namespace mervok::platform {

// What one exchange (one hop of a redirect chain) left behind.
struct HopOutcome {
  CURLcode code = CURLE_OK;
  long status = 0;
  bool headers_complete = false;  // the final answer's status line and headers have all arrived
  bool too_big = false;
  bool out_of_memory = false;     // the body, or the restart of the random generator, found no room
  int descriptors_exhausted = 0;  // the error number of a socket that found no descriptor left
  std::string body;
  std::string location;  // the absolute redirect target, if the answer names one
  std::string description;
};

// One curl handle with its own connection, configured once, driven through a
// multi handle of its own: curl works inside OpenSSL work, and waits for its
// sockets outside it, so that a fork never waits for the network. Nothing
// waits for a name resolution either (see resolver_lot.h). A request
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

  // The last exchange ran out of time while its name was still resolving:
  // the handle is still in its multi handle and goes to the resolver lot.
  bool still_resolving() const { return still_resolving_; }
  // The lot holds the resolution's place from now on.
  void hand_resolution_to_lot() noexcept { resolution_admitted_ = false; }

  // Whether the resolution of a parked handle is over, so that cleaning it
  // waits for nothing: its multi handle has an event that nothing drove.
  bool resolution_over() noexcept;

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
  using Clock = std::chrono::steady_clock;
  CURLcode perform();
  CURLcode drive(support::OpenSslWork& work, Clock::time_point resolution_limit);
  bool await_resolution(support::OpenSslWork& work, Clock::time_point resolution_limit);
  bool wait_for_room(support::OpenSslWork& work, Clock::time_point resolution_limit);
  CURLcode shorten_limits();
  CURLcode resolution_timed_out() noexcept;
  void end_resolution() noexcept;
  static int start_resolution(void* resolver, void* reserved, void* user) noexcept;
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
  const char* url_ = "";  // the request's, while it is prepared
  std::optional<long> time_limit_ms_;
  Clock::time_point started_;  // of the last exchange
  bool connect_limit_shortened_ = false;
  bool resolution_admitted_ = false;  // this hop's resolution holds a place in the resolver lot
  bool resolution_refused_ = false;
  bool still_resolving_ = false;
  std::array<char, CURL_ERROR_SIZE> error_text_{};
};

}  // namespace mervok::platform
