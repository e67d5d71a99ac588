#include "platform/client/random_generator.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "support/out_of_memory.h"

namespace mervok::platform {

bool restart_failed_random_generator() noexcept {
  // Made when the first client was, so this finds it and allocates nothing.
  EVP_RAND_CTX* primary = RAND_get0_primary(nullptr);
  if (primary == nullptr || EVP_RAND_get_state(primary) == EVP_RAND_STATE_READY) return true;
  // A reseed of a generator that is not ready instantiates it afresh from the
  // system's entropy first, under the generator's own lock, as RAND_seed's
  // does. One that runs out of memory again leaves it for the next call.
  if (EVP_RAND_reseed(primary, 0, nullptr, 0, nullptr, 0) == 1) return true;
  return !support::openssl_ran_out_of_memory();
}

}  // namespace mervok::platform
