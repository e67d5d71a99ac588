#include "platform/client/http_transport.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "platform/client/trusted_roots.h"
#include "support/utf8.h"

namespace mervok::platform {

namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr int kMaxRedirects = 5;
constexpr std::size_t kMaxIdleHandles = 100;
constexpr const char* kUserAgent = "mervok-sdk/0.1.0";
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTls13Ciphers = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";

// TLS sessions and resolved names are shared by every client of the process.
// Connections are not: each pooled handle keeps its own, which is what makes
// concurrent use from several threads safe.
class ProcessShare {
 public:
  static CURLSH* get() {
    static ProcessShare instance;
    return instance.share_;
  }

 private:
  ProcessShare() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    if (share_ == nullptr) std::abort();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ProcessShare::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ProcessShare::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ProcessShare*>(self)->locks_[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ProcessShare*>(self)->locks_[static_cast<std::size_t>(data)].unlock();
  }
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

CURLcode use_trusted_roots(CURL*, void* ssl_ctx, void*) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), trusted_root_store());
  return CURLE_OK;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Header names and values HTTP does not allow are refused before sending;
// the value is never quoted, as it may be a credential.
std::optional<std::string> invalid_header(const std::vector<HttpHeader>& headers) {
  for (const HttpHeader& h : headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); })) {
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

struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist header_list(const std::vector<HttpHeader>& headers, bool drop_authorization) {
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) std::abort();
    list = grown;
  };
  append("Expect:");  // never wait for a 100-continue round trip
  for (const HttpHeader& h : headers) {
    if (drop_authorization && iequals(h.name, "Authorization")) continue;
    // An empty value needs the "name;" form, since "name:" removes a header.
    append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  return Slist(list);
}

struct BodySink {
  std::string body;
  bool too_big = false;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (sink->body.size() + n > kMaxResponseBody) {
    sink->too_big = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

std::string readable_text(std::string&& body) {
  if (support::is_utf8(body)) return std::move(body);
  return support::utf8_lossy(body);
}

HttpFailure transport_failure(std::string description) {
  return HttpFailure{HttpFailure::Kind::Transport, std::move(description), 0, {}};
}

std::string describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') text.append(": ").append(detail);
  return text;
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

struct HttpAgent::Pool {
  std::mutex mutex;
  std::vector<CURL*> idle;

  CURL* acquire() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        return easy;
      }
    }
    CURL* easy = curl_easy_init();
    if (easy == nullptr) std::abort();
    return easy;
  }
  void release(CURL* easy) {
    {
      std::lock_guard lock(mutex);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }
  ~Pool() {
    for (CURL* easy : idle) curl_easy_cleanup(easy);
  }
};

std::shared_ptr<HttpAgent> HttpAgent::create(std::optional<std::uint64_t> timeout_secs) {
  ProcessShare::get();
  trusted_root_store();
  return std::shared_ptr<HttpAgent>(new HttpAgent(timeout_secs));
}

HttpAgent::HttpAgent(std::optional<std::uint64_t> timeout_secs) : pool_(std::make_unique<Pool>()) {
  if (timeout_secs) {
    // Beyond what a clock can hold, a limit is no limit in practice.
    constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(INT64_MAX / 1000 / 4);
    timeout_ = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(*timeout_secs, kMaxSecs) * 1000));
  }
}

HttpAgent::~HttpAgent() = default;

expected<HttpResponse, HttpFailure> HttpAgent::send(const HttpRequest& request) const {
  if (auto problem = invalid_header(request.headers)) return unexpected(transport_failure(std::move(*problem)));
  using Clock = std::chrono::steady_clock;
  const std::optional<Clock::time_point> deadline =
      timeout_ ? std::optional<Clock::time_point>(Clock::now() + *timeout_) : std::nullopt;

  std::string url = request.url;
  bool post = request.post;
  bool redirected = false;
  for (int redirects = 0;; ++redirects) {
    long remaining_ms = 0;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return unexpected(transport_failure("Timeout was reached: the overall time limit has passed"));
      remaining_ms = static_cast<long>(std::min<std::int64_t>(left, LONG_MAX));
    }
    CURL* easy = pool_->acquire();
    curl_easy_reset(easy);
    Slist headers = header_list(request.headers, redirected);
    BodySink sink;
    char error_text[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_SHARE, ProcessShare::get());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    if (deadline) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, remaining_ms);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    curl_easy_setopt(easy, CURLOPT_SSL_CIPHER_LIST, kTls12Ciphers);
    curl_easy_setopt(easy, CURLOPT_TLS13_CIPHERS, kTls13Ciphers);
    curl_easy_setopt(easy, CURLOPT_SSL_EC_CURVES, kGroups);
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &use_trusted_roots);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    if (post) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    const char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    const std::string next_url = location != nullptr ? location : "";
    const std::string description = code == CURLE_OK ? std::string() : describe(code, error_text);
    // Unlink the stack-held buffers before the handle goes back to the pool.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    pool_->release(easy);

    if (code != CURLE_OK && !sink.too_big) {
      if (status == 0) return unexpected(transport_failure(description));
      if (status >= 400) return unexpected(HttpFailure{HttpFailure::Kind::Status, {}, status, {}});
      return unexpected(HttpFailure{HttpFailure::Kind::BodyRead, description, status, {}});
    }
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && !next_url.empty()) {
      if (redirects == kMaxRedirects) return unexpected(transport_failure("too many redirects"));
      url = next_url;
      if (status <= 303) post = false;
      redirected = true;
      continue;
    }
    if (status >= 400) {
      return unexpected(HttpFailure{HttpFailure::Kind::Status, {}, status,
                                    sink.too_big ? std::string() : readable_text(std::move(sink.body))});
    }
    if (sink.too_big) return unexpected(HttpFailure{HttpFailure::Kind::BodyRead, "response too big for into_string", status, {}});
    return HttpResponse{status, readable_text(std::move(sink.body))};
  }
}

}  // namespace mervok::platform
