/*
 * A fake HTTP or HTTPS server on a loopback port. One thread accepts connections, and each
 * connection gets its own thread that reads requests, records them, picks an answer and writes it.
 * The recorded requests, connection records, per-path call counts, configured answers and stopping
 * flag all sit behind one mutex. An answer is chosen in this order: one set for a path's n-th
 * call, then one set for the path, then a responder, then the platform defaults. The destructor
 * stops accepting first, then shuts every open connection's socket so blocked reads return, and
 * joins each thread.
 */
#include "fakes/fake_platform.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fakes/http_request_reader.h"
#include "fakes/http_response_writer.h"
#include "fakes/test_certificate_authority.h"

namespace mervok::test {
namespace {

// The listening socket, or -1 and the reason.
struct Listening {
  int fd = -1;
  std::string error;
};

Listening open_listener(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, std::string("socket: ") + std::strerror(errno)};
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which bound_port then reads back.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0) {
    // errno is read here, before close can change it.
    std::string error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return {-1, std::move(error)};
  }
  return {fd, {}};
}

std::uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// A peer that goes away while a TLS write is under way must not end the test
// process; blocking SIGPIPE on the connection's own thread leaves the rest of
// the process as it was.
void block_sigpipe_on_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Leaves the client waiting for the rest of the answer until it gives up.
void stall_until_closed(ConnectionStream& stream, const PreparedResponse& response) {
  // Only the status line is sent. The loop then throws away whatever the client sends until it
  // closes or the stream fails.
  if (!send_status_line(stream, response)) return;
  char discard[256];
  while (stream.read_some(discard, sizeof discard) > 0) {
  }
}

Response plain_text(int status, std::string body) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  response.headers.push_back({"Content-Type", "text/plain"});
  return response;
}

Response default_response(const RecordedRequest& request) {
  const std::string_view path = request.path();
  const std::string_view method = platform_defaults::method_of(path);
  // A path with no default method is unknown and gets 404; a known path asked with another method
  // gets 405.
  if (method.empty()) return plain_text(404, "not found");
  if (request.method != method) return plain_text(405, "method not allowed");
  return Response::json(platform_defaults::answer_for(path, request.body));
}

RecordedRequest to_record(RequestHead head, std::string body, std::uint64_t connection_id) {
  RecordedRequest request;
  request.method = std::move(head.method);
  request.target = std::move(head.target);
  request.version = std::move(head.version);
  request.headers = std::move(head.headers);
  request.body = std::move(body);
  request.connection_id = connection_id;
  return request;
}

void refuse(ConnectionStream& stream, ReadFailure failure) {
  if (failure == ReadFailure::closed) return;
  // 431 for a head that is too large and 400 for any other bad request; a peer that simply closed
  // gets nothing.
  const int status = failure == ReadFailure::too_large ? 431 : 400;
  send_response(stream, *prepare_response(plain_text(status, "bad request")), true);
}

}  // namespace

FakePlatform::FakePlatform() : FakePlatform(Options{}) {}

FakePlatform::FakePlatform(Tls tls) : FakePlatform(Options{0, std::move(tls)}) {}

// A failure to listen aborts the process, since a constructor has no result to report it through;
// start returns the error instead.
FakePlatform::FakePlatform(const Options& options)
    : FakePlatform(
          [&] {
            const Listening listening = open_listener(options.port);
            if (listening.fd < 0) {
              std::fprintf(stderr, "fake platform: %s\n", listening.error.c_str());
              std::abort();
            }
            return Listener{listening.fd, bound_port(listening.fd)};
          }(),
          options) {}

FakePlatform::FakePlatform(Listener listener, const Options& options)
    : options_(options),
      listen_fd_(listener.fd),
      port_(listener.port),
      tls_(options.tls ? std::make_unique<TlsServer>(*options.tls) : nullptr) {
  // The accept thread starts last, once every member it reads has been set.
  accept_thread_ = std::thread([this] { accept_loop(); });
}

FakePlatform::Started FakePlatform::start(const Options& options) {
  Listening listening = open_listener(options.port);
  if (listening.fd < 0) return {nullptr, std::move(listening.error)};
  return {std::make_unique<FakePlatform>(Listener{listening.fd, bound_port(listening.fd)}, options), {}};
}

FakePlatform::~FakePlatform() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // stopping_ is set under the lock, so wait_before_answer's predicate sees it, and the notify
  // ends any delayed answer at once.
  stop_signal_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Shutting the listening socket down wakes accept4, after which accept_loop sees stopping_ and
  // returns; the descriptor is closed only after the join.
  accept_thread_.join();
  ::close(listen_fd_);
  // Connections are moved out under the lock and joined outside it, because a serving thread takes
  // the same mutex to finish.
  std::list<Connection> remaining;
  {
    const std::lock_guard lock(mutex_);
    for (Connection& connection : connections_) {
      // fd is -1 once a connection has finished; shutting the others down wakes their blocked
      // reads.
      if (connection.fd >= 0) ::shutdown(connection.fd, SHUT_RDWR);
    }
    remaining.splice(remaining.end(), connections_);
  }
  for (Connection& connection : remaining) connection.thread.join();
}

std::string FakePlatform::base_url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::string FakePlatform::url(std::string_view path) const { return base_url() + std::string(path); }

std::string FakePlatform::default_body(std::string_view route) { return platform_defaults::body(route); }

const std::string& FakePlatform::ca_certificate_pem() { return test_ca_certificate_pem(); }

void FakePlatform::set_response(std::string_view path, Response response) {
  // The response is prepared outside the lock, and a later set for the same path replaces the
  // earlier one.
  Prepared prepared = prepare_response(std::move(response));
  const std::lock_guard lock(mutex_);
  path_responses_.insert_or_assign(std::string(path), std::move(prepared));
}

void FakePlatform::set_response_for_call(std::string_view path, std::size_t call, Response response) {
  Prepared prepared = prepare_response(std::move(response));
  const std::lock_guard lock(mutex_);
  // Keyed by path and the call's number, counted from 1 per path since the last clear.
  call_responses_.insert_or_assign({std::string(path), call}, std::move(prepared));
}

void FakePlatform::set_responder(std::string_view path, Responder responder) {
  const std::lock_guard lock(mutex_);
  responders_.insert_or_assign(std::string(path), std::move(responder));
}

void FakePlatform::clear_responses() {
  const std::lock_guard lock(mutex_);
  path_responses_.clear();
  call_responses_.clear();
  responders_.clear();
}

std::vector<RecordedRequest> FakePlatform::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakePlatform::requests_to(std::string_view path) const {
  const std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> matching;
  for (const RecordedRequest& request : requests_) {
    if (request.path() == path) matching.push_back(request);
  }
  return matching;
}

std::size_t FakePlatform::request_count() const {
  const std::lock_guard lock(mutex_);
  return requests_.size();
}

std::vector<ConnectionInfo> FakePlatform::connections() const {
  const std::lock_guard lock(mutex_);
  return connection_infos_;
}

void FakePlatform::write_to_open_connections(std::string_view bytes, bool half_close) {
  const std::lock_guard lock(mutex_);
  for (const Connection& connection : connections_) {
    if (connection.done || connection.fd < 0) continue;
    // The bytes go straight to the socket through a plain stream, never through TLS; connections
    // that are done or closed are skipped.
    make_plain_stream(connection.fd)->write_all(bytes);
    // SHUT_WR half-closes, so the client sees the end of the stream while the socket can still be
    // read.
    if (half_close) ::shutdown(connection.fd, SHUT_WR);
  }
}

// Configured answers stay; only the records and counts go, so the next call to each path counts as
// call 1 again.
void FakePlatform::clear() {
  const std::lock_guard lock(mutex_);
  requests_.clear();
  connection_infos_.clear();
  call_counts_.clear();
}

bool FakePlatform::stopping() const {
  const std::lock_guard lock(mutex_);
  return stopping_;
}

void FakePlatform::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Checked after every return from accept, so the destructor's shutdown ends the loop; a
    // connection accepted at that moment is closed without being served.
    if (stopping()) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // Out of descriptors or memory for a moment: try again shortly.
      if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // TCP_NODELAY sends each small write at once rather than holding it back to coalesce.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Finished connections are joined on each new accept, so their threads do not pile up over a
    // long run.
    reap_finished_connections();
    start_connection(fd);
  }
}

void FakePlatform::start_connection(int fd) {
  const std::lock_guard lock(mutex_);
  Connection& connection = connections_.emplace_back();
  connection.id = next_connection_id_++;
  connection.fd = fd;
  // The thread keeps a reference to its list element; std::list keeps that address fixed while
  // other elements are added or spliced out.
  connection.thread = std::thread([this, &connection, id = connection.id, fd] { serve(connection, id, fd); });
}

void FakePlatform::reap_finished_connections() {
  std::list<Connection> finished;
  {
    const std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      // done is set under the lock as the thread's last step, so joining a done connection waits
      // only for its return.
      if (it->done) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (Connection& connection : finished) connection.thread.join();
}

void FakePlatform::serve(Connection& connection, std::uint64_t id, int fd) {
  block_sigpipe_on_this_thread();
  ConnectionInfo info;
  info.id = id;
  // With TLS the handshake happens in accept, and a null stream means it failed. The info is
  // recorded either way.
  std::unique_ptr<ConnectionStream> stream = tls_ ? tls_->accept(fd, info) : make_plain_stream(fd);
  {
    const std::lock_guard lock(mutex_);
    connection_infos_.push_back(info);
  }
  if (stream) serve_requests(*stream, id);
  // The stream is destroyed before finish_connection closes the descriptor it reads from.
  stream.reset();
  finish_connection(connection);
}

void FakePlatform::finish_connection(Connection& connection) {
  const std::lock_guard lock(mutex_);
  ::close(connection.fd);
  // -1 keeps the destructor and write_to_open_connections off a closed descriptor, whose number
  // may already be reused.
  connection.fd = -1;
  connection.done = true;
}

void FakePlatform::serve_requests(ConnectionStream& stream, std::uint64_t id) {
  HttpRequestReader reader(stream);
  for (;;) {
    std::optional<RequestHead> head = reader.read_head();
    if (!head) return refuse(stream, reader.failure());
    // When the head asks for it, an interim continue answer is sent before the body is read; if
    // that send fails, the connection ends.
    if (head->expects_continue() && !send_continue(stream)) return;
    std::optional<std::string> body = reader.read_body(*head);
    if (!body) return refuse(stream, reader.failure());
    // Read before the head is moved into the record.
    const bool closing = head->wants_close();
    RecordedRequest request = to_record(std::move(*head), std::move(*body), id);
    // The request is recorded before an answer is chosen, so it is seen even when its answer is a
    // fault or is cut short.
    const std::size_t call = record(request);
    const Prepared response = choose_response(request, call);
    // A delay cut short by shutdown, or the close_without_answer fault, ends the connection with
    // nothing sent.
    if (!wait_before_answer(response->delay) || response->fault == Fault::close_without_answer) return;
    if (response->fault == Fault::stall_after_status_line) return stall_until_closed(stream, *response);
    // After a close_mid_body answer the connection ends even when send_response reports success.
    if (!send_response(stream, *response, closing) || response->fault == Fault::close_mid_body) return;
    // A request that asked to close gets its answer and then an orderly close; otherwise the loop
    // reads the next request on the same connection.
    if (closing) return stream.close_politely();
  }
}

std::size_t FakePlatform::record(RecordedRequest request) {
  const std::lock_guard lock(mutex_);
  // The count starts at 1 for each path, so the first call to a path is call 1.
  const std::size_t call = ++call_counts_[std::string(request.path())];
  requests_.push_back(std::move(request));
  return call;
}

FakePlatform::Prepared FakePlatform::choose_response(const RecordedRequest& request, std::size_t call) const {
  const std::string path(request.path());
  Responder responder;
  {
    const std::lock_guard lock(mutex_);
    if (auto it = call_responses_.find({path, call}); it != call_responses_.end()) return it->second;
    if (auto it = path_responses_.find(path); it != path_responses_.end()) return it->second;
    // The responder is copied out so it runs after the lock is released; set answers were prepared
    // once when they were set.
    if (auto it = responders_.find(path); it != responders_.end()) responder = it->second;
  }
  return prepare_response(responder ? responder(request) : default_response(request));
}

// False when the fake is shutting down, which cuts any delay short.
bool FakePlatform::wait_before_answer(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  // The wait ends after the delay or as soon as stopping_ is set; a delay of zero or less skips
  // the wait but still reports a shutdown.
  if (delay.count() > 0) stop_signal_.wait_for(lock, delay, [this] { return stopping_; });
  return !stopping_;
}

}  // namespace mervok::test
