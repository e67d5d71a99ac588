#include "support/out_of_memory.h"

#include <openssl/err.h>

#include <new>

namespace mervok::support {

void throw_out_of_memory() { throw std::bad_alloc(); }

void throw_if_openssl_ran_out_of_memory() {
  // Only peeked at: the queue itself is left as it is.
  const unsigned long last = ERR_peek_last_error();
  if (last != 0 && ERR_GET_REASON(last) == ERR_GET_REASON(ERR_R_MALLOC_FAILURE)) throw_out_of_memory();
}

}  // namespace mervok::support
