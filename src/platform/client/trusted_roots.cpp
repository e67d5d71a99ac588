#include "platform/client/trusted_roots.h"

#include <cstddef>
#include <memory>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/fork_gate.h"
#include "support/out_of_memory.h"

namespace mervok::platform {

extern const unsigned char trusted_roots_pem[];
extern const std::size_t trusted_roots_pem_size;

namespace {

struct BioDeleter {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct StoreDeleter {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
struct X509Deleter {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};

std::size_t add_certificates(X509_STORE* store, const void* pem, std::size_t size) {
  const support::OpenSslWork work;
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem, static_cast<int>(size)));
  if (!bio) support::throw_out_of_memory();
  std::size_t added = 0;
  for (;;) {
    std::unique_ptr<X509, X509Deleter> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    // A store cut short by a failed allocation would refuse good servers for
    // the life of the process: fail the call instead, so the next one retries.
    if (!cert) {
      const unsigned long last = ERR_peek_last_error();
      const bool at_end = ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE &&
                          BIO_eof(bio.get()) == 1;
      if (!at_end) support::throw_out_of_memory();
      break;
    }
    // A key that found no memory to be decoded in is left out of the
    // certificate without a word, which would fail that root's servers.
    if (X509_get0_pubkey(cert.get()) == nullptr) support::throw_out_of_memory();
    // Its extensions are decoded at its first use and kept, also when that
    // found no memory, which would fail its servers for good: decoded here.
    X509_check_purpose(cert.get(), -1, 0);
    if ((X509_get_extension_flags(cert.get()) & EXFLAG_INVALID) != 0) support::throw_out_of_memory();
    if (X509_STORE_add_cert(store, cert.get()) == 1) {
      ++added;
    } else {
      support::throw_if_openssl_ran_out_of_memory();
    }
  }
  return added;
}

}  // namespace

X509_STORE* trusted_root_store() {
  const support::OpenSslWork work;
  // Released when the library is unloaded; TLS contexts still using it hold their own reference.
  static const std::unique_ptr<X509_STORE, StoreDeleter> store = [] {
    std::unique_ptr<X509_STORE, StoreDeleter> s(X509_STORE_new());
    if (!s) support::throw_out_of_memory();
    add_certificates(s.get(), trusted_roots_pem, trusted_roots_pem_size);
    return s;
  }();
  return store.get();
}

bool add_trusted_root_for_testing(std::string_view pem) {
  return add_certificates(trusted_root_store(), pem.data(), pem.size()) > 0;
}

}  // namespace mervok::platform
