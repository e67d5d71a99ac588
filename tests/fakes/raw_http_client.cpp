#include "fakes/raw_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "fakes/test_certificate_authority.h"

namespace mervok::test {
namespace {

// Returns -1 when the socket cannot be made or the connect fails, closing the socket in the second
// case.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool trust_test_authority(SSL_CTX* context) {
  const std::string& pem = test_ca_certificate_pem();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  X509Ptr authority(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  return authority != nullptr && X509_STORE_add_cert(SSL_CTX_get_cert_store(context), authority.get()) == 1;
}

// Expects the head up to and including the CRLF of its last header line. For the status line
// HTTP/1.1 200 OK followed by the line A: b, status becomes 200 and one header A with value b is
// kept. A header line without a colon rejects the whole head.
std::optional<RawResponse> parse_head(std::string_view head) {
  RawResponse response;
  std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12) return std::nullopt;
  std::from_chars(status_line.data() + 9, status_line.data() + 12, response.status);
  while (line_end + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", line_end + 2);
    const std::string_view line = head.substr(line_end + 2, next - line_end - 2);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    line_end = next;
  }
  return response;
}

}  // namespace

// Names match case-insensitively and at equal length; the first match wins, so later duplicates
// are never returned.
std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) return h.value;
  }
  return std::nullopt;
}

std::unique_ptr<RawHttpConnection> RawHttpConnection::connect(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return nullptr;
  return std::make_unique<RawHttpConnection>(fd);
}

std::unique_ptr<RawHttpConnection> RawHttpConnection::connect_tls(std::uint16_t port) {
  std::unique_ptr<RawHttpConnection> connection = connect(port);
  if (connection == nullptr || !connection->start_tls()) return nullptr;
  return connection;
}

// With SSL_VERIFY_PEER and the expected IP set, SSL_connect fails unless the server certificate
// chains to the test authority and carries 127.0.0.1. Any failure returns false and leaves
// context_ and ssl_ for the destructor to free.
bool RawHttpConnection::start_tls() {
  context_.reset(SSL_CTX_new(TLS_client_method()));
  if (context_ == nullptr || !trust_test_authority(context_.get())) return false;
  ssl_.reset(SSL_new(context_.get()));
  if (ssl_ == nullptr) return false;
  SSL_set_verify(ssl_.get(), SSL_VERIFY_PEER, nullptr);
  return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), "127.0.0.1") == 1 &&
         SSL_set_fd(ssl_.get(), fd_) == 1 && SSL_connect(ssl_.get()) == 1;
}

RawHttpConnection::~RawHttpConnection() {
  ssl_.reset();
  ::close(fd_);
}

// Loops because either write may take only part of the bytes; MSG_NOSIGNAL turns a write to a
// closed peer into false instead of a SIGPIPE.
bool RawHttpConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t sent = 0;
    if (ssl_ != nullptr) {
      if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &sent) != 1) return false;
    } else {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent = static_cast<std::size_t>(n);
    }
    bytes.remove_prefix(sent);
  }
  return true;
}

// Returns 0 both at end of stream and on error, so callers treat either as the connection ending.
std::size_t RawHttpConnection::read_some(char* buffer, std::size_t size) {
  if (ssl_ != nullptr) {
    std::size_t got = 0;
    return SSL_read_ex(ssl_.get(), buffer, size, &got) == 1 ? got : 0;
  }
  const ssize_t got = ::recv(fd_, buffer, size, 0);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

bool RawHttpConnection::fill() {
  char chunk[64 * 1024];
  const std::size_t got = read_some(chunk, sizeof chunk);
  buffer_.append(chunk, got);
  return got != 0;
}

std::optional<RawResponse> RawHttpConnection::read_response() {
  std::size_t end = std::string::npos;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  // The head passed on keeps its last line's CRLF, and the head plus blank line are erased even
  // when parsing fails.
  std::optional<RawResponse> response = parse_head(std::string_view(buffer_).substr(0, end + 2));
  buffer_.erase(0, end + 4);
  if (!response) return std::nullopt;
  std::size_t length = 0;
  // A missing or unparsable Content-Length leaves length 0, so no body is read.
  if (const std::optional<std::string> declared = response->header("Content-Length")) {
    std::from_chars(declared->data(), declared->data() + declared->size(), length);
  }
  // Straight into the body, so a large one costs one buffer and no copies.
  const std::size_t buffered = std::min(length, buffer_.size());
  response->body.resize(length);
  buffer_.copy(response->body.data(), buffered);
  buffer_.erase(0, buffered);
  std::size_t have = buffered;
  // With length 10 and 4 bytes buffered, reads go on until have is 10; if the peer closes at 7,
  // the body is cut to 7 bytes and complete is false.
  while (have < length) {
    const std::size_t got = read_some(response->body.data() + have, length - have);
    if (got == 0) break;
    have += got;
  }
  response->body.resize(have);
  response->complete = have == length;
  return response;
}

std::string RawHttpConnection::tls_version() const { return ssl_ != nullptr ? SSL_get_version(ssl_.get()) : ""; }

std::string simple_get(std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

}  // namespace mervok::test
