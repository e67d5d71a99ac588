#pragma once
// How many descriptors this process has open, as /proc lists them: a call
// that leaks one leaves the count higher than it found it.
#include <dirent.h>

#include <cstddef>

namespace mervok::test {

inline std::size_t open_descriptors() {
  std::size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

}  // namespace mervok::test
