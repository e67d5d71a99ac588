/*
 * Reads whole files in binary mode, aborting the process with a message if one cannot be opened,
 * and joins relative paths onto MERVOK_SOURCE_DIR with a slash.
 */
#include "fakes/test_files.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace mervok::test {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    std::abort();
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string source_path(const std::string& relative) { return std::string(MERVOK_SOURCE_DIR) + "/" + relative; }

}  // namespace mervok::test
