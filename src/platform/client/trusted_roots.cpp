#include "platform/client/trusted_roots.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "support/expected.h"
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

// Why a root could not be read; for want of memory, thrown.
unexpected<std::string> unread() {
  support::OpenSslFailure failure = support::take_openssl_failure();
  if (failure.ran_out_of_memory) support::throw_out_of_memory();
  return unexpected(std::move(failure.reason));
}

// The certificates added, or why one could not be read whole: a store cut
// short would refuse good servers for the life of the process.
expected<std::size_t, std::string> add_certificates(X509_STORE* store, const void* pem, std::size_t size) {
  const support::OpenSslWork work;
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem, static_cast<int>(size)));
  if (!bio) support::throw_out_of_memory();
  std::size_t added = 0;
  for (;;) {
    std::unique_ptr<X509, X509Deleter> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      const unsigned long last = ERR_peek_last_error();
      if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE && BIO_eof(bio.get()) == 1) {
        ERR_clear_error();
        return added;
      }
      return unread();
    }
    // A key that OpenSSL could not decode is left out of the certificate
    // without a word, which would fail that root's servers.
    if (X509_get0_pubkey(cert.get()) == nullptr) return unread();
    // Its extensions are decoded at its first use and kept, also when that
    // failed, which would fail its servers for good: decoded here. OpenSSL
    // keeps the reason of such a failure to itself.
    X509_check_purpose(cert.get(), -1, 0);
    if ((X509_get_extension_flags(cert.get()) & EXFLAG_INVALID) != 0) return unread();
    if (X509_STORE_add_cert(store, cert.get()) == 1) {
      ++added;
    } else {
      support::throw_if_openssl_ran_out_of_memory();
    }
  }
}

// Taken only inside OpenSSL work, which a fork waits for, so no child finds it held.
std::mutex building;
std::atomic<X509_STORE*> built{nullptr};
// Released when the library is unloaded; TLS contexts still using it hold their own reference.
const struct BuiltStore {
  ~BuiltStore() { X509_STORE_free(built.load()); }
} built_store;

}  // namespace

std::optional<std::string> build_trusted_root_store() {
  if (built.load(std::memory_order_acquire) != nullptr) return std::nullopt;
  const support::OpenSslWork work;
  const std::lock_guard lock(building);
  if (built.load(std::memory_order_relaxed) != nullptr) return std::nullopt;
  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  if (!store) support::throw_out_of_memory();
  auto added = add_certificates(store.get(), trusted_roots_pem, trusted_roots_pem_size);
  if (!added) return std::move(added).error();
  built.store(store.release(), std::memory_order_release);
  return std::nullopt;
}

X509_STORE* trusted_root_store() {
  if (build_trusted_root_store()) return nullptr;
  return built.load(std::memory_order_acquire);
}

bool add_trusted_root_for_testing(std::string_view pem) {
  X509_STORE* store = trusted_root_store();
  if (store == nullptr) return false;
  const auto added = add_certificates(store, pem.data(), pem.size());
  return added && *added > 0;
}

}  // namespace mervok::platform
