#pragma once
// What a host does with the texts the library returns: copy, then release.

#include <string>

#include "mervok_sdk.h"

namespace mervok::test {

// The text's copy, "(null)" for a null result; the text is released.
inline std::string take(char* text) {
  if (text == nullptr) return "(null)";
  std::string copy(text);
  mervok_sdk_string_free(text);
  return copy;
}

inline std::string last_error() { return take(mervok_sdk_last_error_message()); }

}  // namespace mervok::test
