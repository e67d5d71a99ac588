// A host may load and unload the shared library many times: what a load
// builds (the built-in root certificates above all) goes away with it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>

#include "mervok_sdk.h"

namespace {

// Loads the library, builds and frees one client, and unloads it again. The
// calls run on a thread of their own, whose per-thread state ends with it.
bool load_use_and_unload() {
  void* library = dlopen(MERVOK_SDK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  // The header's own types: a call through any other function type is undefined.
  using ClientNew = decltype(&mervok_sdk_client_new);
  using ClientFree = decltype(&mervok_sdk_client_free);
  const auto client_new = reinterpret_cast<ClientNew>(dlsym(library, "mervok_sdk_client_new"));
  const auto client_free = reinterpret_cast<ClientFree>(dlsym(library, "mervok_sdk_client_free"));
  bool built = false;
  if (client_new != nullptr && client_free != nullptr) {
    std::thread([&] {
      mervok_sdk_client* client = client_new(R"({"base_url":"http://127.0.0.1:9"})");
      built = client != nullptr;
      client_free(client);
    }).join();
  }
  return dlclose(library) == 0 && built;
}

TEST(LibraryUnload, RepeatedLoadsDoNotAccumulateMemory) {
  // First-use costs of the process itself (loader, OpenSSL's caches) settle after a few loads.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(load_use_and_unload());
  const std::size_t before = mallinfo2().uordblks;
  constexpr int kCycles = 4;
  for (int i = 0; i < kCycles; ++i) ASSERT_TRUE(load_use_and_unload());
  const std::size_t after = mallinfo2().uordblks;
  // The root certificates alone take about 690 KiB per load.
  EXPECT_LT(after > before ? after - before : 0, std::size_t{256 * 1024})
      << "bytes kept after " << kCycles << " cycles";
}

// The library's fork handlers go with it: a fork after the unload would
// otherwise call into code no longer mapped. Run in a child of its own, so
// that such a crash fails this test alone.
TEST(LibraryUnload, LeavesNoForkHandlerBehind) {
  const pid_t outer = fork();
  if (outer == 0) {
    if (!load_use_and_unload()) _exit(3);
    const pid_t inner = fork();
    if (inner == 0) _exit(0);
    int status = 0;
    _exit(inner > 0 && waitpid(inner, &status, 0) == inner && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(outer, &status, 0), outer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
