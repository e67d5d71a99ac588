#pragma once
// Puts the fake's answers on the wire. A response is made ready once (status
// line, headers, the body compressed and framed as asked) so that large or
// gzip bodies cost nothing more per request.

#include <memory>
#include <string>

#include "fakes/connection_stream.h"
#include "fakes/platform_exchange.h"

namespace mervok::test {

struct PreparedResponse {
  std::chrono::milliseconds delay{0};
  Fault fault = Fault::none;
  std::string head;     // status line and header lines, without Connection and the closing empty line
  std::string payload;  // the body bytes as they are sent
};

std::shared_ptr<const PreparedResponse> prepare_response(Response response);

// Sends the answer; `closing` adds Connection: close. A close_mid_body fault
// sends only half the payload. False when the peer has gone.
bool send_response(ConnectionStream& stream, const PreparedResponse& response, bool closing);

bool send_continue(ConnectionStream& stream);

// Sends the status line of the answer and nothing more.
bool send_status_line(ConnectionStream& stream, const PreparedResponse& response);

}  // namespace mervok::test
