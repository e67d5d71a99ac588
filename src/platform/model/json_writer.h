#pragma once
// Compact JSON output: no white space, strings escaped byte by byte. The bytes
// are hashed and signed, so two writers of one record must agree exactly.

#include <cstdint>
#include <cstring>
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
  // Text known to need no escaping, between quotes.
  void plain_string(std::string_view text) {
    char* at = out_.grow_uninitialized(text.size() + 2);
    at[0] = '"';
    std::memcpy(at + 1, text.data(), text.size());
    at[text.size() + 1] = '"';
    out_.commit(text.size() + 2);
  }
  // The key of a member for a name known to need no escaping (a record member's), in one copy.
  void plain_key(std::string_view name, bool first) {
    char* at = out_.grow_uninitialized(name.size() + 4);
    char* p = at;
    if (!first) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = '"';
    *p++ = ':';
    out_.commit(static_cast<std::size_t>(p - at));
  }
  support::ByteBuffer& buffer() noexcept { return out_; }

 private:
  support::ByteBuffer& out_;
};

}  // namespace mervok::platform
