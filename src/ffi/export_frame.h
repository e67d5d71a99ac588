#pragma once
// The one path every working export runs through: handle check, argument,
// work, result, last error. A failure becomes the calling thread's last error
// and a null result; success empties the last error.

#include <new>
#include <string_view>
#include <utility>

#include "ffi/c_string.h"
#include "ffi/client_handle.h"
#include "ffi/last_error.h"
#include "platform/client/openssl_setup.h"
#include "platform/model/record_mapping.h"
#include "support/openssl_error_queue.h"
#include "support/sdk_error.h"
#include "support/utf8.h"

namespace mervok::ffi {

inline Result<const mervok_sdk_client*> check_handle(const mervok_sdk_client* handle) {
  if (handle == nullptr) return fail(ErrorKind::InvalidInput, "sdk-vorn client handle cannot be null");
  return handle;
}

// The argument's bytes up to its first NUL, checked as UTF-8 and read as T.
template <class T, class C = platform::Codec<T>>
Result<T> parse_json_argument(const char* argument) {
  if (argument == nullptr) return fail(ErrorKind::InvalidInput, "JSON argument cannot be null");
  // One pass finds the end and checks the encoding; the reader makes the only other.
  const auto [text, problem] = support::measure_utf8_c_string(argument);
  if (problem) return fail(ErrorKind::InvalidInput, "invalid UTF-8 argument: " + problem->text());
  auto record = platform::read_json_text<T, C>(text);
  if (!record) return fail(ErrorKind::Serialization, "invalid JSON argument: " + record.error().text());
  return std::move(*record);
}

// Runs work (returning Result<T>) and hands its value to the host through
// deliver; any failure is stored as the last error and gives a null result.
// Running out of memory is such a failure, not the end of the host. The
// host's OpenSSL error queue is left as it was.
template <class Work, class Deliver>
auto run_export(Work&& work, Deliver&& deliver) noexcept -> decltype(deliver(std::move(*work()))) {
  const support::OpenSslErrorQueueGuard host_error_queue;
  try {
    auto outcome = work();
    if (!outcome) {
      set_last_error(outcome.error().text());
      return nullptr;
    }
    auto delivered = deliver(std::move(*outcome));
    clear_last_error();
    return delivered;
  } catch (const std::bad_alloc&) {
    set_out_of_memory_error();
    return nullptr;
  }
}

// A record's JSON: a workflow that wrote its result as it went hands over
// that document; any other record is written now.
template <class R>
support::ByteBuffer json_document_of(R& record) {
  if constexpr (requires { record.document; }) {
    return std::move(record.document);
  } else {
    return platform::write_json(record);
  }
}

// The common case: the work yields a record that is returned as JSON text.
template <class Work>
char* run_json_export(Work&& work) noexcept {
  return run_export(std::forward<Work>(work),
                    [](auto&& record) { return json_into_c_string(json_document_of(record)); });
}

// What the local workflows need of OpenSSL: every one names its content by
// its SHA-256 digest; some seal or sign it too.
inline constexpr unsigned kDigesting = platform::kNeedsSha256;
inline constexpr unsigned kSealing = platform::kNeedsSha256 | platform::kNeedsAesGcm;
inline constexpr unsigned kSigning = platform::kNeedsSha256 | platform::kNeedsEd25519;

// A local workflow export: handle, then the argument document, then what the
// work needs of OpenSSL, then the work (called with the client and the
// document, returning Result<record>).
template <class Document, class Work>
char* local_export(const mervok_sdk_client* handle, const char* argument, unsigned needs, Work work) noexcept {
  return run_json_export([&]() -> decltype(work(*handle, std::declval<Document&>())) {
    auto client = check_handle(handle);
    if (!client) return unexpected(std::move(client).error());
    auto document = parse_json_argument<Document>(argument);
    if (!document) return unexpected(std::move(document).error());
    if (auto missing = platform::openssl_unavailable(needs)) return fail(ErrorKind::Connection, std::move(*missing));
    return work(**client, *document);
  });
}

}  // namespace mervok::ffi
