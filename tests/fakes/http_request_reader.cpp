/*
 * Parses HTTP/1.x requests from a connection stream into a head and a body. HttpRequestReader
 * keeps one buffer of bytes read so far and an offset start_ of the first unconsumed byte.
 * read_head drops consumed bytes and reads until a blank line. read_body then uses the head's
 * framing headers to take exactly the body, leaving any bytes of a pipelined next request in the
 * buffer, so calls alternate read_head then read_body. Each failure returns no value and records a
 * ReadFailure that failure() reports.
 */
#include "fakes/http_request_reader.h"

#include <strings.h>

#include <algorithm>
#include <charconv>

namespace mervok::test {
namespace {

// These limits turn oversized input into ReadFailure::too_large instead of unbounded buffering:
// the whole head, one chunk-size or trailer line, and a body of 1 GiB.
constexpr std::size_t max_head_bytes = 64 * 1024;
constexpr std::size_t max_line_bytes = 8 * 1024;
constexpr std::uint64_t max_body_bytes = 1ULL << 30;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<Header> parse_header_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  // A header line needs a non-empty name before the first colon. The value is trimmed of spaces
  // and tabs, so "Host:  a " gives the name "Host" and the value "a".
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, colon);
  if (name.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  return Header{std::string(name), std::string(trim(line.substr(colon + 1)))};
}

std::optional<RequestHead> parse_head(std::string_view head) {
  RequestHead parsed;
  // head ends with the CRLF of its last line, so each header line lies between consecutive CRLFs.
  // The loop stops once the last CRLF found is the final two bytes.
  std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const std::size_t first_space = request_line.find(' ');
  const std::size_t second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return std::nullopt;
  parsed.method = request_line.substr(0, first_space);
  parsed.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  parsed.version = request_line.substr(second_space + 1);
  // Only HTTP/1.x request lines pass; the method and target are not checked further.
  if (parsed.method.empty() || parsed.target.empty() || !parsed.version.starts_with("HTTP/1.")) return std::nullopt;
  while (line_end != std::string_view::npos && line_end + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", line_end + 2);
    std::optional<Header> header = parse_header_line(head.substr(line_end + 2, next - line_end - 2));
    if (!header) return std::nullopt;
    parsed.headers.push_back(std::move(*header));
    line_end = next;
  }
  return parsed;
}

std::optional<std::uint64_t> parse_number(std::string_view text, int base) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars rejects a leading sign or blank and values beyond 64 bits, and trailing bytes fail
  // here. So "12a" in base 10 gives no value, while "1a" in base 16 gives 26.
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only the last listed coding counts: "gzip, chunked" is framed by chunks, while read_body treats
// "chunked, gzip" as malformed.
bool ends_with_chunked(std::string_view transfer_encoding) {
  const std::size_t comma = transfer_encoding.rfind(',');
  const std::string_view last = comma == std::string_view::npos ? transfer_encoding : transfer_encoding.substr(comma + 1);
  return equals_ignoring_case(trim(last), "chunked");
}

}  // namespace

std::optional<std::string_view> RequestHead::find(std::string_view name) const {
  for (const Header& header : headers) {
    if (equals_ignoring_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

// The whole Connection value is compared, so a list such as "keep-alive, Upgrade" matches neither
// token. HTTP/1.0 closes unless keep-alive is asked for; HTTP/1.1 stays open unless close is asked
// for.
bool RequestHead::wants_close() const {
  const std::optional<std::string_view> connection = find("Connection");
  if (version == "HTTP/1.0") return !connection || !equals_ignoring_case(*connection, "keep-alive");
  return connection && equals_ignoring_case(*connection, "close");
}

bool RequestHead::expects_continue() const {
  const std::optional<std::string_view> expect = find("Expect");
  return expect && equals_ignoring_case(*expect, "100-continue");
}

std::nullopt_t HttpRequestReader::fail(ReadFailure failure) {
  failure_ = failure;
  return std::nullopt;
}

// Appends whatever one read of the stream returns; a read of zero bytes is taken as the peer
// having closed.
bool HttpRequestReader::fill() {
  char chunk[64 * 1024];
  const std::size_t got = stream_.read_some(chunk, sizeof chunk);
  buffer_.append(chunk, got);
  return got != 0;
}

std::optional<RequestHead> HttpRequestReader::read_head() {
  // Drops the bytes of earlier requests while keeping any already read from the next one.
  buffer_.erase(0, start_);
  start_ = 0;
  for (;;) {
    // Empty lines before a request line are allowed and skipped.
    while (buffer_.starts_with("\r\n")) buffer_.erase(0, 2);
    const std::size_t end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The slice keeps the CRLF that ends the last header line, which parse_head relies on.
      // start_ moves past the blank line even when parsing fails.
      std::optional<RequestHead> head = parse_head(std::string_view(buffer_).substr(0, end + 2));
      start_ = end + 4;
      if (!head) return fail(ReadFailure::malformed);
      return std::move(*head);
    }
    // The size is checked before each further read, so the buffer may pass the limit by up to one
    // read before this fires.
    if (buffer_.size() > max_head_bytes) return fail(ReadFailure::too_large);
    const bool began = !buffer_.empty();
    // A peer that closes with nothing buffered ended the connection cleanly between requests. One
    // that closes mid-head sent a cut-off request.
    if (!fill()) return fail(began ? ReadFailure::malformed : ReadFailure::closed);
  }
}

std::optional<std::string> HttpRequestReader::read_body(const RequestHead& head) {
  // Transfer-Encoding wins over Content-Length when both are sent, and a request with neither has
  // an empty body.
  if (const std::optional<std::string_view> coding = head.find("Transfer-Encoding")) {
    if (!ends_with_chunked(*coding)) return fail(ReadFailure::malformed);
    return read_chunked();
  }
  const std::optional<std::string_view> length = head.find("Content-Length");
  if (!length) return std::string();
  const std::optional<std::uint64_t> size = parse_number(*length, 10);
  if (!size) return fail(ReadFailure::malformed);
  if (*size > max_body_bytes) return fail(ReadFailure::too_large);
  return read_exact(static_cast<std::size_t>(*size));
}

std::optional<std::string> HttpRequestReader::read_line() {
  for (;;) {
    const std::size_t end = buffer_.find("\r\n", start_);
    if (end != std::string::npos) {
      std::string line = buffer_.substr(start_, end - start_);
      start_ = end + 2;
      return line;
    }
    if (buffer_.size() - start_ > max_line_bytes) return fail(ReadFailure::too_large);
    if (!fill()) return fail(ReadFailure::malformed);
  }
}

std::optional<std::string> HttpRequestReader::read_exact(std::size_t size) {
  while (buffer_.size() - start_ < size) {
    if (!fill()) return fail(ReadFailure::malformed);
  }
  std::string bytes = buffer_.substr(start_, size);
  start_ += size;
  return bytes;
}

std::optional<std::string> HttpRequestReader::read_chunked() {
  std::string body;
  for (;;) {
    std::optional<std::string> line = read_line();
    if (!line) return std::nullopt;
    // Chunk extensions after ';' are dropped, so "1A;name=v" gives a chunk of 26 bytes.
    const std::string_view size_text = trim(std::string_view(*line).substr(0, line->find(';')));
    const std::optional<std::uint64_t> size = parse_number(size_text, 16);
    if (!size) return fail(ReadFailure::malformed);
    // Written as a subtraction so that body plus chunk cannot overflow. body.size() stays within
    // the limit because every earlier chunk passed this check.
    if (*size > max_body_bytes - body.size()) return fail(ReadFailure::too_large);
    if (*size == 0) break;
    std::optional<std::string> data = read_exact(static_cast<std::size_t>(*size));
    if (!data) return std::nullopt;
    body += *data;
    std::optional<std::string> end = read_line();
    if (!end) return std::nullopt;
    // Each chunk's data must be followed directly by CRLF, which read_line returns as an empty
    // line.
    if (!end->empty()) return fail(ReadFailure::malformed);
  }
  // Trailer fields up to the empty line; the fake keeps none of them.
  for (;;) {
    std::optional<std::string> trailer = read_line();
    if (!trailer) return std::nullopt;
    if (trailer->empty()) return body;
  }
}

}  // namespace mervok::test
