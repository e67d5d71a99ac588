// How long a host's fork() takes while other threads protect 64 MiB payloads
// through the C interface and open each artifact again, or sign and verify
// detached signatures, against the same fork storm beside idle threads. A fork
// must not start while a thread is inside the library's OpenSSL work, so it
// may wait for the slice of work in hand; the busy cases' percentiles against
// the idle one's tell what that costs. A signature over 64 MiB of content
// hashes the content in slices, but Ed25519 takes its signed record (the
// descriptors, labels and attributes of the request) whole: the last case
// signs records of 16 MiB.
//
// Each fork is timed in the parent from just before fork() to its return; the
// child calls _exit at once and is reaped before the next fork. The parent's
// page tables for the payload buffers in flight make every fork dearer too:
// that is what a host pays, so it is reported as is, beside the page-table
// size sampled during the storm.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/document_text.h"
#include "fakes/fake_platform.h"
#include "mervok_sdk.h"
#include "payload_host.h"
#include "support/base64.h"

namespace {

using mervok::bench::PayloadHost;
using mervok::test::member_view;

using Clock = std::chrono::steady_clock;
using CallFn = char* (*)(const mervok_sdk_client*, const char*);
using Setup = PayloadHost;
// One piece of a worker's steady work: an empty text, or what went wrong.
using Sweep = std::string (*)(Setup&);

Setup& setup() {
  static Setup instance;
  return instance;
}

std::string last_error() {
  char* text = mervok_sdk_last_error_message();
  std::string copy = text != nullptr ? text : "";
  mervok_sdk_string_free(text);
  return copy;
}

// One protect of the payload and one open of its artifact; the opened
// plaintext must be the original. Canonical base64 texts are equal exactly
// when their bytes are, so the texts are compared without decoding 64 MiB.
// Returns an empty text, or what went wrong.
std::string sweep(Setup& s, CallFn protect, CallFn open) {
  char* sealed = protect(s.client, s.protect_request.c_str());
  if (sealed == nullptr) return "protect failed: " + last_error();
  const std::string access_request = PayloadHost::access_request(member_view(sealed, "artifact_bytes_b64"));
  mervok_sdk_string_free(sealed);
  char* opened = open(s.client, access_request.c_str());
  if (opened == nullptr) return "open failed: " + last_error();
  const bool same = member_view(opened, "plaintext_b64") == s.plaintext_b64;
  mervok_sdk_string_free(opened);
  return same ? std::string() : "the opened plaintext differs from the original";
}

// RFC 8032's first test key pair, as a host passes it.
std::string seed_b64() {
  return mervok::support::base64_encode(
      mervok::test::unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
}
std::string public_key_b64() {
  return mervok::support::base64_encode(
      mervok::test::unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
}

// One detached signature of the content under the request, and its
// verification against the same content: the check that the signature holds.
std::string signature_sweep(const std::string& sign_request, std::string_view content_b64, Setup& s) {
  char* signed_doc = mervok_sdk_sign_bytes_with_detached_signature(s.client, sign_request.c_str());
  if (signed_doc == nullptr) return "sign failed: " + last_error();
  std::string verify_request = R"({"verifying_key_b64":")" + public_key_b64() + R"(","content_b64":")";
  verify_request += content_b64;
  verify_request += R"(","artifact_bytes_b64":")";
  verify_request += member_view(signed_doc, "artifact_bytes_b64");
  verify_request += "\"}";
  mervok_sdk_string_free(signed_doc);
  char* verified = mervok_sdk_verify_bytes_with_detached_signature(s.client, verify_request.c_str());
  if (verified == nullptr) return "verify failed: " + last_error();
  mervok_sdk_string_free(verified);
  return std::string();
}

std::string sign_request(std::string_view content_b64, std::string_view request_member) {
  std::string request = R"({"signing_key_b64":")" + seed_b64() + R"(","content_b64":")";
  request += content_b64;
  request += "\",";
  request += request_member;
  request += "}";
  return request;
}

// The 64 MiB payload signed under a small request.
std::string large_content_signature(Setup& s) {
  static const std::string request = sign_request(s.plaintext_b64, mervok::bench::kPayloadRequest);
  return signature_sweep(request, s.plaintext_b64, s);
}

// A short content signed under a request whose one attribute is 16 MiB long.
constexpr std::string_view kShortContentB64 = "c2lnbmVkIGJlc2lkZSBmb3Jrcw==";
std::string large_record_signature(Setup& s) {
  static const std::string request =
      sign_request(kShortContentB64, R"("request":{"workload":{"application":"bench"},"resource":{"kind":"doc"},)"
                                     R"("purpose":"archive","labels":["l1"],"attributes":{"k":")" +
                                         std::string(std::size_t{16} << 20, 'v') + R"("}})");
  return signature_sweep(request, kShortContentB64, s);
}

// Worker threads that sweep until told to stop, or wait idle when given no
// calls. The storm starts only once every worker has finished one sweep, so
// that it meets the buffers and allocator caches of steady work.
class Workers {
 public:
  Workers(int count, Sweep sweep) : busy_(sweep != nullptr) {
    for (int i = 0; i < count; ++i) threads_.emplace_back([this, sweep] { run(sweep); });
    std::unique_lock<std::mutex> lock(mutex_);
    ready_signal_.wait(lock, [&] { return ready_ == count || !error_.empty(); });
  }
  ~Workers() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    stop_signal_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  long sweeps() const { return sweeps_.load(); }
  bool failed() const { return failed_.load(); }
  std::string error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  void run(Sweep sweep) {
    Setup& s = setup();
    if (!busy_) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++ready_;
      ready_signal_.notify_all();
      stop_signal_.wait(lock, [&] { return stop_; });
      return;
    }
    for (bool first = true;; first = false) {
      std::string problem = sweep(s);
      // The platform keeps every request it saw; a long run must not.
      s.platform.clear();
      std::lock_guard<std::mutex> lock(mutex_);
      if (!problem.empty()) {
        if (error_.empty()) error_ = std::move(problem);
        failed_ = true;
        ready_signal_.notify_all();
        return;
      }
      sweeps_.fetch_add(1);
      if (first) {
        ++ready_;
        ready_signal_.notify_all();
      }
      if (stop_) return;
    }
  }

  const bool busy_;
  std::mutex mutex_;
  std::condition_variable ready_signal_;
  std::condition_variable stop_signal_;
  int ready_ = 0;
  bool stop_ = false;
  std::string error_;
  std::atomic<bool> failed_{false};
  std::atomic<long> sweeps_{0};
  std::vector<std::thread> threads_;
};

// The kernel's page tables of this process, in KiB (VmPTE), or -1.
long page_table_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmPTE:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The value that `fraction` of the sorted samples do not exceed (nearest rank).
double percentile(const std::vector<double>& sorted, double fraction) {
  const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Args: worker threads, length of the storm in milliseconds.
void fork_storm(benchmark::State& state, Sweep sweep) {
  Setup& s = setup();
  const int worker_count = static_cast<int>(state.range(0));
  const auto storm_length = std::chrono::milliseconds(state.range(1));
  // Memory a previous case left in the allocator would make this one's forks
  // dearer for reasons of its own.
  malloc_trim(0);
  s.platform.clear();

  std::vector<double> fork_ms;
  long sweeps = 0;
  long pte_kib_max = 0;
  std::string error;
  for (auto _ : state) {
    Workers workers(worker_count, sweep);
    if (workers.failed()) {
      error = workers.error();
      break;
    }
    const long sweeps_before = workers.sweeps();
    const auto storm_end = Clock::now() + storm_length;
    while (Clock::now() < storm_end && !workers.failed()) {
      const auto start = Clock::now();
      const pid_t child = fork();
      if (child == 0) _exit(0);
      const auto returned = Clock::now();
      if (child < 0) {
        error = std::string("fork failed: ") + std::strerror(errno);
        break;
      }
      fork_ms.push_back(std::chrono::duration<double, std::milli>(returned - start).count());
      int status = 0;
      waitpid(child, &status, 0);
      if (fork_ms.size() % 16 == 1) pte_kib_max = std::max(pte_kib_max, page_table_kib());
    }
    sweeps = workers.sweeps() - sweeps_before;
    if (workers.failed()) error = workers.error();
  }
  s.platform.clear();
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  if (fork_ms.empty()) {
    state.SkipWithError("no fork was timed");
    return;
  }
  std::sort(fork_ms.begin(), fork_ms.end());
  double total = 0;
  for (const double ms : fork_ms) total += ms;
  state.counters["forks"] = static_cast<double>(fork_ms.size());
  state.counters["fork_p50_ms"] = percentile(fork_ms, 0.50);
  state.counters["fork_p99_ms"] = percentile(fork_ms, 0.99);
  state.counters["fork_max_ms"] = fork_ms.back();
  state.counters["fork_mean_ms"] = total / static_cast<double>(fork_ms.size());
  state.counters["sweeps"] = static_cast<double>(sweeps);
  state.counters["pte_max_MiB"] = static_cast<double>(pte_kib_max) / 1024.0;
}

void BM_ForkStorm_Idle(benchmark::State& state) { fork_storm(state, nullptr); }
void BM_ForkStorm_Envelope_64MiB(benchmark::State& state) {
  fork_storm(state, [](Setup& s) {
    return sweep(s, mervok_sdk_protect_bytes_with_envelope, mervok_sdk_access_bytes_with_envelope);
  });
}
void BM_ForkStorm_Tdf_64MiB(benchmark::State& state) {
  fork_storm(state,
             [](Setup& s) { return sweep(s, mervok_sdk_protect_bytes_with_tdf, mervok_sdk_access_bytes_with_tdf); });
}
void BM_ForkStorm_Signature_64MiB(benchmark::State& state) { fork_storm(state, large_content_signature); }
void BM_ForkStorm_SignedRecord_16MiB(benchmark::State& state) { fork_storm(state, large_record_signature); }

void storm_args(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"workers", "storm_ms"})->Args({3, 8000});
  bench->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ForkStorm_Idle)->Apply(storm_args);
BENCHMARK(BM_ForkStorm_Envelope_64MiB)->Apply(storm_args);
BENCHMARK(BM_ForkStorm_Tdf_64MiB)->Apply(storm_args);
BENCHMARK(BM_ForkStorm_Signature_64MiB)->Apply(storm_args);
BENCHMARK(BM_ForkStorm_SignedRecord_16MiB)->Apply(storm_args);

}  // namespace
