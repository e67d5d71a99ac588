// Large payloads through the C interface, each call timed beside the passes
// that OpenSSL needs for the same data flow over the same sizes, on warm
// buffers, in the same iteration; the reported ratio is their quotient within
// one run. Protect needs: decode the host's base64, SHA-256 of the content,
// AES-256-GCM, base64 of the ciphertext, SHA-256 of the artifact, base64 of
// the artifact. Access needs: decode the host's base64, SHA-256 of the
// artifact, decode the ciphertext's base64, AES-256-GCM, SHA-256 of the
// content, base64 of the content.
//
// The peak-memory cases run one call in a forked child and report how much
// its ru_maxrss grew, as a multiple of the payload.
//
// Each timed case also reports the minor page faults of one call per MiB of
// payload, and every case the machine's cost of a first touch of fresh memory
// per 4 KiB page, plain and advised for transparent huge pages: on a machine
// where faults are cheap the ratio hides what a dear one pays for them.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "fakes/document_text.h"
#include "fakes/fake_platform.h"
#include "payload_host.h"
#include "mervok_sdk.h"
#include "support/base64.h"

namespace {

using mervok::bench::kLargePayload;
using mervok::bench::PayloadHost;
using mervok::test::member;

constexpr std::size_t kPayload = kLargePayload;

using Clock = std::chrono::steady_clock;
using CallFn = char* (*)(const mervok_sdk_client*, const char*);

// The payload's host, with an artifact of each kind made once to open.
struct Setup : PayloadHost {
  std::string envelope_artifact_b64;
  std::string tdf_artifact_b64;
  std::string envelope_access_request;
  std::string tdf_access_request;
  // Where the ciphertext's base64 stands inside each decoded artifact.
  std::string_view envelope_ciphertext_member = R"("ciphertext_b64":")";
  std::string_view tdf_ciphertext_member = R"("payload_ciphertext_b64":")";
  std::size_t envelope_ciphertext_at = 0;
  std::size_t tdf_ciphertext_at = 0;

  Setup() {
    envelope_artifact_b64 = artifact_of(mervok_sdk_protect_bytes_with_envelope);
    tdf_artifact_b64 = artifact_of(mervok_sdk_protect_bytes_with_tdf);
    envelope_access_request = access_request(envelope_artifact_b64);
    tdf_access_request = access_request(tdf_artifact_b64);
    envelope_ciphertext_at = member_offset(envelope_artifact_b64, envelope_ciphertext_member);
    tdf_ciphertext_at = member_offset(tdf_artifact_b64, tdf_ciphertext_member);
    platform.clear();
  }

  std::string artifact_of(CallFn protect) {
    char* result = protect(client, protect_request.c_str());
    if (result == nullptr) return {};
    std::string artifact = member(result, "artifact_bytes_b64");
    mervok_sdk_string_free(result);
    return artifact;
  }
  static std::size_t member_offset(const std::string& artifact_b64, std::string_view opening) {
    const std::string artifact = *mervok::support::base64_decode(artifact_b64);
    return artifact.find(opening) + opening.size();
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

mervok::bench::OpenSslPasses& floor_buffers() {
  static mervok::bench::OpenSslPasses instance(kPayload);
  return instance;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Microseconds per 4 KiB page for the first write to fresh anonymous memory,
// over 64 MiB, optionally on a 2 MiB-aligned mapping advised for huge pages.
double first_touch_us_per_page(bool huge) {
  constexpr std::size_t kSize = std::size_t{64} << 20;
  constexpr std::size_t kAlign = std::size_t{2} << 20;
  void* mapped = mmap(nullptr, kSize + kAlign, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return -1;
  auto* base = static_cast<char*>(mapped);
  char* start = base + (kAlign - reinterpret_cast<std::uintptr_t>(base) % kAlign) % kAlign;
  if (huge) madvise(start, kSize, MADV_HUGEPAGE);
  const auto begin = Clock::now();
  for (std::size_t at = 0; at < kSize; at += 4096) start[at] = 1;
  const double us = 1e6 * seconds_since(begin) / static_cast<double>(kSize / 4096);
  munmap(mapped, kSize + kAlign);
  return us;
}

void report_first_touch(benchmark::State& state) {
  static const double plain = first_touch_us_per_page(false);
  static const double huge = first_touch_us_per_page(true);
  state.counters["touch_us_4k"] = plain;
  state.counters["touch_huge_us_4k"] = huge;
}

// One timed call of the C interface and one run of the floor passes per
// iteration, interleaved so that both see the same machine.
template <class FloorPasses>
void run_against_floor(benchmark::State& state, CallFn call, const std::string& request, FloorPasses floor_passes) {
  Setup& s = setup();
  double sdk_total = 0;
  double floor_total = 0;
  long faults = 0;
  floor_passes();  // warm the floor's buffers
  for (auto _ : state) {
    const auto floor_start = Clock::now();
    floor_passes();
    floor_total += seconds_since(floor_start);

    const long faults_before = minor_faults();
    const auto call_start = Clock::now();
    char* result = call(s.client, request.c_str());
    mervok_sdk_string_free(result);
    const double elapsed = seconds_since(call_start);
    faults += minor_faults() - faults_before;
    sdk_total += elapsed;
    state.SetIterationTime(elapsed);
    if (result == nullptr) {
      state.SkipWithError("the call failed");
      break;
    }
    s.platform.clear();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["sdk_ms"] = 1e3 * sdk_total / iterations;
  state.counters["floor_ms"] = 1e3 * floor_total / iterations;
  state.counters["ratio"] = sdk_total / floor_total;
  state.counters["faults_per_MiB"] = static_cast<double>(faults) / iterations / static_cast<double>(kPayload >> 20);
  report_first_touch(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}

void BM_EnvelopeProtect_64MiB(benchmark::State& state) {
  Setup& s = setup();
  run_against_floor(state, mervok_sdk_protect_bytes_with_envelope, s.protect_request,
                    [&] { floor_buffers().protect(s.plaintext_b64); });
}
void BM_TdfProtect_64MiB(benchmark::State& state) {
  Setup& s = setup();
  run_against_floor(state, mervok_sdk_protect_bytes_with_tdf, s.protect_request,
                    [&] { floor_buffers().protect(s.plaintext_b64); });
}
void BM_EnvelopeAccess_64MiB(benchmark::State& state) {
  Setup& s = setup();
  run_against_floor(state, mervok_sdk_access_bytes_with_envelope, s.envelope_access_request,
                    [&] { floor_buffers().access(s.envelope_artifact_b64, s.envelope_ciphertext_at); });
}
void BM_TdfAccess_64MiB(benchmark::State& state) {
  Setup& s = setup();
  run_against_floor(state, mervok_sdk_access_bytes_with_tdf, s.tdf_access_request,
                    [&] { floor_buffers().access(s.tdf_artifact_b64, s.tdf_ciphertext_at); });
}
BENCHMARK(BM_EnvelopeProtect_64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_EnvelopeAccess_64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_TdfProtect_64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_TdfAccess_64MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// Growth of the peak resident set over one call, in a child forked for it, so
// that no earlier call's pages or allocator caches hide what this one needs.
long peak_growth_kib(CallFn call, const std::string& request, const std::string& options) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    mervok_sdk_client* client = mervok_sdk_client_new(options.c_str());
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    char* result = call(client, request.c_str());
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    long growth = result == nullptr ? -1 : after.ru_maxrss - before.ru_maxrss;
    (void)!write(fds[1], &growth, sizeof growth);
    _exit(0);
  }
  close(fds[1]);
  long growth = -1;
  if (read(fds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) growth = -1;
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return growth;
}

void measure_peak(benchmark::State& state, CallFn call, const std::string& request) {
  Setup& s = setup();
  const std::string options = R"({"base_url":")" + s.platform.base_url() + R"(","tenant_id":"t1"})";
  long growth = 0;
  for (auto _ : state) {
    growth = peak_growth_kib(call, request, options);
    if (growth < 0) {
      state.SkipWithError("the call failed in the child");
      break;
    }
  }
  s.platform.clear();
  state.counters["peak_growth_x"] = static_cast<double>(growth) * 1024.0 / static_cast<double>(kPayload);
}

void BM_EnvelopeProtect_64MiB_PeakMemory(benchmark::State& state) {
  measure_peak(state, mervok_sdk_protect_bytes_with_envelope, setup().protect_request);
}
void BM_EnvelopeAccess_64MiB_PeakMemory(benchmark::State& state) {
  measure_peak(state, mervok_sdk_access_bytes_with_envelope, setup().envelope_access_request);
}
void BM_TdfProtect_64MiB_PeakMemory(benchmark::State& state) {
  measure_peak(state, mervok_sdk_protect_bytes_with_tdf, setup().protect_request);
}
void BM_TdfAccess_64MiB_PeakMemory(benchmark::State& state) {
  measure_peak(state, mervok_sdk_access_bytes_with_tdf, setup().tdf_access_request);
}
BENCHMARK(BM_EnvelopeProtect_64MiB_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EnvelopeAccess_64MiB_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TdfProtect_64MiB_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TdfAccess_64MiB_PeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
