#pragma once
// Running out of memory fails the call, not the host: wherever an allocation
// fails, std::bad_alloc carries it up to the export frame.

namespace mervok::support {

[[noreturn]] void throw_out_of_memory();
// After an OpenSSL call failed: whether an allocation failure is among the
// calling thread's queued OpenSSL errors. The queue is emptied either way.
[[nodiscard]] bool openssl_ran_out_of_memory();
// The same, thrown, so that it is not taken for bad input.
void throw_if_openssl_ran_out_of_memory();

}  // namespace mervok::support
