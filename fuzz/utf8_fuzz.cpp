// Validation, lossy conversion and the quoted form must agree with each other on any input, and
// neither conversion may ever produce text that is not valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/quoted_text.h"
#include "support/utf8.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mervok::support;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto error = check_utf8(bytes);
  require(error.has_value() != is_utf8(bytes));
  if (error) {
    require(error->valid_up_to < size);
    require(is_utf8(bytes.substr(0, error->valid_up_to)));
  }

  const std::string lossy = utf8_lossy(bytes);
  require(is_utf8(lossy));
  if (!error) require(lossy == bytes);

  const std::string text = quoted(lossy);
  require(is_utf8(text));
  require(text.size() >= 2 && text.front() == '"' && text.back() == '"');
  return 0;
}
