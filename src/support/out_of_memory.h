#pragma once
// Running out of memory fails the call, not the host: wherever an allocation
// fails, std::bad_alloc carries it up to the export frame.

#include <string>

namespace mervok::support {

[[noreturn]] void throw_out_of_memory();
// After an OpenSSL call failed: whether an allocation failure is among the
// calling thread's queued OpenSSL errors. The queue is emptied either way.
[[nodiscard]] bool openssl_ran_out_of_memory();
// The same, thrown, so that it is not taken for bad input.
void throw_if_openssl_ran_out_of_memory();

// After an OpenSSL call failed: whether it ran out of memory, and else why,
// in OpenSSL's own words (empty where it queued none). The queue is emptied
// either way.
struct OpenSslFailure {
  bool ran_out_of_memory = false;
  std::string reason;
};
[[nodiscard]] OpenSslFailure take_openssl_failure();

}  // namespace mervok::support
