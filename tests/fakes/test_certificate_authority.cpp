/*
 * Makes one certificate authority per process in memory and issues server certificates signed by
 * it. authority() builds the CA's P-256 key, self-signed SHA-256 certificate and PEM text in a
 * function-local static on first use, and test_ca_certificate_pem and issue_server_identity both
 * read that same object. Each issued identity gets a fresh key, a random serial, validity from an
 * hour before to a week after issue, server-only extensions, and alternative names from the given
 * lists. Any OpenSSL failure aborts the process through require, and signing with the CA key is
 * serialized by a mutex.
 */
#include "fakes/test_certificate_authority.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace mervok::test {
namespace {

constexpr long one_hour = 60L * 60L;
constexpr long one_week = 7L * 24L * one_hour;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test certificate authority: %s failed\n", what);
  std::abort();
}

EvpPkeyPtr make_key() {
  EvpPkeyPtr key(EVP_EC_gen("P-256"));
  require(key != nullptr, "EVP_EC_gen");
  return key;
}

void set_common_name(X509_NAME* name, const std::string& common_name) {
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
          "X509_NAME_add_entry_by_txt");
}

// 64 random bits with no fixed top bit, so the serial can come out shorter than 64 bits.
void set_random_serial(X509* certificate) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  require(serial != nullptr && BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "BN_rand");
  require(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr, "BN_to_ASN1_INTEGER");
}

// Fills what CA and server certificates share; the issuer name, extensions and signature are left
// to the caller.
X509Ptr start_certificate(EVP_PKEY* subject_key, const std::string& common_name) {
  X509Ptr certificate(X509_new());
  require(certificate != nullptr, "X509_new");
  require(X509_set_version(certificate.get(), X509_VERSION_3) == 1, "X509_set_version");
  set_random_serial(certificate.get());
  require(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -one_hour) != nullptr, "X509_gmtime_adj");
  require(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), one_week) != nullptr, "X509_gmtime_adj");
  set_common_name(X509_get_subject_name(certificate.get()), common_name);
  require(X509_set_pubkey(certificate.get(), subject_key) == 1, "X509_set_pubkey");
  return certificate;
}

// The context names issuer and subject, so values such as hash and keyid:always are computed from
// the right certificates. The extension is freed whether or not adding it worked.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  require(extension != nullptr, "X509V3_EXT_conf_nid");
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  require(added == 1, "X509_add_ext");
}

std::string to_pem(X509* certificate) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  require(bio != nullptr && PEM_write_bio_X509(bio.get(), certificate) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  // The data pointer refers into the BIO's own memory, so it is copied into the string before the
  // BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

struct Authority {
  EvpPkeyPtr key;
  X509Ptr certificate;
  std::string pem;
};

// Signing with the one authority key from several servers' threads at once.
std::mutex& signing_mutex() {
  static std::mutex mutex;
  return mutex;
}

const Authority& authority() {
  // A function-local static is initialised once even when several threads call first, so every
  // server sees one authority.
  static const Authority made = [] {
    Authority a;
    a.key = make_key();
    a.certificate = start_certificate(a.key.get(), "mervok test authority");
    X509* cert = a.certificate.get();
    require(X509_set_issuer_name(cert, X509_get_subject_name(cert)) == 1, "X509_set_issuer_name");
    add_extension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert, cert, NID_subject_key_identifier, "hash");
    require(X509_sign(cert, a.key.get(), EVP_sha256()) > 0, "X509_sign");
    a.pem = to_pem(cert);
    return a;
  }();
  return made;
}

std::string subject_alternative_names(const std::vector<std::string>& dns_names,
                                      const std::vector<std::string>& ip_addresses) {
  std::string names;
  for (const std::string& name : dns_names) names += (names.empty() ? "DNS:" : ",DNS:") + name;
  for (const std::string& address : ip_addresses) names += (names.empty() ? "IP:" : ",IP:") + address;
  return names;
}

}  // namespace

const std::string& test_ca_certificate_pem() { return authority().pem; }

ServerIdentity issue_server_identity(const std::vector<std::string>& dns_names,
                                     const std::vector<std::string>& ip_addresses) {
  const Authority& ca = authority();
  ServerIdentity identity{make_key(), nullptr};
  // Common name: the first DNS name, else the first IP address, else the literal test server.
  const std::string common_name =
      !dns_names.empty() ? dns_names.front() : (!ip_addresses.empty() ? ip_addresses.front() : "test server");
  identity.certificate = start_certificate(identity.key.get(), common_name);
  X509* cert = identity.certificate.get();
  require(X509_set_issuer_name(cert, X509_get_subject_name(ca.certificate.get())) == 1, "X509_set_issuer_name");
  add_extension(cert, ca.certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert, ca.certificate.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(cert, ca.certificate.get(), NID_ext_key_usage, "serverAuth");
  add_extension(cert, ca.certificate.get(), NID_subject_key_identifier, "hash");
  // keyid:always needs the subject key identifier that the authority certificate was given.
  add_extension(cert, ca.certificate.get(), NID_authority_key_identifier, "keyid:always");
  const std::string alternative_names = subject_alternative_names(dns_names, ip_addresses);
  if (!alternative_names.empty()) add_extension(cert, ca.certificate.get(), NID_subject_alt_name, alternative_names);
  // Only the signing takes the lock. Every step before it touches just this identity's objects and
  // reads the CA.
  const std::lock_guard lock(signing_mutex());
  require(X509_sign(cert, ca.key.get(), EVP_sha256()) > 0, "X509_sign");
  return identity;
}

}  // namespace mervok::test
