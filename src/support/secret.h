#pragma once
// Fixed-size secret bytes (keys, seeds): never copied implicitly, and wiped
// when released or moved from, in a way the compiler cannot drop.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "support/expected.h"

#include <openssl/crypto.h>

namespace mervok::support {

template <std::size_t N>
class SecretBytes {
 public:
  SecretBytes() noexcept { bytes_.fill(0); }
  explicit SecretBytes(const std::uint8_t* source) noexcept { std::memcpy(bytes_.data(), source, N); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept {
    bytes_ = other.bytes_;
    other.wipe();
  }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  static constexpr std::size_t size() noexcept { return N; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  // An explicit copy, for the few places that must hold a second one.
  SecretBytes clone() const noexcept { return SecretBytes(bytes_.data()); }
  void wipe() noexcept { OPENSSL_cleanse(bytes_.data(), N); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

using SecretKey = SecretBytes<32>;

// Wipes a buffer that held secret bytes before it is released.
inline void wipe_bytes(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

// Why a text is not a key: not strict base64 (with the decoder's text), or
// base64 of some other number of bytes.
struct SecretKeyTextError {
  enum class Kind : std::uint8_t { InvalidBase64, WrongLength } kind;
  std::string detail;
};

// Exactly 32 bytes from strict base64; the decoded bytes are wiped before it returns.
expected<SecretKey, SecretKeyTextError> secret_key_from_base64(std::string_view text);

}  // namespace mervok::support
