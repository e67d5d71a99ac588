#pragma once
// What curl's refusals become: the transport failures of a call, or running
// out of memory.

#include <curl/curl.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>

#include "platform/client/http_transport.h"

namespace mervok::platform {

HttpFailure transport_failure(std::string description);

// curl's text for a code, and its detail when there is one.
std::string describe(CURLcode code, const char* detail);

// Options are set in order and every result counts: the first refusal, or OK.
template <class Code>
Code first_refusal(std::initializer_list<Code> results) {
  const auto refused = std::find_if(results.begin(), results.end(), [](Code code) { return code != Code{}; });
  return refused == results.end() ? Code{} : *refused;
}

// A handle or share that refused an option is never used: running out of
// memory is raised as such, any other refusal is the call's transport failure.
std::optional<HttpFailure> refusal(CURLcode code);

}  // namespace mervok::platform
