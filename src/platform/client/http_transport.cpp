#include "platform/client/http_transport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "platform/client/trusted_roots.h"
#include "support/file_limit.h"
#include "support/fork_gate.h"
#include "support/fork_handlers.h"
#include "support/out_of_memory.h"
#include "support/utf8.h"
#include "support/version.h"

namespace mervok::platform {

namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr int kMaxRedirects = 5;
constexpr std::size_t kMaxIdleHandles = 100;
// The longest a wait for the sockets lasts before curl looks again, as curl_easy_perform waits.
constexpr int kPollMs = 1000;
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Ciphers = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";
constexpr std::string_view kUserAgent = "mervok-sdk/" MERVOK_SDK_VERSION_TEXT;

HttpFailure transport_failure(std::string description) {
  return HttpFailure{HttpFailure::Kind::Transport, std::move(description), 0, {}};
}

std::string describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') text.append(": ").append(detail);
  return text;
}

// Options are set in order and every result counts: the first refusal, or OK.
template <class Code>
Code first_refusal(std::initializer_list<Code> results) {
  const auto refused = std::find_if(results.begin(), results.end(), [](Code code) { return code != Code{}; });
  return refused == results.end() ? Code{} : *refused;
}

// A handle or share that refused an option is never used: running out of
// memory is raised as such, any other refusal is the call's transport failure.
std::optional<HttpFailure> refusal(CURLcode code) {
  if (code == CURLE_OK) return std::nullopt;
  if (code == CURLE_OUT_OF_MEMORY) support::throw_out_of_memory();
  return transport_failure(describe(code, nullptr));
}

// The sockets of one handle's connections. Every list is known to the process
// share, so that a forked child can close its copies of them before any code
// of the host runs there. Changed only inside OpenSSL work (curl's socket
// callbacks), which a fork waits for, so each list is whole at any fork.
struct ConnectionSockets {
  std::vector<curl_socket_t> open;
  ConnectionSockets* previous = nullptr;
  ConnectionSockets* next = nullptr;
};

// TLS sessions and resolved names are shared by every client of the process.
// Connections are not: each pooled handle keeps its own, which is what makes
// concurrent use from several threads safe. Released when the library is
// unloaded, if no handle still uses it.
//
// Hosts fork. A fork first waits for OpenSSL work to end (support::OpenSslWork),
// then takes every lock here, so that the child finds each one free and what
// it guards whole. The gate always comes first: no thread waits for it while
// it holds one of these locks. The child closes its copies of all
// connection sockets at once and counts one more fork generation, which tells
// the pools that their idle handles are the parent's: those are never touched
// again. The handlers are registered with the library and go with it when it
// is unloaded.
class ProcessShare {
 public:
  constexpr ProcessShare() = default;
  ~ProcessShare() {
    support::OpenSslWork work;
    if (share_ != nullptr && curl_share_cleanup(share_) == CURLSHE_OK) curl_global_cleanup();
  }
  ProcessShare(const ProcessShare&) = delete;
  ProcessShare& operator=(const ProcessShare&) = delete;

  // Set up by the first call that gets it whole; a set-up that failed is
  // undone, and the next call tries again.
  expected<CURLSH*, HttpFailure> get() {
    if (!fork_handlers_.ensure()) support::throw_out_of_memory();
    support::OpenSslWork work;
    std::lock_guard lock(set_up_mutex_);
    if (share_ == nullptr) {
      if (auto refused = set_up()) return unexpected(std::move(*refused));
    }
    return share_;
  }

  // Guards the idle handles of every client's pool, and the socket lists.
  std::mutex& pools_mutex() noexcept { return pools_mutex_; }

  // How many forks lie between this process and the one that loaded the library.
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_relaxed); }

  bool register_fork_handlers() noexcept { return fork_handlers_.ensure(); }

  void enlist(ConnectionSockets& sockets) noexcept {
    std::lock_guard lock(pools_mutex_);
    sockets.next = listed_;
    if (listed_ != nullptr) listed_->previous = &sockets;
    listed_ = &sockets;
  }
  void delist(ConnectionSockets& sockets) noexcept {
    std::lock_guard lock(pools_mutex_);
    (sockets.previous != nullptr ? sockets.previous->next : listed_) = sockets.next;
    if (sockets.next != nullptr) sockets.next->previous = sockets.previous;
  }

 private:
  std::optional<HttpFailure> set_up() {
    // Built under the lock, so that no fork can catch it half made.
    trusted_root_store();
    if (auto refused = refusal(curl_global_init(CURL_GLOBAL_DEFAULT))) return refused;
    CURLSH* share = curl_share_init();
    const CURLSHcode refused = share == nullptr
                                   ? CURLSHE_NOMEM
                                   : first_refusal({
                                         curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ProcessShare::lock),
                                         curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ProcessShare::unlock),
                                         curl_share_setopt(share, CURLSHOPT_USERDATA, this),
                                         curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION),
                                         curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS),
                                     });
    if (refused != CURLSHE_OK) {
      if (share != nullptr) curl_share_cleanup(share);
      curl_global_cleanup();
      if (refused == CURLSHE_NOMEM) support::throw_out_of_memory();
      return transport_failure(curl_share_strerror(refused));
    }
    share_ = share;
    return std::nullopt;
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ProcessShare*>(self)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ProcessShare*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
  }
  static void before_fork() noexcept;
  static void after_fork_in_parent() noexcept;
  static void after_fork_in_child() noexcept;
  void unlock_all() noexcept {
    for (std::mutex& data_lock : locks_) data_lock.unlock();
    pools_mutex_.unlock();
    set_up_mutex_.unlock();
  }

  std::mutex set_up_mutex_;
  CURLSH* share_ = nullptr;
  support::ForkHandlers fork_handlers_{&before_fork, &after_fork_in_parent, &after_fork_in_child};
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex pools_mutex_;
  ConnectionSockets* listed_ = nullptr;  // guarded by pools_mutex_
  std::atomic<std::uint64_t> generation_{0};
};

constinit ProcessShare process_share;
[[maybe_unused]] const bool fork_handlers_registered = process_share.register_fork_handlers();

void ProcessShare::before_fork() noexcept {
  support::close_gate_for_fork();
  process_share.set_up_mutex_.lock();
  process_share.pools_mutex_.lock();
  for (std::mutex& data_lock : process_share.locks_) data_lock.lock();
}

void ProcessShare::after_fork_in_parent() noexcept {
  process_share.unlock_all();
  support::open_gate_in_parent();
}

// The descriptors are still exactly the parent's here: each listed socket is
// surely ours. Closing the child's copies sends nothing to any peer, and
// lets the parent's connections end when the parent closes them.
void ProcessShare::after_fork_in_child() noexcept {
  process_share.generation_.fetch_add(1, std::memory_order_relaxed);
  for (ConnectionSockets* sockets = process_share.listed_; sockets != nullptr; sockets = sockets->next) {
    for (const curl_socket_t socket : sockets->open) ::close(socket);
    sockets->open.clear();
  }
  process_share.unlock_all();
  support::open_gate_in_child();
}

// Every TLS context trusts only the built-in roots and never hands session
// secrets to a key-log file, whatever the environment says. The ciphers and
// groups are set here, not as curl options: curl copies its text options into
// each cached TLS session, and a copy that runs out of memory leaves a freed
// pointer in the shared session cache (libcurl 7.88). The lists are valid, so
// only memory can refuse them.
CURLcode configure_tls_context(CURL*, void* ssl_ctx, void*) {
  auto* context = static_cast<SSL_CTX*>(ssl_ctx);
  if (SSL_CTX_set_cipher_list(context, kTls12Ciphers) != 1 || SSL_CTX_set_ciphersuites(context, kTls13Ciphers) != 1 ||
      SSL_CTX_set1_groups_list(context, kGroups) != 1) {
    return CURLE_OUT_OF_MEMORY;
  }
  SSL_CTX_set1_cert_store(context, trusted_root_store());
  SSL_CTX_set_keylog_callback(context, nullptr);
  return CURLE_OK;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_control(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c < 0x20 || c == 0x7F;
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return is_control(c) && c != '\t'; });
}

// Header names and values HTTP does not allow are refused before sending;
// the value is never quoted, as it may be a credential.
std::optional<std::string> invalid_header(std::span<const HttpHeader> headers) {
  for (const HttpHeader& h : headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(),
                                       [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
      return std::string("invalid HTTP header name");
    }
    if (!valid_header_value(h.value)) return "invalid HTTP header value for " + h.name;
  }
  return std::nullopt;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

bool is_https(std::string_view url) { return istarts_with(url, "https://"); }

// Only absolute http and https URLs are used as they are: libcurl would guess
// a scheme for anything else, and a control character (NUL above all) would
// cut the URL short.
std::optional<std::string> invalid_url(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), is_control)) return std::string("the URL holds a control character");
  const bool absolute = is_https(url) || istarts_with(url, "http://");
  const std::size_t host_start = url.find("://") + 3;
  if (!absolute || host_start >= url.size() || url[host_start] == '/') {
    return std::string("not an absolute http or https URL");
  }
  return std::nullopt;
}

std::string readable_text(std::string&& body) {
  if (support::is_utf8(body)) return std::move(body);
  return support::utf8_lossy(body);
}

struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool same_headers(std::span<const HttpHeader> a, std::span<const HttpHeader> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const HttpHeader& x, const HttpHeader& y) { return x.name == y.name && x.value == y.value; });
}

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

struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept {
    support::OpenSslWork work;
    curl_multi_cleanup(multi);
  }
};
struct EasyDeleter {
  void operator()(CURL* easy) const noexcept {
    support::OpenSslWork work;
    curl_easy_cleanup(easy);
  }
};

// Lists a handle's sockets with the process share while the handle lives.
class ListedSockets {
 public:
  ListedSockets() {
    sockets_.open.reserve(kReserved);
    process_share.enlist(sockets_);
  }
  ~ListedSockets() { process_share.delist(sockets_); }
  ListedSockets(const ListedSockets&) = delete;
  ListedSockets& operator=(const ListedSockets&) = delete;
  std::vector<curl_socket_t>& open() noexcept { return sockets_.open; }

 private:
  // A connection, or two while one is being replaced; more only grow it.
  static constexpr std::size_t kReserved = 4;
  ConnectionSockets sockets_;
};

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

// One curl handle with its own connection, configured once, driven through a
// multi handle of its own: curl works inside OpenSSL work, and waits for its
// sockets outside it, so that a fork never waits for the network. A request
// changes only its URL, method and body, time limit and, when they differ
// from the last request's, its headers. A handle that refused an option is
// dropped, never used for a request nor kept.
class HttpAgent::PooledHandle {
 public:
  // A handle with its fixed options.
  static expected<std::unique_ptr<PooledHandle>, HttpFailure> open() {
    auto share = process_share.get();
    if (!share) return unexpected(std::move(share).error());
    auto handle = std::make_unique<PooledHandle>();
    if (auto refused = handle->configure(*share)) return unexpected(std::move(*refused));
    return handle;
  }
  // Whatever part is made is released if a later part fails.
  PooledHandle() {
    support::OpenSslWork work;
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
    if (!easy_ || !multi_) support::throw_out_of_memory();
  }
  // In the order curl asks for; the sockets stay listed until the last is closed.
  ~PooledHandle() {
    detach();
    multi_.reset();
    easy_.reset();
  }
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;

  // Sets the options of one request.
  std::optional<HttpFailure> prepare(const std::string& url, std::span<const HttpHeader> headers, bool post,
                                     std::string_view body, bool drop_authorization,
                                     std::optional<long> time_limit_ms) {
    const bool stale = kept_connection_is_stale();
    detach();
    if (auto refused = refusal(use_headers(headers, drop_authorization))) return refused;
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
  HopOutcome exchange() {
    outcome_ = HopOutcome{};
    error_text_[0] = '\0';
    outcome_.code = perform();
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
    if (outcome_.code != CURLE_OK) {
      outcome_.description = outcome_.descriptors_exhausted != 0 ? open_files_exhausted(outcome_.descriptors_exhausted)
                                                                 : describe(outcome_.code, error_text_.data());
    }
    return std::move(outcome_);
  }

  bool keep() const { return keep_; }

 private:
  CURL* easy() const noexcept { return easy_.get(); }

  // Options that never change: no proxy, whatever the environment names, and
  // only the TLS versions, ciphers, groups and roots chosen here. The multi
  // handle keeps the one connection, as curl_easy_perform's own would.
  std::optional<HttpFailure> configure(CURLSH* share) {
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
        curl_easy_setopt(easy(), CURLOPT_SSL_CTX_FUNCTION, &configure_tls_context),
        curl_easy_setopt(easy(), CURLOPT_OPENSOCKETFUNCTION, &PooledHandle::open_socket),
        curl_easy_setopt(easy(), CURLOPT_OPENSOCKETDATA, this),
        curl_easy_setopt(easy(), CURLOPT_CLOSESOCKETFUNCTION, &PooledHandle::close_socket),
        curl_easy_setopt(easy(), CURLOPT_CLOSESOCKETDATA, this),
        curl_easy_setopt(easy(), CURLOPT_HEADERFUNCTION, &PooledHandle::note_header),
        curl_easy_setopt(easy(), CURLOPT_HEADERDATA, this),
        curl_easy_setopt(easy(), CURLOPT_WRITEFUNCTION, &PooledHandle::collect_body),
        curl_easy_setopt(easy(), CURLOPT_WRITEDATA, this),
        curl_easy_setopt(easy(), CURLOPT_ERRORBUFFER, error_text_.data()),
    }));
  }

  static CURLcode multi_refusal(CURLMcode code) {
    if (code == CURLM_OK) return CURLE_OK;
    return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
  }

  // The transfer, as curl_easy_perform runs it, but for the wait for the
  // sockets, which is outside OpenSSL work.
  CURLcode perform() {
    support::OpenSslWork work;
    if (const CURLMcode added = curl_multi_add_handle(multi_.get(), easy()); added != CURLM_OK) {
      return added == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
    }
    attached_ = true;
    for (;;) {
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
      const support::OpenSslWork::Outside waiting(work);
      if (const CURLMcode polled = curl_multi_poll(multi_.get(), nullptr, 0, kPollMs, nullptr); polled != CURLM_OK) {
        return multi_refusal(polled);
      }
    }
  }

  // The handle leaves its multi handle before its options change, as it does
  // after curl_easy_perform; its connection stays in the multi handle's keep.
  void detach() noexcept {
    if (!std::exchange(attached_, false)) return;
    support::OpenSslWork work;
    curl_multi_remove_handle(multi_.get(), easy());
  }

  CURLcode use_headers(std::span<const HttpHeader> headers, bool drop_authorization) {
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

  bool kept_connection_is_stale() const {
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
  static curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
    auto* self = static_cast<PooledHandle*>(user);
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
  static int close_socket(void* user, curl_socket_t socket) noexcept {
    if (std::erase(static_cast<PooledHandle*>(user)->sockets_.open(), socket) == 0) return 0;
    return ::close(socket);
  }

  static size_t note_header(char* data, size_t size, size_t count, void* user) {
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
  static size_t collect_body(char* data, size_t size, size_t count, void* user) noexcept {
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

std::shared_ptr<HttpAgent> HttpAgent::create(std::optional<std::uint64_t> timeout_secs) {
  // Set up before the first call, so that running out of memory fails the
  // client's creation; any other refusal fails each call, which tries again.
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
