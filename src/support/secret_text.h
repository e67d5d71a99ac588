#pragma once
// Variable-size secret text: key material in base64 and decoded key bytes of
// any length. Its storage is wiped before every release, whether the text is
// destroyed, outgrows its block or is moved from, so no path has to remember
// to wipe.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "support/secret.h"

namespace mervok::support {

// Takes blocks from Upstream and wipes each one before giving it back.
template <class T, class Upstream = std::allocator<T>>
class CleansingAllocator {
 public:
  using value_type = T;
  template <class U>
  struct rebind {
    using other = CleansingAllocator<U, typename std::allocator_traits<Upstream>::template rebind_alloc<U>>;
  };

  CleansingAllocator() noexcept = default;
  template <class U, class V>
  CleansingAllocator(const CleansingAllocator<U, V>& other) noexcept : upstream_(other.upstream()) {}

  T* allocate(std::size_t n) { return std::allocator_traits<Upstream>::allocate(upstream_, n); }
  void deallocate(T* block, std::size_t n) noexcept {
    wipe_bytes(block, n * sizeof(T));
    std::allocator_traits<Upstream>::deallocate(upstream_, block, n);
  }

  const Upstream& upstream() const noexcept { return upstream_; }
  template <class U, class V>
  bool operator==(const CleansingAllocator<U, V>&) const noexcept {
    return true;
  }

 private:
  [[no_unique_address]] Upstream upstream_;
};

using CleansedString = std::basic_string<char, std::char_traits<char>, CleansingAllocator<char>>;

// A string whose blocks are wiped by the allocator; short text lives inside
// the object instead, so that storage is wiped here when released or moved from.
class SecretString : public CleansedString {
 public:
  using CleansedString::CleansedString;
  SecretString() noexcept = default;
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& other) noexcept : CleansedString(std::move(other)) { other.wipe_storage(); }
  SecretString& operator=(const SecretString&) = default;
  SecretString& operator=(SecretString&& other) noexcept {
    CleansedString::operator=(std::move(other));
    other.wipe_storage();
    return *this;
  }
  ~SecretString() {
    wipe_storage();
    // Back into the object's own storage, which may still hold the first
    // bytes of a text that later outgrew it, and wipe that too.
    clear();
    shrink_to_fit();
    wipe_storage();
  }

 private:
  // The whole storage in use, its terminating byte included.
  void wipe_storage() noexcept { wipe_bytes(data(), capacity() + 1); }
};

}  // namespace mervok::support
