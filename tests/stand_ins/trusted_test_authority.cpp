// The library trusts only its built-in roots, and a host cannot add one
// through its interface: a program that links this file and exports its
// symbols stands in for OpenSSL's SSL_CTX_set1_cert_store, so that the store
// the library gives every TLS context trusts the fake platform's test
// authority too. The store is added to once, at its first use.
#include <dlfcn.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <string>

#include "fakes/test_certificate_authority.h"

extern "C" __attribute__((visibility("default"))) void SSL_CTX_set1_cert_store(SSL_CTX* context,
                                                                               X509_STORE* store) {
  using SetStore = void (*)(SSL_CTX*, X509_STORE*);
  static const auto real_set_store = reinterpret_cast<SetStore>(::dlsym(RTLD_NEXT, "SSL_CTX_set1_cert_store"));
  static std::atomic<X509_STORE*> trusting{nullptr};
  if (store != nullptr && trusting.exchange(store) != store) {
    const std::string& pem = mervok::test::test_ca_certificate_pem();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* authority = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    if (authority != nullptr) X509_STORE_add_cert(store, authority);
    X509_free(authority);
    BIO_free(bio);
  }
  real_set_store(context, store);
}
