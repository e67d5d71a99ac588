#pragma once
// OpenSSL 3.0 keeps some of its one-time set-ups failed for good when an
// allocation fails inside them: its random generator, SSL's ex-data index,
// and the first fetch of each kind of algorithm, which loads every algorithm
// of that kind and leaves out for good any that found no memory. Clients run
// them all as they are made, so that no later call can be the first to reach
// one. Only running out of memory inside one fails a creation. A set-up that
// fails for another reason (OpenSSL's configuration, no entropy, one that
// OpenSSL kept failed after an earlier shortage) is tried again by the next
// creation and by each call that needs it, which fails naming it while it
// still fails; calls that do not need it go on.

#include <optional>
#include <string>

namespace mervok::platform {

// What a call needs of OpenSSL: a set of these.
enum OpenSslNeed : unsigned {
  kNeedsTls = 1U << 0,
  kNeedsSha256 = 1U << 1,
  kNeedsAesGcm = 1U << 2,
  kNeedsEd25519 = 1U << 3,
};

// Runs the set-ups not done yet; nothing is set up at load, so that a host
// can still give OpenSSL an allocator of its own before its first client.
// Throws std::bad_alloc where memory ran out inside one. The one failure that
// refuses the client is described: a default library context that OpenSSL
// left unusable, which any use of OpenSSL (curl's included) would crash on.
[[nodiscard]] std::optional<std::string> set_up_openssl();

// Before a call's OpenSSL work: nothing where the set-ups that it needs are
// done; else, having tried those again, why the first that still fails does
// ("OpenSSL could not be set up in this process: ..."). Throws
// std::bad_alloc where memory ran out inside one.
[[nodiscard]] std::optional<std::string> openssl_unavailable(unsigned needs);

// After an https request failed in its TLS exchange: an algorithm that TLS
// may negotiate and that OpenSSL keeps failed (as after a shortage, where
// its configuration does offer it), described; nothing where there is none.
// Throws std::bad_alloc where memory ran out.
[[nodiscard]] std::optional<std::string> openssl_left_out_for_tls();

}  // namespace mervok::platform
