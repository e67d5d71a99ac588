#include "platform/client/random_generator.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace mervok::platform {

void restart_failed_random_generator() noexcept {
  // Made when the first client was, so this finds it and allocates nothing.
  EVP_RAND_CTX* primary = RAND_get0_primary(nullptr);
  if (primary == nullptr || EVP_RAND_get_state(primary) == EVP_RAND_STATE_READY) return;
  // A reseed of a generator that is not ready instantiates it afresh from the
  // system's entropy first, under the generator's own lock, as RAND_seed's
  // does. One that runs out of memory again leaves it for the next call; its
  // errors are not the call's.
  ERR_set_mark();
  EVP_RAND_reseed(primary, 0, nullptr, 0, nullptr, 0);
  ERR_pop_to_mark();
}

}  // namespace mervok::platform
