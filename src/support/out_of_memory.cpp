#include "support/out_of_memory.h"

#include <openssl/err.h>

#include <new>

#include "support/fork_gate.h"

namespace mervok::support {

void throw_out_of_memory() { throw std::bad_alloc(); }

namespace {

// Empties the calling thread's queue, handing each entry to `seen`. The
// allocation failure may lie under the errors of the calls that gave up on
// it, so the whole queue is read; the call's entries are dropped before it
// returns to the host in any case.
template <class Seen>
bool drain_openssl_errors(Seen&& seen) {
  const OpenSslWork work;
  bool ran_out = false;
  while (const unsigned long code = ERR_get_error()) {
    ran_out = ran_out || ERR_GET_REASON(code) == ERR_GET_REASON(ERR_R_MALLOC_FAILURE);
    seen(code);
  }
  return ran_out;
}

}  // namespace

bool openssl_ran_out_of_memory() {
  return drain_openssl_errors([](unsigned long) {});
}

OpenSslFailure take_openssl_failure() {
  // The oldest entries say what went wrong first; a few are enough.
  constexpr int kTold = 3;
  OpenSslFailure failure;
  int told = 0;
  failure.ran_out_of_memory = drain_openssl_errors([&](unsigned long code) {
    if (told++ == kTold) return;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    if (!failure.reason.empty()) failure.reason += "; ";
    failure.reason += text;
  });
  return failure;
}

void throw_if_openssl_ran_out_of_memory() {
  if (openssl_ran_out_of_memory()) throw_out_of_memory();
}

}  // namespace mervok::support
