// Key provider command replies from any output: decode or fail without
// crashing, with a reader failure always placed and never quoting the output.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local/keys/command_provider.h"

namespace {

constexpr std::string_view kReaderPrefix = "failed to decode managed symmetric key provider command output: ";
constexpr std::string_view kPosition = " at line ";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto key = mervok::local::decode_command_provider_reply(output);
  if (key) return 0;
  const std::string& message = key.error().message();
  if (message.empty()) std::abort();
  if (message.starts_with(kReaderPrefix)) {
    if (message.find(kPosition) == std::string::npos) std::abort();
    // Only fixed texts: no value shown in the clear, so no quote character.
    if (message.find('"') != std::string::npos) std::abort();
  }
  return 0;
}
