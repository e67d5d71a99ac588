#include "support/openssl_error_queue.h"

#include <openssl/err.h>

#include <new>

#include "support/fork_gate.h"

namespace mervok::support {

OpenSslErrorQueueGuard::OpenSslErrorQueueGuard() noexcept {
  // A thread's first look at its queue sets it up under OpenSSL's locks.
  const OpenSslWork work;
  if (ERR_peek_error() == 0) return;  // the usual case: nothing to keep
  try {
    // The texts belong to the queue's entries, which the next call may free.
    const char* file = nullptr;
    const char* function = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    while (const unsigned long code = ERR_get_error_all(&file, &line, &function, &data, &flags)) {
      const bool has_data = data != nullptr && (flags & ERR_TXT_STRING) != 0;
      host_entries_.push_back(Entry{.code = code,
                                    .file = file != nullptr ? file : "",
                                    .line = line,
                                    .function = function != nullptr ? function : "",
                                    .has_data = has_data,
                                    .data = has_data ? data : ""});
    }
  } catch (const std::bad_alloc&) {
    // Without memory to keep them, the host's entries cannot be kept.
    ERR_clear_error();
  }
}

OpenSslErrorQueueGuard::~OpenSslErrorQueueGuard() {
  const OpenSslWork work;
  if (ERR_peek_error() != 0) ERR_clear_error();
  for (const Entry& entry : host_entries_) {
    ERR_new();
    ERR_set_debug(entry.file.c_str(), entry.line, entry.function.c_str());
    if (entry.has_data) {
      ERR_set_error(ERR_GET_LIB(entry.code), ERR_GET_REASON(entry.code), "%s", entry.data.c_str());
    } else {
      ERR_set_error(ERR_GET_LIB(entry.code), ERR_GET_REASON(entry.code), nullptr);
    }
  }
}

}  // namespace mervok::support
