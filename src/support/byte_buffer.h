#pragma once
// A growable byte buffer on the library's blocks (see memory_block.h), so that
// a finished document can be handed to the host as a C string without another
// copy, and a large one stands on huge pages.

#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "support/memory_block.h"

namespace mervok::support {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::size_t capacity) { reserve(capacity); }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        secret_(other.secret_) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      release_block(data_, secret_);
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      secret_ = other.secret_;
    }
    return *this;
  }
  ~ByteBuffer() { release_block(data_, secret_); }

  // From now on the storage may hold plaintext: every block the buffer gives
  // back (when it grows, is destroyed or is assigned over) is wiped whole
  // first, wherever in it the bytes stood. What release() hands out is not.
  void hold_secrets() noexcept { secret_ = true; }

  char* data() noexcept { return data_; }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {data_, size_}; }
  friend bool operator==(const ByteBuffer& a, std::string_view b) noexcept { return a.view() == b; }

  // Keeps the first size() bytes; bytes past them do not move along.
  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    data_ = grow_block(data_, size_, capacity, secret_);
    capacity_ = block_capacity(data_);
  }
  // Room for n more bytes, growing by at least doubling.
  void ensure(std::size_t n) {
    if (capacity_ - size_ >= n) return;
    std::size_t next = capacity_ < 64 ? 128 : capacity_ * 2;
    while (next - size_ < n) next *= 2;
    reserve(next);
  }
  void push_back(char c) {
    ensure(1);
    data_[size_++] = c;
  }
  void append(std::string_view bytes) {
    ensure(bytes.size());
    if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  // Writable tail of n bytes; the caller fills it and calls commit.
  char* grow_uninitialized(std::size_t n) {
    ensure(n);
    return data_ + size_;
  }
  void commit(std::size_t n) noexcept { size_ += n; }
  // Drops the bytes from n on; the storage and what it holds stay.
  void resize_down(std::size_t n) noexcept {
    if (n < size_) size_ = n;
  }
  void clear() noexcept { size_ = 0; }

  // Gives up ownership of the storage, which release_block frees; the buffer
  // becomes empty.
  char* release() noexcept {
    size_ = capacity_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool secret_ = false;
};

}  // namespace mervok::support
