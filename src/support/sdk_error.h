#pragma once
// The library's one error type. Errors travel as values from where they arise
// up to the exported function, which stores their text as the last error.

#include <cstdint>
#include <string>
#include <utility>

#include "support/expected.h"

namespace mervok {

enum class ErrorKind : std::uint8_t { Io, InvalidInput, Connection, Server, Serialization };

class SdkError {
 public:
  SdkError() = default;
  SdkError(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // An operating-system error: its description followed by " (os error N)",
  // and for EMFILE the process's limit of open files (see file_limit.h).
  static SdkError os(int code);
  static SdkError invalid_input(std::string message) { return {ErrorKind::InvalidInput, std::move(message)}; }
  static SdkError connection(std::string message) { return {ErrorKind::Connection, std::move(message)}; }
  static SdkError server(std::string message) { return {ErrorKind::Server, std::move(message)}; }
  static SdkError serialization(std::string message) { return {ErrorKind::Serialization, std::move(message)}; }

  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // Kind prefix followed directly by the message, e.g. "Invalid input: ...".
  std::string text() const;

 private:
  ErrorKind kind_ = ErrorKind::InvalidInput;
  std::string message_;
};

template <class T>
using Result = expected<T, SdkError>;

// Shorthand for returning a failure from a function that yields Result<T>.
inline unexpected<SdkError> fail(ErrorKind kind, std::string message) {
  return unexpected<SdkError>(SdkError(kind, std::move(message)));
}

}  // namespace mervok
