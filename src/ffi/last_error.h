#pragma once
// The calling thread's last-error slot.

#include <optional>
#include <string>

namespace mervok::ffi {

void set_last_error(std::string text) noexcept;
void clear_last_error() noexcept;
// A copy of the calling thread's last error; none when there is none (or when
// the thread is already exiting and its slot is gone).
std::optional<std::string> last_error_text();

}  // namespace mervok::ffi
