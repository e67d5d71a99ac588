#include "platform/client/http_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <mutex>
#include <utility>

#include "platform/client/curl_refusal.h"
#include "platform/client/http_text.h"
#include "platform/client/openssl_setup.h"
#include "platform/client/pooled_handle.h"
#include "platform/client/process_share.h"
#include "platform/client/resolver_lot.h"
#include "support/out_of_memory.h"
#include "support/utf8.h"

namespace mervok::platform {

namespace {

constexpr int kMaxRedirects = 5;
constexpr std::size_t kMaxIdleHandles = 100;

std::string readable_text(std::string&& body) {
  if (support::is_utf8(body)) return std::move(body);
  return support::utf8_lossy(body);
}

// Whether a hop failed in its TLS exchange, where an algorithm that OpenSSL
// left out may be the cause.
bool refused_in_tls(const HopOutcome& hop) {
  switch (hop.code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
      return !hop.headers_complete;
    default:
      return false;
  }
}

// Anything that goes wrong before the answer's headers are in is a transport
// failure; after them, the body could not be read.
expected<HttpResponse, HttpFailure> answer_of(HopOutcome&& hop) {
  if (hop.code != CURLE_OK && !hop.too_big) {
    if (!hop.headers_complete) return unexpected(transport_failure(std::move(hop.description)));
    if (hop.status >= 400) return unexpected(HttpFailure{HttpFailure::Kind::Status, {}, hop.status, {}});
    return unexpected(HttpFailure{HttpFailure::Kind::BodyRead, std::move(hop.description), hop.status, {}});
  }
  if (hop.status >= 400) {
    return unexpected(HttpFailure{
        HttpFailure::Kind::Status, {}, hop.status, hop.too_big ? std::string() : readable_text(std::move(hop.body))});
  }
  if (hop.too_big)
    return unexpected(HttpFailure{HttpFailure::Kind::BodyRead, "response too big for into_string", hop.status, {}});
  return HttpResponse{hop.status, readable_text(std::move(hop.body))};
}

}  // namespace

void HttpRequest::set_header(std::string_view name, std::string_view value) {
  for (HttpHeader& h : headers) {
    if (h.name == name) {
      h.value = value;
      return;
    }
  }
  headers.push_back({std::string(name), std::string(value)});
}

// The idle handles of one agent. After a fork, the child leaves those it
// inherited, at its first use of the pool or when the client is freed: their
// sockets are closed already, and the rest (memory, curl's own descriptors)
// is never touched through curl or OpenSSL, whose state the parent's threads
// may have had half changed. The parent goes on with them.
struct HttpAgent::Pool {
  std::vector<std::unique_ptr<PooledHandle>> idle;        // guarded by process_share.pools_mutex()
  std::uint64_t generation = process_share.generation();  // of the process that made the idle handles

  ~Pool() { inherited(); }

  expected<std::unique_ptr<PooledHandle>, HttpFailure> acquire() {
    {
      std::lock_guard lock(process_share.pools_mutex());
      inherited();
      if (!idle.empty()) {
        std::unique_ptr<PooledHandle> handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return PooledHandle::open();
  }
  void release(std::unique_ptr<PooledHandle> handle) {
    if (handle->still_resolving()) return resolver_lot().park(std::move(handle));
    if (!handle->keep()) return;
    std::lock_guard lock(process_share.pools_mutex());
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(handle));
  }

 private:
  // Leaves the idle handles when a fork made them the parent's.
  void inherited() noexcept {
    const std::uint64_t now = process_share.generation();
    if (generation == now) return;
    for (std::unique_ptr<PooledHandle>& handle : idle) static_cast<void>(handle.release());
    idle.clear();
    generation = now;
  }
};

expected<std::shared_ptr<HttpAgent>, HttpFailure> HttpAgent::create(std::optional<std::uint64_t> timeout_secs) {
  // Set up before the first call, so that running out of memory fails the
  // client's creation; any other refusal, of OpenSSL's or curl's, fails the
  // calls that meet it, which try again.
  if (auto unusable = set_up_openssl()) return unexpected(transport_failure(std::move(*unusable)));
  static_cast<void>(process_share.get());
  return std::shared_ptr<HttpAgent>(new HttpAgent(timeout_secs));
}

HttpAgent::HttpAgent(std::optional<std::uint64_t> timeout_secs)
    : timeout_secs_(timeout_secs), pool_(std::make_unique<Pool>()) {}

HttpAgent::~HttpAgent() = default;

std::optional<HttpAgent::Clock::time_point> HttpAgent::deadline() const {
  if (!timeout_secs_) return std::nullopt;
  const Clock::time_point now = Clock::now();
  // A limit beyond what the clock can hold is no limit in practice.
  const auto headroom = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (*timeout_secs_ > static_cast<std::uint64_t>(headroom)) return std::nullopt;
  return now + std::chrono::seconds(static_cast<std::int64_t>(*timeout_secs_));
}

expected<HttpResponse, HttpFailure> HttpAgent::send(bool post, std::string_view first_url,
                                                    std::span<const HttpHeader> headers, std::string_view body) const {
  if (auto problem = invalid_header(headers)) return unexpected(transport_failure(std::move(*problem)));
  const std::optional<Clock::time_point> until = deadline();
  std::string url(first_url);
  for (int redirects = 0;; ++redirects) {
    if (auto problem = invalid_url(url)) {
      return unexpected(transport_failure(describe(CURLE_URL_MALFORMAT, problem->c_str())));
    }
    std::optional<long> time_limit_ms;
    if (until) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now()).count();
      if (left <= 0) return unexpected(transport_failure("Timeout was reached: the overall time limit has passed"));
      time_limit_ms = static_cast<long>(std::min<std::int64_t>(left, LONG_MAX));
    }
    if (is_https(url)) {
      if (auto missing = openssl_unavailable(kNeedsTls)) return unexpected(transport_failure(std::move(*missing)));
    }
    auto handle = pool_->acquire();
    if (!handle) return unexpected(std::move(handle).error());
    if (auto refused = (*handle)->prepare(url, headers, post, body, redirects > 0, time_limit_ms)) {
      return unexpected(std::move(*refused));
    }
    HopOutcome hop = (*handle)->exchange();
    pool_->release(std::move(*handle));
    // curl's own CURLE_OUT_OF_MEMORY stays a transport failure: this curl also
    // gives it for a peer's header line beyond its limit.
    if (hop.out_of_memory) support::throw_out_of_memory();
    if (refused_in_tls(hop) && is_https(url)) {
      if (auto left_out = openssl_left_out_for_tls()) hop.description += " (" + *left_out + ")";
    }

    const bool redirect =
        hop.status == 301 || hop.status == 302 || hop.status == 303 || hop.status == 307 || hop.status == 308;
    if ((hop.code == CURLE_OK || hop.too_big) && redirect && !hop.location.empty()) {
      if (redirects == kMaxRedirects) return unexpected(transport_failure("too many redirects"));
      // The body and default headers of a request sent over TLS never go out in clear text.
      if (is_https(url) && !is_https(hop.location)) {
        return unexpected(transport_failure("refused a redirect from https to a URL without TLS"));
      }
      url = std::move(hop.location);
      if (hop.status <= 303) post = false;
      continue;
    }
    return answer_of(std::move(hop));
  }
}

}  // namespace mervok::platform
