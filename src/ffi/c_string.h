#pragma once
// Texts handed to the host: new C-allocator storage, NUL bytes replaced by
// spaces so that no text is cut short, released only by mervok_sdk_string_free.

#include <string_view>

#include "support/byte_buffer.h"

namespace mervok::ffi {

// Takes a document of the JSON writer over and returns it as a C string,
// without copying; throws std::bad_alloc when the terminating NUL finds no
// room. The writer escapes every control byte, so its megabytes hold no NUL
// and are not scanned for one.
char* json_into_c_string(support::ByteBuffer&& json);
// Copies a borrowed text into a new C string; null when no memory is left.
char* str_to_c_string(std::string_view text) noexcept;

}  // namespace mervok::ffi
