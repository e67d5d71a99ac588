// The built-in root store is filled whole or not at all: an allocation that
// fails half way through fails that call, and the next call fills it again.
// OpenSSL's allocator can only be replaced before its first allocation, so
// this is a program of its own.
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/client/trusted_roots.h"

namespace {

long allocations_left = -1;  // -1: never fail

bool allocation_fails() {
  if (allocations_left == 0) return true;
  if (allocations_left > 0) --allocations_left;
  return false;
}
void* counting_malloc(std::size_t n, const char*, int) { return allocation_fails() ? nullptr : std::malloc(n); }
void* counting_realloc(void* p, std::size_t n, const char*, int) {
  return allocation_fails() ? nullptr : std::realloc(p, n);
}
void plain_free(void* p, const char*, int) { std::free(p); }

int certificates_in(X509_STORE* store) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store)); }

}  // namespace

int main() {
  if (CRYPTO_set_mem_functions(counting_malloc, counting_realloc, plain_free) != 1) {
    std::fprintf(stderr, "OpenSSL allocated before main\n");
    return 1;
  }
  OPENSSL_init_crypto(0, nullptr);

  allocations_left = 2000;  // far fewer than the whole bundle takes
  bool failed = false;
  try {
    (void)mervok::platform::trusted_root_store();
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  allocations_left = -1;
  if (!failed) {
    std::fprintf(stderr, "a root store cut short by a failed allocation was kept\n");
    return 1;
  }
  const int whole = certificates_in(mervok::platform::trusted_root_store());
  if (whole < 100) {
    std::fprintf(stderr, "the root store holds only %d certificates after a retry\n", whole);
    return 1;
  }
  return 0;
}
