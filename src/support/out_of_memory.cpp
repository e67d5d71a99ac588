#include "support/out_of_memory.h"

#include <openssl/err.h>

#include <new>

#include "support/fork_gate.h"

namespace mervok::support {

void throw_out_of_memory() { throw std::bad_alloc(); }

bool openssl_ran_out_of_memory() {
  // The allocation failure may lie under the errors of the calls that gave
  // up on it, so the whole queue is read; the call's entries are dropped
  // before it returns to the host in any case.
  const OpenSslWork work;
  bool ran_out = false;
  while (const unsigned long code = ERR_get_error()) {
    ran_out = ran_out || ERR_GET_REASON(code) == ERR_GET_REASON(ERR_R_MALLOC_FAILURE);
  }
  return ran_out;
}

void throw_if_openssl_ran_out_of_memory() {
  if (openssl_ran_out_of_memory()) throw_out_of_memory();
}

}  // namespace mervok::support
