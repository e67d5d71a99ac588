#include "platform/client/pooled_handle.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <new>
#include <thread>
#include <utility>

#include "platform/client/curl_refusal.h"
#include "platform/client/http_text.h"
#include "platform/client/random_generator.h"
#include "platform/client/resolver_lot.h"
#include "platform/client/tls_context.h"
#include "support/file_limit.h"
#include "support/fork_gate.h"
#include "support/out_of_memory.h"
#include "support/version.h"

namespace mervok::platform {

namespace {

constexpr long kConnectTimeoutMs = 30'000;
// The longest a wait for the sockets lasts before curl looks again, as curl_easy_perform waits.
constexpr int kPollMs = 1000;
constexpr std::string_view kUserAgent = "mervok-sdk/" MERVOK_SDK_VERSION_TEXT;

// A context curl made for a connection.
CURLcode configure_connection_tls(CURL*, void* ssl_ctx, void*) {
  return configure_tls_context(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

bool same_headers(std::span<const HttpHeader> a, std::span<const HttpHeader> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const HttpHeader& x, const HttpHeader& y) { return x.name == y.name && x.value == y.value; });
}

// What a hop that found no file descriptor left says.
std::string open_files_exhausted(int code) {
  if (code == ENFILE) return "too many open files in the system";
  return "too many open files: " + support::open_file_limit_text();
}

bool out_of_descriptors(int code) { return code == EMFILE || code == ENFILE; }

// The error number when the process has no descriptor left, else 0. curl's
// resolver needs descriptors of its own, and without them reports only a
// name it could not resolve.
int descriptor_shortage() noexcept {
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe >= 0) {
    ::close(probe);
    return 0;
  }
  return out_of_descriptors(errno) ? errno : 0;
}

// How long a call that waits for room in the resolver lot sleeps between looks.
constexpr std::chrono::milliseconds kRoomPoll{10};
// The end of a resolution's time limit, in which curl is driven only when the
// resolver has answered: longer than any delay between a look at the clock
// here and curl's own.
constexpr std::chrono::milliseconds kLastStretch{50};

std::int64_t ceil_ms(std::chrono::steady_clock::duration left) {
  return std::max<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0);
}

std::int64_t elapsed_whole_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Whether curl resolves the URL's host on a thread: all but IP addresses and
// localhost names, as curl's own URL parser reads them. When that cannot be
// told (no memory), it is taken to.
bool resolves_on_a_thread(const char* url) noexcept {
  struct UrlDeleter {
    void operator()(CURLU* parsed) const noexcept { curl_url_cleanup(parsed); }
  };
  const std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  char* host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return true;
  }
  const std::string_view name(host);
  in_addr address{};
  const bool made_up = name.starts_with('[') || ::inet_pton(AF_INET, host, &address) == 1 ||
                       iequals(name, "localhost") ||
                       (name.size() > 10 && iequals(name.substr(name.size() - 10), ".localhost"));
  curl_free(host);
  return !made_up;
}

// libcurl 7.88's text for a hop whose time ran out as it was about to start
// resolving the name: the same failure as a resolution that ran out of time.
bool curl_timed_out_resolving(CURLcode code, const char* text) {
  return code == CURLE_OPERATION_TIMEDOUT && std::string_view(text).starts_with("Failed to resolve host '");
}

CURLcode multi_refusal(CURLMcode code) {
  if (code == CURLM_OK) return CURLE_OK;
  return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
}

}  // namespace

void PooledHandle::MultiDeleter::operator()(CURLM* multi) const noexcept {
  support::OpenSslWork work;
  curl_multi_cleanup(multi);
}

void PooledHandle::EasyDeleter::operator()(CURL* easy) const noexcept {
  support::OpenSslWork work;
  curl_easy_cleanup(easy);
}

// A handle with its fixed options.
expected<std::unique_ptr<PooledHandle>, HttpFailure> PooledHandle::open() {
  auto share = process_share.get();
  if (!share) return unexpected(std::move(share).error());
  auto handle = std::make_unique<PooledHandle>();
  if (auto refused = handle->configure(*share)) return unexpected(std::move(*refused));
  return handle;
}
// Whatever part is made is released if a later part fails.
PooledHandle::PooledHandle() {
  support::OpenSslWork work;
  easy_.reset(curl_easy_init());
  multi_.reset(curl_multi_init());
  if (!easy_ || !multi_) support::throw_out_of_memory();
}
// In the order curl asks for; the sockets stay listed until the last is closed.
PooledHandle::~PooledHandle() {
  end_resolution();
  detach();
  multi_.reset();
  easy_.reset();
}
// Sets the options of one request.
std::optional<HttpFailure> PooledHandle::prepare(const std::string& url, std::span<const HttpHeader> headers, bool post,
                                                 std::string_view body, bool drop_authorization,
                                                 std::optional<long> time_limit_ms) {
  const bool stale = kept_connection_is_stale();
  detach();
  url_ = url.c_str();
  time_limit_ms_ = time_limit_ms;
  if (auto refused = refusal(use_headers(headers, drop_authorization))) return refused;
  if (std::exchange(connect_limit_shortened_, false)) {
    if (auto refused = refusal(curl_easy_setopt(easy(), CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs))) {
      connect_limit_shortened_ = true;
      return refused;
    }
  }
  return refusal(first_refusal({
      curl_easy_setopt(easy(), CURLOPT_URL, url.c_str()),
      post ? first_refusal({
                 curl_easy_setopt(easy(), CURLOPT_POST, 1L),
                 curl_easy_setopt(easy(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
                 curl_easy_setopt(easy(), CURLOPT_POSTFIELDS, body.empty() ? "" : body.data()),
             })
           : curl_easy_setopt(easy(), CURLOPT_HTTPGET, 1L),
      curl_easy_setopt(easy(), CURLOPT_TIMEOUT_MS, time_limit_ms.value_or(0L)),
      // The answer to a request is what the server sent for it: a kept
      // connection with input already waiting, or closed by the peer, is left.
      curl_easy_setopt(easy(), CURLOPT_FRESH_CONNECT, stale ? 1L : 0L),
  }));
}

// Sends the prepared request and collects its answer; no redirect is followed.
HopOutcome PooledHandle::exchange() {
  outcome_ = HopOutcome{};
  error_text_[0] = '\0';
  still_resolving_ = false;
  outcome_.code = perform();
  if (!still_resolving_) end_resolution();
  // The body is the caller's: a handle that cannot let go of it is not kept.
  keep_ = curl_easy_setopt(easy(), CURLOPT_POSTFIELDS, nullptr) == CURLE_OK;
  curl_easy_getinfo(easy(), CURLINFO_RESPONSE_CODE, &outcome_.status);
  const char* location = nullptr;
  curl_easy_getinfo(easy(), CURLINFO_REDIRECT_URL, &location);
  if (location != nullptr) outcome_.location = location;
  if ((outcome_.code == CURLE_COULDNT_RESOLVE_HOST || outcome_.code == CURLE_COULDNT_CONNECT) &&
      outcome_.descriptors_exhausted == 0) {
    outcome_.descriptors_exhausted = descriptor_shortage();
  }
  if (curl_timed_out_resolving(outcome_.code, error_text_.data())) outcome_.code = resolution_timed_out();
  if (outcome_.code != CURLE_OK) {
    outcome_.description = outcome_.descriptors_exhausted != 0 ? open_files_exhausted(outcome_.descriptors_exhausted)
                                                               : describe(outcome_.code, error_text_.data());
  }
  return std::move(outcome_);
}

// Options that never change: no proxy, whatever the environment names, and
// only the TLS versions, ciphers, groups and roots chosen here. The multi
// handle keeps the one connection, as curl_easy_perform's own would.
std::optional<HttpFailure> PooledHandle::configure(CURLSH* share) {
  if (auto refused = refusal(multi_refusal(curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, 1L)))) {
    return refused;
  }
  return refusal(first_refusal({
      curl_easy_setopt(easy(), CURLOPT_SHARE, share),
      curl_easy_setopt(easy(), CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(easy(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)),
      curl_easy_setopt(easy(), CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(easy(), CURLOPT_PROXY, ""),
      curl_easy_setopt(easy(), CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs),
      curl_easy_setopt(easy(), CURLOPT_ACCEPT_ENCODING, "gzip"),
      curl_easy_setopt(easy(), CURLOPT_USERAGENT, kUserAgent.data()),
      curl_easy_setopt(easy(), CURLOPT_MAXCONNECTS, 1L),
      curl_easy_setopt(easy(), CURLOPT_FOLLOWLOCATION, 0L),
      curl_easy_setopt(easy(), CURLOPT_SSLVERSION,
                       static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3)),
      curl_easy_setopt(easy(), CURLOPT_CAINFO, nullptr),
      curl_easy_setopt(easy(), CURLOPT_CAPATH, nullptr),
      curl_easy_setopt(easy(), CURLOPT_SSL_CTX_FUNCTION, &configure_connection_tls),
      curl_easy_setopt(easy(), CURLOPT_OPENSOCKETFUNCTION, &PooledHandle::open_socket),
      curl_easy_setopt(easy(), CURLOPT_OPENSOCKETDATA, this),
      curl_easy_setopt(easy(), CURLOPT_CLOSESOCKETFUNCTION, &PooledHandle::close_socket),
      curl_easy_setopt(easy(), CURLOPT_CLOSESOCKETDATA, this),
      curl_easy_setopt(easy(), CURLOPT_HEADERFUNCTION, &PooledHandle::note_header),
      curl_easy_setopt(easy(), CURLOPT_HEADERDATA, this),
      curl_easy_setopt(easy(), CURLOPT_WRITEFUNCTION, &PooledHandle::collect_body),
      curl_easy_setopt(easy(), CURLOPT_WRITEDATA, this),
      curl_easy_setopt(easy(), CURLOPT_ERRORBUFFER, error_text_.data()),
      // A resolver thread still running when the handle leaves its multi
      // handle is left behind, never waited for.
      curl_easy_setopt(easy(), CURLOPT_QUICK_EXIT, 1L),
      curl_easy_setopt(easy(), CURLOPT_RESOLVER_START_FUNCTION, &PooledHandle::start_resolution),
      curl_easy_setopt(easy(), CURLOPT_RESOLVER_START_DATA, this),
  }));
}

// The transfer, as curl_easy_perform runs it, but for the wait for the
// sockets, which is outside OpenSSL work, and for the time limit of a name
// resolution, which is kept here: at the limit curl would end the transfer and
// leave its resolver thread behind, uncounted. A resolution that found no
// room waits outside OpenSSL work for one, within the same limit.
CURLcode PooledHandle::perform() {
  support::OpenSslWork work;
  if (is_https(url_) && !restart_failed_random_generator()) {
    outcome_.out_of_memory = true;
    return CURLE_OUT_OF_MEMORY;
  }
  started_ = Clock::now();
  const Clock::time_point resolution_limit =
      started_ + std::chrono::milliseconds(std::min(time_limit_ms_.value_or(kConnectTimeoutMs), kConnectTimeoutMs));
  for (;;) {
    resolver_lot().clean();
    resolution_refused_ = false;
    if (const CURLMcode added = curl_multi_add_handle(multi_.get(), easy()); added != CURLM_OK) {
      return added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    }
    attached_ = true;
    const CURLcode result = drive(work, resolution_limit);
    if (!resolution_refused_ || still_resolving_) return result;
    detach();
    if (!wait_for_room(work, resolution_limit)) return resolution_timed_out();
    if (const CURLcode refused = shorten_limits(); refused != CURLE_OK) return refused;
  }
}

CURLcode PooledHandle::drive(support::OpenSslWork& work, Clock::time_point resolution_limit) {
  for (;;) {
    if (resolution_admitted_ && !await_resolution(work, resolution_limit)) {
      still_resolving_ = true;
      return resolution_timed_out();
    }
    int running = 0;
    if (const CURLMcode performed = curl_multi_perform(multi_.get(), &running); performed != CURLM_OK) {
      return multi_refusal(performed);
    }
    if (running == 0) {
      int queued = 0;
      const CURLMsg* message = curl_multi_info_read(multi_.get(), &queued);
      if (message != nullptr && message->msg == CURLMSG_DONE) return message->data.result;
      // Not running and no result is beyond curl's contract: a failure, never a hang.
      return CURLE_FAILED_INIT;
    }
    int wait_ms = kPollMs;
    if (resolution_admitted_) {
      wait_ms =
          static_cast<int>(std::min<std::int64_t>(wait_ms, ceil_ms(resolution_limit - kLastStretch - Clock::now())));
    }
    const support::OpenSslWork::Outside waiting(work);
    if (const CURLMcode polled = curl_multi_poll(multi_.get(), nullptr, 0, wait_ms, nullptr); polled != CURLM_OK) {
      return multi_refusal(polled);
    }
  }
}

// True while curl may be driven: before the last stretch of the resolution's
// limit, or once the resolver has answered. False at the limit. In the last
// stretch curl's own limit, a hair later than this one, is near: a transfer
// that curl timed out itself would leave its resolver thread behind, so it is
// driven there only when the resolver answered, and is looked at every
// millisecond (its timers have run out, so a wait of curl's would not wait).
bool PooledHandle::await_resolution(support::OpenSslWork& work, Clock::time_point resolution_limit) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= resolution_limit) return false;
    if (now < resolution_limit - kLastStretch || resolution_over()) return true;
    const support::OpenSslWork::Outside waiting(work);
    std::this_thread::sleep_for(std::min<Clock::duration>(resolution_limit - now, std::chrono::milliseconds(1)));
  }
}

// Room is made by other calls' resolutions as they end; those of parked
// handles end unannounced, so the lot is looked at again every few milliseconds.
bool PooledHandle::wait_for_room(support::OpenSslWork& work, Clock::time_point resolution_limit) {
  for (;;) {
    if (resolver_lot().has_room()) return true;
    const Clock::duration left = resolution_limit - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const support::OpenSslWork::Outside waiting(work);
    std::this_thread::sleep_for(std::min<Clock::duration>(left, kRoomPoll));
  }
}

// A transfer that starts again has only what is left of the hop's time.
CURLcode PooledHandle::shorten_limits() {
  const long elapsed_ms = static_cast<long>(elapsed_whole_ms(started_));
  connect_limit_shortened_ = true;
  return first_refusal({
      curl_easy_setopt(easy(), CURLOPT_TIMEOUT_MS, time_limit_ms_ ? std::max(*time_limit_ms_ - elapsed_ms, 1L) : 0L),
      curl_easy_setopt(easy(), CURLOPT_CONNECTTIMEOUT_MS, std::max(kConnectTimeoutMs - elapsed_ms, 1L)),
  });
}

// What curl says when the time runs out during a resolution.
CURLcode PooledHandle::resolution_timed_out() noexcept {
  std::snprintf(error_text_.data(), error_text_.size(), "Resolving timed out after %lld milliseconds",
                static_cast<long long>(elapsed_whole_ms(started_)));
  return CURLE_OPERATION_TIMEDOUT;
}

void PooledHandle::end_resolution() noexcept {
  if (std::exchange(resolution_admitted_, false)) resolver_lot().ended();
}

bool PooledHandle::resolution_over() noexcept {
  int events = 0;
  return curl_multi_wait(multi_.get(), nullptr, 0, 0, &events) == CURLM_OK && events > 0;
}

// A name curl resolves on a thread of its own takes a place in the resolver
// lot, or is refused while there is none (curl then ends the transfer);
// addresses and localhost names curl makes up itself take none.
int PooledHandle::start_resolution(void*, void*, void* user) noexcept {
  auto* self = static_cast<PooledHandle*>(user);
  if (self->resolution_admitted_ || !resolves_on_a_thread(self->url_)) return 0;
  if (!resolver_lot().admit()) {
    self->resolution_refused_ = true;
    return 1;
  }
  self->resolution_admitted_ = true;
  return 0;
}

// The handle leaves its multi handle before its options change, as it does
// after curl_easy_perform; its connection stays in the multi handle's keep.
void PooledHandle::detach() noexcept {
  if (!std::exchange(attached_, false)) return;
  support::OpenSslWork work;
  curl_multi_remove_handle(multi_.get(), easy());
}

CURLcode PooledHandle::use_headers(std::span<const HttpHeader> headers, bool drop_authorization) {
  if (list_ && drop_authorization == listed_without_authorization_ && same_headers(headers, listed_)) {
    return CURLE_OK;
  }
  Slist list;
  auto append = [&](const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (head == nullptr) return false;  // the list is as it was
    if (!list) list.reset(head);
    return true;
  };
  if (!append("Expect:")) return CURLE_OUT_OF_MEMORY;  // never wait for a 100-continue round trip
  for (const HttpHeader& h : headers) {
    if (drop_authorization && iequals(h.name, "Authorization")) continue;
    // An empty value needs the "name;" form, since "name:" removes a header.
    if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return CURLE_OUT_OF_MEMORY;
  }
  std::vector<HttpHeader> listed(headers.begin(), headers.end());
  if (const CURLcode refused = curl_easy_setopt(easy(), CURLOPT_HTTPHEADER, list.get()); refused != CURLE_OK) {
    return refused;
  }
  list_ = std::move(list);
  listed_ = std::move(listed);
  listed_without_authorization_ = drop_authorization;
  return CURLE_OK;
}

bool PooledHandle::kept_connection_is_stale() const {
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy(), CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) {
    return false;
  }
  pollfd waiting{socket, POLLIN, 0};
  return ::poll(&waiting, 1, 0) != 0;
}

// Close-on-exec, so that platform connections never leak into child
// processes the host starts, and listed, so that a forked child can close
// its copy.
curl_socket_t PooledHandle::open_socket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
  auto* self = static_cast<PooledHandle*>(user);
  // A socket is opened once the name is resolved.
  self->end_resolution();
  std::vector<curl_socket_t>& open = self->sockets_.open();
  try {
    open.reserve(open.size() + 1);
  } catch (const std::bad_alloc&) {
    self->outcome_.out_of_memory = true;
    return CURL_SOCKET_BAD;
  }
  const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket != CURL_SOCKET_BAD) {
    open.push_back(socket);
  } else if (out_of_descriptors(errno)) {
    self->outcome_.descriptors_exhausted = errno;
  }
  return socket;
}

// Only a socket still listed is ours to close: one a forked child already
// closed may by now be a descriptor of the host's.
int PooledHandle::close_socket(void* user, curl_socket_t socket) noexcept {
  if (std::erase(static_cast<PooledHandle*>(user)->sockets_.open(), socket) == 0) return 0;
  return ::close(socket);
}

size_t PooledHandle::note_header(char* data, size_t size, size_t count, void* user) {
  auto* self = static_cast<PooledHandle*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(self->easy(), CURLINFO_RESPONSE_CODE, &status);
    // An informational answer is followed by the real one.
    if (status >= 200) self->outcome_.headers_complete = true;
  }
  return n;
}

// No exception may cross curl's C frames: running out of memory stops the transfer instead.
size_t PooledHandle::collect_body(char* data, size_t size, size_t count, void* user) noexcept {
  HopOutcome& outcome = static_cast<PooledHandle*>(user)->outcome_;
  const size_t n = size * count;
  if (outcome.body.size() + n > kMaxResponseBody) {
    outcome.too_big = true;
    return 0;
  }
  try {
    outcome.body.append(data, n);
  } catch (const std::bad_alloc&) {
    outcome.out_of_memory = true;
    return 0;
  }
  return n;
}

}  // namespace mervok::platform
