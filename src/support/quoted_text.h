#pragma once
// The quoted form of a text used inside error messages: between double quotes, with quotes, backslashes,
// controls, invisible characters and combining marks escaped so that the message shows exactly what was given.

#include <string>
#include <string_view>

namespace mervok::support {

// Appends text (expected to be valid UTF-8) in quoted form. Bytes that are not valid UTF-8 appear as \x{hex}.
void append_quoted(std::string& out, std::string_view text);
// Call it as support::quoted: given a std::string, argument-dependent lookup would also find std::quoted.
std::string quoted(std::string_view text);

}  // namespace mervok::support
