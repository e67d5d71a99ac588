#pragma once
// A certificate authority made at test time, in memory, for the fake
// platform's HTTPS mode: one per process, so that a client that builds its TLS
// configuration once per process can trust it from the first test on.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace mervok::test {

struct EvpPkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The authority's self-signed certificate as PEM text.
const std::string& test_ca_certificate_pem();

struct ServerIdentity {
  EvpPkeyPtr key;
  X509Ptr certificate;
};

// A fresh key and a server certificate for the given names, signed by the
// test authority and valid from an hour ago for a week.
ServerIdentity issue_server_identity(const std::vector<std::string>& dns_names,
                                     const std::vector<std::string>& ip_addresses);

}  // namespace mervok::test
