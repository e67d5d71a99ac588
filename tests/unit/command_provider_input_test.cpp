// A key command's request beyond what a pipe takes: it reaches the command
// whole however the command opens its input, also where no memory file can
// be made (memfd_create refused, as a sandbox's seccomp filter does), and a
// command that leaves it unread still fails as before.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/key_text.h"
#include "internal/open_descriptors.h"
#include "local/keys/command_provider.h"

namespace {

std::atomic<bool> refuse_memory_files{false};

}  // namespace

// Stands in for the C library's for the whole test program; refuses only when told.
extern "C" __attribute__((visibility("default"))) int memfd_create(const char* name, unsigned flags) noexcept {
  if (refuse_memory_files.load()) {
    errno = ENOSYS;
    return -1;
  }
  using Make = int (*)(const char*, unsigned);
  static const Make real = reinterpret_cast<Make>(::dlsym(RTLD_NEXT, "memfd_create"));
  return real(name, flags);
}

namespace mervok::local {
namespace {

const std::string kFixture = MERVOK_KEY_PROVIDER_FIXTURE;
const std::string kKey = [] {
  std::string bytes(32, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
  return bytes;
}();

// memfd_create refused while it lives.
class MemoryFilesRefused {
 public:
  explicit MemoryFilesRefused(bool refused) { refuse_memory_files = refused; }
  ~MemoryFilesRefused() { refuse_memory_files = false; }
  MemoryFilesRefused(const MemoryFilesRefused&) = delete;
  MemoryFilesRefused& operator=(const MemoryFilesRefused&) = delete;
};

std::string resolve_with(std::vector<std::string> args, const std::string& reference) {
  const auto provider = command_provider_with_args(
      CommandManagedSymmetricKeyProvider("fixture", default_key_transport_modes(), kFixture, {}), std::move(args));
  const auto key = provider.resolve({reference, std::nullopt});
  return key ? std::string(test::text_of_key(*key)) : key.error().text();
}

std::string request_for(const std::string& reference) {
  return R"({"provider_name":"fixture","key_reference":")" + reference + R"(","requested_provider_name":null})";
}

std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Request sizes around the ones that change the way in: a pipe enlarged to
// the request, the largest pipe, and files beyond it.
const std::size_t kSizes[] = {(64 << 10) + 1, 1 << 20, (1 << 20) + 1, 16 << 20};

TEST(CommandProviderInput, WholeRequestReachesTheCommandHoweverItOpensItsInput) {
  const std::string copy = testing::TempDir() + "mervok_request_copy_" + std::to_string(::getpid());
  const std::size_t descriptors = test::open_descriptors();
  for (const bool refused : {false, true}) {
    for (const std::size_t size : kSizes) {
      for (const char* mode : {"copy-input", "copy-input-by-name"}) {
        SCOPED_TRACE(std::string(mode) + ", " + std::to_string(size) + " bytes" +
                     (refused ? ", memfd_create refused" : ""));
        const std::string reference(size - request_for("").size(), 'r');
        ::unlink(copy.c_str());
        const MemoryFilesRefused refusing(refused);
        EXPECT_EQ(resolve_with({mode, copy}, reference), kKey);
        EXPECT_TRUE(file_text(copy) == request_for(reference)) << "the command read another request";
      }
    }
  }
  ::unlink(copy.c_str());
  EXPECT_EQ(test::open_descriptors(), descriptors);
}

// However the request reaches it, the command has exactly its three streams.
TEST(CommandProviderInput, WithoutMemoryFilesTheCommandGetsOnlyItsStandardStreams) {
  const MemoryFilesRefused refusing(true);
  EXPECT_EQ(resolve_with({"only-standard-streams"}, std::string(2 << 20, 'r')), kKey);
}

// A command that exits without answering and without reading its request
// fails as a write to its closed input would, whichever file holds it.
TEST(CommandProviderInput, CommandThatLeavesItsRequestUnreadStillFails) {
  const std::string broken_pipe =
      "Connection error: failed to send key reference to managed symmetric key provider command \"" + kFixture +
      "\": Broken pipe (os error 32)";
  for (const bool refused : {false, true}) {
    for (const std::size_t size : {std::size_t{(1 << 20) + 1}, std::size_t{16 << 20}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes" + (refused ? ", memfd_create refused" : ""));
      const MemoryFilesRefused refusing(refused);
      EXPECT_EQ(resolve_with({"no-read"}, std::string(size, 'r')), broken_pipe);
    }
  }
}

// The host's directory for temporary files comes first; where it has none
// that works, /tmp serves.
TEST(CommandProviderInput, TemporaryFileFallsBackToTmp) {
  const char* kept = std::getenv("TMPDIR");
  const std::string saved = kept != nullptr ? kept : "";
  ASSERT_EQ(setenv("TMPDIR", "/nonexistent/mervok-temporary", 1), 0);
  {
    const MemoryFilesRefused refusing(true);
    EXPECT_EQ(resolve_with({"only-standard-streams"}, std::string(2 << 20, 'r')), kKey);
  }
  if (kept != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace mervok::local
