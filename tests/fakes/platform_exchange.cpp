/*
 * Implements the accessors of a recorded request and the factories that build responses for the
 * fake platform. A factory sets only the status, the body and a few headers, and leaves every
 * other Response member at its default.
 */
#include "fakes/platform_exchange.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace mervok::test {

std::string_view RecordedRequest::path() const {
  const std::string_view whole = target;
  // Everything before the first '?', or the whole target when there is none.
  return whole.substr(0, whole.find('?'));
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const Header& h : headers) {
    // The lengths are compared first, so strncasecmp covers the whole name and "Content" never
    // matches "Content-Type".
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) return h.value;
  }
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  names.reserve(headers.size());
  for (const Header& h : headers) names.push_back(h.name);
  return names;
}

Response Response::json(std::string body, int status) {
  Response response;
  response.status = status;
  response.body = std::move(body);
  return response;
}

Response Response::redirect(int status, std::string location) {
  Response response;
  response.status = status;
  response.body = "redirecting";
  // Because a Content-Type is given here, the generated one is left out.
  response.headers.push_back({"Content-Type", "text/plain"});
  response.headers.push_back({"Location", std::move(location)});
  return response;
}

Response Response::json_of_size(std::string_view json, std::size_t size) {
  // A text longer than the size is a mistake in the test, so it aborts instead of cutting the
  // JSON.
  if (json.size() > size) {
    std::fprintf(stderr, "json_of_size: the JSON text is longer than %zu bytes\n", size);
    std::abort();
  }
  Response response;
  response.body.reserve(size);
  response.body.append(json);
  // E.g. a 10-byte text with size 16 gets 6 spaces. Status stays 200.
  response.body.append(size - json.size(), ' ');
  return response;
}

}  // namespace mervok::test
