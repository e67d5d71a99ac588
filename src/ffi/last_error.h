#pragma once
// The calling thread's last-error slot.

#include <optional>
#include <string>
#include <string_view>

namespace mervok::ffi {

void set_last_error(std::string text) noexcept;
// Stores the fixed out-of-memory text, which needs no allocation.
void set_out_of_memory_error() noexcept;
void clear_last_error() noexcept;
// The calling thread's last error, valid until the thread's next store or
// clear; none when there is none (or when the thread is already exiting and
// its slot is gone).
std::optional<std::string_view> last_error_text() noexcept;

// The text a call that ran out of memory leaves as its last error.
inline constexpr std::string_view kOutOfMemoryText = "Connection error: out of memory while handling the call";

}  // namespace mervok::ffi
