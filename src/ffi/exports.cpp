// The exported C functions. Each one is noexcept: anything that still escapes
// ends the process instead of unwinding into the host.

#include "mervok_sdk.h"

#include <cstdlib>

#include "ffi/c_string.h"
#include "ffi/last_error.h"

extern "C" {

MERVOK_SDK_API char* mervok_sdk_version(void) noexcept { return mervok::ffi::str_to_c_string("0.1.0"); }

MERVOK_SDK_API char* mervok_sdk_last_error_message(void) noexcept {
  const auto text = mervok::ffi::last_error_text();
  return mervok::ffi::str_to_c_string(text ? std::string_view(*text) : std::string_view());
}

MERVOK_SDK_API void mervok_sdk_string_free(char* text) noexcept { std::free(text); }

}  // extern "C"
