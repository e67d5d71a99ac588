/*
 * Turns JSON documents and borrowed texts into NUL-terminated host strings, the borrowed copies
 * with inner NUL bytes made spaces.
 */
#include "ffi/c_string.h"

#include <cstring>

namespace mervok::ffi {

namespace {
void replace_nul_bytes(char* data, std::size_t size) noexcept {
  char* end = data + size;
  // Each search restarts just past the last NUL found; e.g. size 5 with NULs at 1 and 3 scans 5,
  // then 3, then 1 byte.
  for (char* nul = static_cast<char*>(std::memchr(data, 0, size)); nul != nullptr;
       nul = static_cast<char*>(std::memchr(nul + 1, 0, static_cast<std::size_t>(end - nul - 1)))) {
    *nul = ' ';
  }
}
}  // namespace

char* json_into_c_string(support::ByteBuffer&& json) {
  json.push_back('\0');
  return json.release();
}

char* str_to_c_string(std::string_view text) noexcept {
  char* copy = support::try_allocate_block(text.size() + 1);
  if (copy == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  replace_nul_bytes(copy, text.size());
  copy[text.size()] = '\0';
  return copy;
}

}  // namespace mervok::ffi
