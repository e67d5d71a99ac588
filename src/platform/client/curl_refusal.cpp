/*
 * Turns curl result codes into transport failures that carry curl's text, except running out of
 * memory, which is thrown instead.
 */
#include "platform/client/curl_refusal.h"

#include <utility>

#include "support/out_of_memory.h"

namespace mervok::platform {

HttpFailure transport_failure(std::string description) {
  return HttpFailure{HttpFailure::Kind::Transport, std::move(description), 0, {}};
}

std::string describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  // A null or empty detail adds nothing, so describe(code, nullptr) is curl's text alone.
  if (detail != nullptr && detail[0] != '\0') text.append(": ").append(detail);
  return text;
}

std::optional<HttpFailure> refusal(CURLcode code) {
  if (code == CURLE_OK) return std::nullopt;
  if (code == CURLE_OUT_OF_MEMORY) support::throw_out_of_memory();
  return transport_failure(describe(code, nullptr));
}

}  // namespace mervok::platform
