#include "support/openssl_thread_state.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include "support/fork_gate.h"

namespace mervok::support {

namespace openssl_thread_state {

[[gnu::tls_model("initial-exec")]] constinit thread_local bool watched = false;

namespace {

// Runs as the thread ends, before OpenSSL's own key destructor (see the
// header): OPENSSL_thread_stop clears OpenSSL's key too, which then finds
// nothing left to end.
void end_thread_state(void*) noexcept {
  {
    const OpenSslWork work;
    OPENSSL_thread_stop();
  }
  // OpenSSL work later in this thread's end, from another key's destructor,
  // is watched again, and the C library runs this once more for it.
  watched = false;
}

// Made when the library is loaded and deleted when it is unloaded, so that no
// thread's end runs code that is gone. OpenSSL makes its own key when it is
// first set up, which is later unless the process used OpenSSL before loading
// the library. (Setting OpenSSL up here would allocate through it at load,
// after which a host can no longer give OpenSSL an allocator of its own.)
pthread_key_t end_key;
bool end_key_made = false;
struct EndKeyLifetime {
  EndKeyLifetime() noexcept { end_key_made = ::pthread_key_create(&end_key, end_thread_state) == 0; }
  EndKeyLifetime(const EndKeyLifetime&) = delete;
  EndKeyLifetime& operator=(const EndKeyLifetime&) = delete;
  ~EndKeyLifetime() {
    if (!end_key_made) return;
    end_key_made = false;
    ::pthread_key_delete(end_key);
  }
};
const EndKeyLifetime end_key_lifetime;

}  // namespace

void watch() noexcept {
  // Any value but null makes the C library call end_thread_state.
  if (!end_key_made || ::pthread_setspecific(end_key, &end_key) == 0) watched = true;
}

}  // namespace openssl_thread_state

}  // namespace mervok::support
