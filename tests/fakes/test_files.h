#pragma once
#include <string>

namespace mervok::test {

// Reads a whole file into a byte string; aborts the test binary if it cannot.
std::string read_file(const std::string& path);

// Path of a file below the source tree.
std::string source_path(const std::string& relative);

}  // namespace mervok::test
