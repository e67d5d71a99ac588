#pragma once
// OpenSSL's primary random generator, after a shortage of memory.

namespace mervok::platform {

// A reseed of OpenSSL's primary generator that runs out of memory leaves it
// in its error state, which only a draw from it ends; but curl asks
// RAND_status() before each new TLS connection and, told so, refuses it
// ("Insufficient randomness") without drawing, for as long as the process
// lives. So the generator is restarted here once memory is back: a look at its
// state otherwise. False where memory ran out again (any other failure is
// left for curl to meet). Runs inside OpenSSL work.
[[nodiscard]] bool restart_failed_random_generator() noexcept;

}  // namespace mervok::platform
