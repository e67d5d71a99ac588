#include "local/engine/ed25519.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <memory>

#include "support/fork_gate.h"
#include "support/out_of_memory.h"

namespace mervok::local {

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
struct BnContextDeleter {
  void operator()(BN_CTX* context) const noexcept { BN_CTX_free(context); }
};
struct BnDeleter {
  void operator()(BIGNUM* number) const noexcept { BN_free(number); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextDeleter>;
using BnContext = std::unique_ptr<BN_CTX, BnContextDeleter>;
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Never a null pointer, so that empty messages are signed like any other.
const unsigned char* bytes(std::string_view text) {
  static constexpr unsigned char kEmpty[1] = {0};
  return text.empty() ? kEmpty : reinterpret_cast<const unsigned char*>(text.data());
}

Ed25519Error error(Ed25519Error::Stage stage, std::string detail) { return Ed25519Error{stage, std::move(detail)}; }

// The public key as OpenSSL derives it from the private key it was built from.
bool raw_public_key(EVP_PKEY* key, Ed25519PublicKey& out) {
  std::size_t length = out.size();
  return EVP_PKEY_get_raw_public_key(key, out.data(), &length) == 1 && length == out.size();
}

// A curve point (x, y) is stored as y with the sign of x in the top bit; it
// exists exactly when (y^2 - 1) / (d y^2 + 1) is a square modulo p.
bool decompresses(const Ed25519PublicKey& key) {
  BnContext context(BN_CTX_new());
  Bn p(BN_new()), d(BN_new()), y(BN_new()), y2(BN_new()), u(BN_new()), v(BN_new()), w(BN_new()), e(BN_new());
  if (!context || !p || !d || !y || !y2 || !u || !v || !w || !e) support::throw_out_of_memory();
  BN_CTX* ctx = context.get();
  Ed25519PublicKey encoded = key;
  encoded[31] &= 0x7f;
  bool ok = BN_set_bit(p.get(), 255) == 1 && BN_sub_word(p.get(), 19) == 1;
  // d = -121665 / 121666
  ok = ok && BN_set_word(e.get(), 121666) == 1 && BN_mod_inverse(d.get(), e.get(), p.get(), ctx) != nullptr &&
       BN_mul_word(d.get(), 121665) == 1 && BN_sub(d.get(), p.get(), d.get()) == 1 &&
       BN_nnmod(d.get(), d.get(), p.get(), ctx) == 1;
  ok = ok && BN_lebin2bn(encoded.data(), static_cast<int>(encoded.size()), y.get()) != nullptr &&
       BN_nnmod(y.get(), y.get(), p.get(), ctx) == 1 && BN_mod_sqr(y2.get(), y.get(), p.get(), ctx) == 1;
  ok = ok && BN_copy(u.get(), y2.get()) != nullptr && BN_sub_word(u.get(), 1) == 1 &&
       BN_nnmod(u.get(), u.get(), p.get(), ctx) == 1;
  ok = ok && BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx) == 1 && BN_add_word(v.get(), 1) == 1 &&
       BN_mod_inverse(v.get(), v.get(), p.get(), ctx) != nullptr &&
       BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx) == 1;
  // Euler's criterion: w^((p - 1) / 2) is 1 for a non-zero square, 0 for zero.
  ok = ok && BN_copy(e.get(), p.get()) != nullptr && BN_sub_word(e.get(), 1) == 1 &&
       BN_rshift1(e.get(), e.get()) == 1 && BN_mod_exp(e.get(), w.get(), e.get(), p.get(), ctx) == 1;
  if (!ok) support::throw_if_openssl_ran_out_of_memory();
  return ok && (BN_is_zero(e.get()) || BN_is_one(e.get()));
}

}  // namespace

// Ed25519 takes its message in one call, so a fork waits for the whole of it:
// the messages signed here are binding records, never payloads.
expected<Ed25519Signing, Ed25519Error> ed25519_sign(const support::SecretKey& seed, std::string_view message) {
  const support::OpenSslWork work;
  // OpenSSL keeps its own copy of the seed and wipes it when the key is freed.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) support::throw_out_of_memory();  // any 32-byte seed is a key
  // With a key that any seed makes, deriving its public key and signing fail
  // only where OpenSSL found no memory, whether or not it could queue that.
  Ed25519Signing out;
  if (!raw_public_key(key.get(), out.public_key)) support::throw_out_of_memory();
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    support::throw_out_of_memory();
  }
  std::size_t length = out.signature.size();
  if (EVP_DigestSign(context.get(), out.signature.data(), &length, bytes(message), message.size()) != 1) {
    support::throw_out_of_memory();
  }
  if (length != out.signature.size()) {
    return unexpected(error(Ed25519Error::Stage::Verification, "signing failed"));
  }
  return out;
}

expected<void, Ed25519Error> ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                                            std::string_view signature) {
  if (signature.size() != kEd25519SignatureSize) {
    return unexpected(
        error(Ed25519Error::Stage::Signature, "signature must be 64 bytes, got " + std::to_string(signature.size())));
  }
  const support::OpenSslWork work;
  if (!decompresses(key)) {
    return unexpected(error(Ed25519Error::Stage::Key, "public key is not a valid curve point encoding"));
  }
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) support::throw_out_of_memory();  // any 32 bytes are accepted as a raw public key
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    support::throw_out_of_memory();
  }
  // Where the check finds no memory, OpenSSL may queue no error and report a
  // mismatch: the allocator's ENOMEM tells that apart from a forged signature.
  const int callers_errno = errno;
  errno = 0;
  const int verified =
      EVP_DigestVerify(context.get(), bytes(signature), signature.size(), bytes(message), message.size());
  const bool ran_out = errno == ENOMEM;
  errno = callers_errno;
  if (verified != 1) {
    if (ran_out) {
      ERR_clear_error();
      support::throw_out_of_memory();
    }
    support::throw_if_openssl_ran_out_of_memory();
    ERR_clear_error();
    return unexpected(error(Ed25519Error::Stage::Verification, "signature does not match the message and key"));
  }
  return {};
}

}  // namespace mervok::local
