#pragma once
#include <cstddef>
#include <string>

namespace mervok::platform {

// A reading failure: the message and the 1-based line and byte column where it
// was found. Callers use only its text.
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;

  std::string text() const { return message + " at line " + std::to_string(line) + " column " + std::to_string(column); }
};

}  // namespace mervok::platform
