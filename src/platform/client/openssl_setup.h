#pragma once
// OpenSSL 3.0 keeps some of its one-time set-ups failed for good when an
// allocation fails inside them: its random generator, SSL's ex-data index,
// and the first fetch of each kind of algorithm, which loads every algorithm
// of that kind and leaves out for good any that found no memory. The first
// client runs them all, so that no later call can be the first to reach one.

#include <optional>
#include <string>

namespace mervok::platform {

// Nothing once OpenSSL is set up; nothing is set up at load, so that a host
// can still give OpenSSL an allocator of its own before its first client.
// Running out of memory throws. A set-up that failed before and fails again
// without running out of memory is one that OpenSSL keeps failed: described.
[[nodiscard]] std::optional<std::string> set_up_openssl();

}  // namespace mervok::platform
