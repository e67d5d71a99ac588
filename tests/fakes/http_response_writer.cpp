/*
 * Turns a test's Response into a PreparedResponse, with the status line, headers and payload built
 * once, and writes it to a connection. prepare_response runs when an answer is set. send_response
 * then adds the per-request Connection header and the blank line, and applies the close_mid_body
 * fault. send_continue and send_status_line write the interim 100 answer and a bare status line.
 */
#include "fakes/http_response_writer.h"

#include <strings.h>

#include <array>
#include <cstdio>
#include <string_view>
#include <utility>

#include "fakes/gzip_codec.h"

namespace mervok::test {
namespace {

// Below this a response goes out in one write, so it leaves in one segment.
constexpr std::size_t single_write_limit = 64 * 1024;

std::string_view reason_phrase(int status) {
  static constexpr std::array<std::pair<int, std::string_view>, 16> phrases{{
      {100, "Continue"},
      {200, "OK"},
      {201, "Created"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {503, "Service Unavailable"},
  }};
  for (const auto& [code, phrase] : phrases) {
    if (code == status) return phrase;
  }
  // Codes not in the table still get a status line, with the phrase "Status".
  return "Status";
}

bool names_header(const Response& response, std::string_view name) {
  for (const Header& header : response.headers) {
    if (header.name.size() == name.size() && strncasecmp(header.name.data(), name.data(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

std::string frame_chunked(std::string_view body) {
  std::array<char, 24> size{};
  // A 5-byte body "hello" becomes "5\r\nhello\r\n0\r\n\r\n": one chunk with its size in
  // hexadecimal, then the last chunk. An empty body becomes just "0\r\n\r\n".
  std::snprintf(size.data(), size.size(), "%zx\r\n", body.size());
  std::string framed = size.data();
  framed.append(body);
  framed.append(body.empty() ? "" : "\r\n");
  framed.append(body.empty() ? "\r\n" : "0\r\n\r\n");
  return framed;
}

void add_header(std::string& head, std::string_view name, std::string_view value) {
  head.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

std::shared_ptr<const PreparedResponse> prepare_response(Response response) {
  auto prepared = std::make_shared<PreparedResponse>();
  prepared->delay = response.delay;
  prepared->fault = response.fault;
  // Compression comes before framing, so Content-Length or the chunk size counts the gzip bytes.
  std::string body = response.gzip ? gzip_compress(response.body) : std::move(response.body);
  std::string& head = prepared->head;
  head = "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reason_phrase(response.status)) + "\r\n";
  // The default is application/json unless the test named its own Content-Type, in any letter
  // case.
  if (!names_header(response, "Content-Type")) add_header(head, "Content-Type", "application/json");
  if (response.chunked) {
    add_header(head, "Transfer-Encoding", "chunked");
    prepared->payload = frame_chunked(body);
  } else {
    add_header(head, "Content-Length", std::to_string(body.size()));
    prepared->payload = std::move(body);
  }
  if (response.gzip) add_header(head, "Content-Encoding", "gzip");
  // Test headers follow the generated ones in their own order and are not checked against them.
  for (const Header& header : response.headers) add_header(head, header.name, header.value);
  return prepared;
}

bool send_response(ConnectionStream& stream, const PreparedResponse& response, bool closing) {
  // This is a copy because the prepared answer is shared between requests and stays unchanged.
  std::string head = response.head;
  if (closing) add_header(head, "Connection", "close");
  head.append("\r\n");
  std::string_view payload = response.payload;
  // With 11 payload bytes, 5 are sent, and this function does not close the stream.
  if (response.fault == Fault::close_mid_body) payload = payload.substr(0, payload.size() / 2);
  // Above the limit, the head and payload go in two writes, so the payload is not copied into the
  // head.
  if (payload.size() <= single_write_limit) return stream.write_all(head.append(payload));
  return stream.write_all(head) && stream.write_all(payload);
}

bool send_continue(ConnectionStream& stream) { return stream.write_all("HTTP/1.1 100 Continue\r\n\r\n"); }

bool send_status_line(ConnectionStream& stream, const PreparedResponse& response) {
  const std::string_view head = response.head;
  return stream.write_all(head.substr(0, head.find("\r\n") + 2));
}

}  // namespace mervok::test
