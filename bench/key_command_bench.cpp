// Key commands with requests of every size: how long one takes, and what a
// host's fork() and another thread's OpenSSL work pay while they run.
//
// Resolve: one key command per iteration, the request's size as its argument
// (a pipe as made, an enlarged pipe, a file beyond the largest pipe).
//
// Fork storm: one thread runs key commands with requests of the argument's
// size back to back, another hashes 1 MiB slices inside the library's OpenSSL
// work, and the main thread forks as fast as it can; each fork's time in the
// parent and each slice's time are reported as percentiles. A fork waits for
// a command being started; neither it nor a slice should wait for a large
// request being written.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "local/keys/command_provider.h"
#include "platform/client/http_transport.h"
#include "support/fork_gate.h"

namespace {

using Clock = std::chrono::steady_clock;
using mervok::local::CommandManagedSymmetricKeyProvider;

const CommandManagedSymmetricKeyProvider& provider() {
  static const CommandManagedSymmetricKeyProvider instance = mervok::local::command_provider_with_args(
      CommandManagedSymmetricKeyProvider("fixture", mervok::local::default_key_transport_modes(),
                                         MERVOK_KEY_PROVIDER_FIXTURE, {}),
      {"valid"});
  return instance;
}

// A key reference that makes a request of about `bytes` bytes.
std::string reference_of(std::size_t bytes) { return std::string(bytes > 80 ? bytes - 80 : 1, 'r'); }

double percentile(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_KeyCommand_Resolve(benchmark::State& state) {
  const std::string reference = reference_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto key = provider().resolve({reference, std::nullopt});
    if (!key) {
      state.SkipWithError(key.error().text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * state.range(0)));
}

// Args: request bytes, length of the storm in milliseconds.
void BM_KeyCommand_ForkStorm(benchmark::State& state) {
  // The library a host loads always holds its HTTP transport, whose locks
  // every fork takes too; so does this program.
  static const auto agent = mervok::platform::HttpAgent::create(std::nullopt).value();
  benchmark::DoNotOptimize(agent.get());
  const std::string reference = reference_of(static_cast<std::size_t>(state.range(0)));
  const auto storm_length = std::chrono::milliseconds(state.range(1));
  std::vector<double> fork_ms;
  std::vector<double> slice_ms;
  std::atomic<long> commands{0};
  std::string error;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::thread launcher([&] {
      while (!stop.load()) {
        if (!provider().resolve({reference, std::nullopt})) failed = true;
        commands.fetch_add(1);
      }
    });
    std::thread hasher([&] {
      const std::vector<unsigned char> slice(mervok::support::kOpenSslSlice, 'x');
      while (!stop.load()) {
        const auto start = Clock::now();
        {
          const mervok::support::OpenSslWork work;
          unsigned char digest[SHA256_DIGEST_LENGTH];
          SHA256(slice.data(), slice.size(), digest);
          benchmark::DoNotOptimize(digest);
        }
        slice_ms.push_back(ms_since(start));
      }
    });
    const auto storm_end = Clock::now() + storm_length;
    while (Clock::now() < storm_end) {
      const auto start = Clock::now();
      const pid_t child = fork();
      if (child == 0) _exit(0);
      fork_ms.push_back(ms_since(start));
      int status = 0;
      if (child > 0) waitpid(child, &status, 0);
    }
    stop = true;
    launcher.join();
    hasher.join();
    if (failed) error = "a key command failed";
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::sort(fork_ms.begin(), fork_ms.end());
  std::sort(slice_ms.begin(), slice_ms.end());
  state.counters["forks"] = static_cast<double>(fork_ms.size());
  state.counters["commands"] = static_cast<double>(commands.load());
  state.counters["fork_p50_ms"] = percentile(fork_ms, 0.50);
  state.counters["fork_p99_ms"] = percentile(fork_ms, 0.99);
  state.counters["fork_max_ms"] = fork_ms.empty() ? 0 : fork_ms.back();
  state.counters["slice_p50_ms"] = percentile(slice_ms, 0.50);
  state.counters["slice_p99_ms"] = percentile(slice_ms, 0.99);
  state.counters["slice_max_ms"] = slice_ms.empty() ? 0 : slice_ms.back();
}

BENCHMARK(BM_KeyCommand_Resolve)
    ->ArgName("bytes")
    ->Arg(1 << 10)
    ->Arg(200 << 10)
    ->Arg((1 << 20) + 1)
    ->Arg(16 << 20)
    ->Arg(100 << 20)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyCommand_ForkStorm)
    ->ArgNames({"bytes", "storm_ms"})
    ->Args({200 << 10, 3000})
    ->Args({16 << 20, 3000})
    ->Args({100 << 20, 3000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
