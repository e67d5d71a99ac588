#pragma once
// Compact JSON output: no white space, strings escaped byte by byte. The bytes
// are hashed and signed, so two writers of one record must agree exactly.

#include <cstdint>
#include <string_view>

#include "support/byte_buffer.h"

namespace mervok::platform {

class JsonWriter {
 public:
  explicit JsonWriter(support::ByteBuffer& out) noexcept : out_(out) {}

  void raw(std::string_view bytes) { out_.append(bytes); }
  void raw(char c) { out_.push_back(c); }
  void string(std::string_view text);
  void unsigned_integer(std::uint64_t value);
  void boolean(bool value) { raw(value ? std::string_view("true") : std::string_view("false")); }
  void null() { raw(std::string_view("null")); }
  // The key of a member, preceded by "," unless it is the first of its object.
  void key(std::string_view name, bool first) {
    if (!first) raw(',');
    string(name);
    raw(':');
  }
  support::ByteBuffer& buffer() noexcept { return out_; }

 private:
  support::ByteBuffer& out_;
};

}  // namespace mervok::platform
