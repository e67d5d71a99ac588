#pragma once
// Keys as the unit tests and fuzz targets see them through the library's own
// types: a key's bytes as text, to compare with what was put in.

#include <string_view>

#include "support/secret.h"

namespace mervok::test {

inline std::string_view text_of_key(const support::SecretKey& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

}  // namespace mervok::test
