#pragma once
// A loopback stand-in for the platform service: an HTTP/1.1 server on
// 127.0.0.1 (plain or TLS) that records every request exactly as it arrived
// and answers the eight /v1/sdk/ routes from defaults that pass every check
// of the local workflows, unless a test sets another answer for a path or for
// the n-th call to it.
//
//   FakePlatform platform;
//   platform.set_response_for_call(routes::bootstrap, 2, Response::json("", 500));
//   ... point the client at platform.base_url() ...
//   EXPECT_EQ(platform.requests()[0].header_names(), ...);

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/platform_defaults.h"
#include "fakes/platform_exchange.h"
#include "fakes/tls_server.h"

namespace mervok::test {

struct PreparedResponse;

class FakePlatform {
  struct Listener {
    int fd;
    std::uint16_t port;
  };

 public:
  struct Options {
    std::uint16_t port = 0;  // 0: a free port chosen by the system
    std::optional<Tls> tls;
  };

  FakePlatform();
  explicit FakePlatform(Tls tls);
  explicit FakePlatform(const Options& options);  // aborts when it cannot listen
  FakePlatform(Listener listener, const Options& options);
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  // As the constructor, but a port that cannot be had is an error text.
  struct Started {
    std::unique_ptr<FakePlatform> platform;  // null when it cannot listen
    std::string error;
  };
  static Started start(const Options& options);

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:PORT", or https
  std::string url(std::string_view path) const;

  // The default answer of one of the eight routes (empty for other paths).
  static std::string default_body(std::string_view route);
  // The test authority that signs every HTTPS fake's certificate, as PEM.
  static const std::string& ca_certificate_pem();

  // The answer to every request for `path` (without query), any method.
  void set_response(std::string_view path, Response response);
  // The answer to the `call`-th request for `path` (counting from 1 since
  // the last clear()); it wins over set_response.
  void set_response_for_call(std::string_view path, std::size_t call, Response response);
  // Answers every request for `path` from the request itself, unless an
  // answer set above applies. It runs on the connection's own thread, so it
  // may wait for the test.
  using Responder = std::function<Response(const RecordedRequest&)>;
  void set_responder(std::string_view path, Responder responder);
  void clear_responses();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t request_count() const;
  std::vector<ConnectionInfo> connections() const;
  // Writes bytes nobody asked for on every open plain connection, as a server
  // may between requests, and then half-closes each one when asked to. When
  // it returns, the bytes have been handed to the connections.
  void write_to_open_connections(std::string_view bytes, bool half_close);
  // Forgets the recorded requests and connections and restarts the call counts.
  void clear();

 private:
  struct Connection {
    std::uint64_t id = 0;
    int fd = -1;
    bool done = false;
    std::thread thread;
  };
  using Prepared = std::shared_ptr<const PreparedResponse>;

  void accept_loop();
  void start_connection(int fd);
  void reap_finished_connections();
  void serve(Connection& connection, std::uint64_t id, int fd);
  void serve_requests(ConnectionStream& stream, std::uint64_t id);
  void finish_connection(Connection& connection);
  std::size_t record(RecordedRequest request);
  Prepared choose_response(const RecordedRequest& request, std::size_t call) const;
  bool wait_before_answer(std::chrono::milliseconds delay);
  bool stopping() const;

  const Options options_;
  const int listen_fd_;
  const std::uint16_t port_;
  const std::unique_ptr<TlsServer> tls_;

  mutable std::mutex mutex_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
  std::uint64_t next_connection_id_ = 1;
  std::list<Connection> connections_;
  std::vector<RecordedRequest> requests_;
  std::vector<ConnectionInfo> connection_infos_;
  std::map<std::string, std::size_t, std::less<>> call_counts_;
  std::map<std::string, Prepared, std::less<>> path_responses_;
  std::map<std::pair<std::string, std::size_t>, Prepared> call_responses_;
  std::map<std::string, Responder, std::less<>> responders_;

  std::thread accept_thread_;
};

}  // namespace mervok::test
