#pragma once
// What passes between a client and the fake platform: the requests it records
// exactly as they arrived, the connections they came on, and the answers a test
// tells it to give (faults included).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mervok::test {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as on the request line: path and query
  std::string version;
  std::vector<Header> headers;  // in wire order, names as sent
  std::string body;             // with any chunked transfer coding removed
  std::uint64_t connection_id = 0;

  std::string_view path() const;
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

// One accepted connection. The TLS members stay empty for plain HTTP.
struct ConnectionInfo {
  std::uint64_t id = 0;
  bool tls = false;
  bool handshake_completed = false;
  std::string tls_version;  // e.g. "TLSv1.3"
  std::string cipher;       // standard name, e.g. "TLS_AES_256_GCM_SHA384"
  bool session_reused = false;
  std::vector<std::string> offered_ciphers;  // from the ClientHello, in the client's order
  std::vector<std::uint16_t> offered_groups;  // supported_groups code points, in order
};

enum class Fault : std::uint8_t {
  none,
  close_mid_body,        // declares the full Content-Length, sends half the body, closes
  close_without_answer,  // reads the request and closes without a byte
  stall_after_status_line,  // sends the status line only, then waits until the client goes away
};

struct Response {
  int status = 200;
  std::string body;
  // Sent after the generated Content-Type (left out when one is given here),
  // Content-Length or Transfer-Encoding, and Content-Encoding.
  std::vector<Header> headers;
  std::chrono::milliseconds delay{0};  // before answering; shutting the fake down cuts it short
  bool gzip = false;                   // body sent gzip-compressed with Content-Encoding: gzip
  bool chunked = false;                // body sent with Transfer-Encoding: chunked
  Fault fault = Fault::none;

  static Response json(std::string body, int status = 200);
  static Response redirect(int status, std::string location);
  // The JSON text padded with trailing spaces to exactly `size` bytes.
  static Response json_of_size(std::string_view json, std::size_t size);
};

}  // namespace mervok::test
