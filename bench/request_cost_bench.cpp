// What the library costs per request beside raw libcurl. Each iteration runs
// one envelope protect (or access) through the C interface and then replays
// the very requests it sent (same routes, headers and bodies, recorded by the
// fake platform) with one kept-alive raw libcurl handle, against the same
// in-process server; for 1 MiB the OpenSSL passes the data flow needs run too
// (decode the host's base64, SHA-256, AES-256-GCM, base64 of the ciphertext,
// SHA-256 of the artifact, base64 of the artifact; access likewise). The
// counters are the averages per iteration and their quotients, in wall time
// and in the calling thread's CPU time (CLOCK_THREAD_CPUTIME_ID).
//
// A further case sends the same six requests through the client object of
// the core library alone (request records written, answers read back), to
// tell the transport's share from the workflow's.
//
// The "busy" variants keep every other core spinning, as a loaded host would.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fakes/document_text.h"
#include "fakes/fake_platform.h"
#include "fakes/openssl_base64.h"
#include "mervok_sdk.h"
#include "platform/client/sdk_client.h"

namespace {

using mervok::test::FakePlatform;
using mervok::test::RecordedRequest;

constexpr const char* kKeySource = R"({"kind":"inline","key_b64":"QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE="})";
constexpr const char* kRequest =
    R"("request":{"workload":{"application":"bench"},"resource":{"kind":"doc"},"purpose":"archive",)"
    R"("labels":["l1"],"attributes":{"k":"v"}})";

struct Times {
  double wall = 0;
  double cpu = 0;
};

Times now() {
  timespec wall{};
  timespec cpu{};
  clock_gettime(CLOCK_MONOTONIC, &wall);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
  return {static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) * 1e-9,
          static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9};
}

Times since(const Times& start) {
  const Times end = now();
  return {end.wall - start.wall, end.cpu - start.cpu};
}

std::string random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The recorded requests of one call, sent again with one kept-alive handle
// whose options are set once; per request only URL, headers and body change.
class RawReplay {
 public:
  RawReplay(const FakePlatform& platform, const std::vector<RecordedRequest>& recorded) : easy_(curl_easy_init()) {
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer_);
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    for (const RecordedRequest& request : recorded) {
      Step step;
      step.url = platform.url(request.target);
      step.post = request.method == "POST";
      step.body = request.body;
      step.headers = curl_slist_append(nullptr, "Expect:");
      for (const auto& header : request.headers) {
        const std::string& name = header.name;
        if (name == "Host" || name == "Accept" || name == "Accept-Encoding" || name == "User-Agent" ||
            name == "Content-Length") {
          continue;
        }
        step.headers = curl_slist_append(step.headers, (name + ": " + header.value).c_str());
      }
      steps_.push_back(std::move(step));
    }
  }
  ~RawReplay() {
    for (Step& step : steps_) curl_slist_free_all(step.headers);
    curl_easy_cleanup(easy_);
  }

  bool run() {
    for (const Step& step : steps_) {
      answer_.clear();
      curl_easy_setopt(easy_, CURLOPT_URL, step.url.c_str());
      curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, step.headers);
      if (step.post) {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(step.body.size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, step.body.c_str());
      } else {
        curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
      }
      long status = 0;
      if (curl_easy_perform(easy_) != CURLE_OK) return false;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
      if (status != 200) return false;
    }
    return true;
  }
  std::size_t requests() const { return steps_.size(); }

 private:
  struct Step {
    std::string url;
    bool post = false;
    std::string body;
    curl_slist* headers = nullptr;
  };
  CURL* easy_;
  std::string answer_;
  std::vector<Step> steps_;
};

// Spinning threads on every core but one, for as long as it lives.
class BusyCores {
 public:
  explicit BusyCores(bool on) {
    if (!on) return;
    const unsigned others = std::thread::hardware_concurrency() > 1 ? std::thread::hardware_concurrency() - 1 : 0;
    for (unsigned i = 0; i < others; ++i) {
      spinners_.emplace_back([this] {
        std::uint64_t x = 1;
        while (!stop_.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1;
        benchmark::DoNotOptimize(x);
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (std::thread& t : spinners_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
};

using CallFn = char* (*)(const mervok_sdk_client*, const char*);

struct Workload {
  std::string protect_request;
  std::string access_request;
  std::string plaintext_b64;
  std::string artifact_b64;
  std::size_t ciphertext_b64_at = 0;  // inside the decoded artifact
};

struct Setup {
  FakePlatform platform;
  mervok_sdk_client* client = nullptr;

  Setup() {
    const std::string options = R"({"base_url":")" + platform.base_url() + R"(","tenant_id":"t1","user_id":"u1",)" +
                                R"("bearer_token":"token","headers":{"x-api-key":"k"}})";
    client = mervok_sdk_client_new(options.c_str());
  }
  ~Setup() { mervok_sdk_client_free(client); }

  Workload workload(std::size_t size) {
    Workload w;
    w.plaintext_b64 = mervok::test::openssl_base64(random_bytes(size));
    w.protect_request = mervok::test::protect_json(kKeySource, w.plaintext_b64, kRequest);
    char* result = mervok_sdk_protect_bytes_with_envelope(client, w.protect_request.c_str());
    if (result != nullptr) w.artifact_b64 = mervok::test::member(result, "artifact_bytes_b64");
    mervok_sdk_string_free(result);
    const std::string artifact = mervok::test::openssl_unbase64(w.artifact_b64).value_or("");
    const std::string_view member = R"("ciphertext_b64":")";
    w.ciphertext_b64_at = artifact.find(member) + member.size();
    w.access_request =
        R"({"key_source":)" + std::string(kKeySource) + R"(,"artifact_bytes_b64":")" + w.artifact_b64 + "\"}";
    return w;
  }

  // The requests one call sends, as the server saw them.
  std::vector<RecordedRequest> recorded(CallFn call, const std::string& request) {
    platform.clear();
    mervok_sdk_string_free(call(client, request.c_str()));
    std::vector<RecordedRequest> requests = platform.requests();
    platform.clear();
    return requests;
  }
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// Runs `work` and then `floor` in every iteration, on this thread, and
// reports both and their quotients.
template <class Work, class Floor>
void run_against_floor(benchmark::State& state, std::size_t requests, Work work, Floor floor) {
  const BusyCores busy(state.range(0) != 0);
  Times work_total, floor_total;
  for (auto _ : state) {
    const Times work_start = now();
    const bool worked = work();
    const Times work_time = since(work_start);
    const Times floor_start = now();
    const bool floored = floor();
    const Times floor_time = since(floor_start);
    if (!worked || !floored) {
      state.SkipWithError("a call or a raw request failed");
      break;
    }
    work_total.wall += work_time.wall;
    work_total.cpu += work_time.cpu;
    floor_total.wall += floor_time.wall;
    floor_total.cpu += floor_time.cpu;
  }
  const auto average = benchmark::Counter::kAvgIterations;
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["sdk_wall_us"] = benchmark::Counter(work_total.wall * 1e6, average);
  state.counters["raw_wall_us"] = benchmark::Counter(floor_total.wall * 1e6, average);
  state.counters["sdk_cpu_us"] = benchmark::Counter(work_total.cpu * 1e6, average);
  state.counters["raw_cpu_us"] = benchmark::Counter(floor_total.cpu * 1e6, average);
  state.counters["wall_ratio"] = floor_total.wall > 0 ? work_total.wall / floor_total.wall : 0;
  state.counters["cpu_ratio"] = floor_total.cpu > 0 ? work_total.cpu / floor_total.cpu : 0;
}

enum class Flow { protect, access };

// The call through the C interface against the raw replay of its requests
// and, from 1 MiB on, the OpenSSL passes of its data flow.
void run_call_against_raw(benchmark::State& state, Flow flow, std::size_t payload) {
  Setup& s = setup();
  const Workload w = s.workload(payload);
  const CallFn call =
      flow == Flow::protect ? mervok_sdk_protect_bytes_with_envelope : mervok_sdk_access_bytes_with_envelope;
  const std::string& request = flow == Flow::protect ? w.protect_request : w.access_request;
  RawReplay raw(s.platform, s.recorded(call, request));
  // Below 1 MiB the payload passes are negligible: the floor is the raw round trips.
  const bool with_passes = payload >= (std::size_t{1} << 20);
  mervok::bench::OpenSslPasses passes(payload);
  run_against_floor(
      state, raw.requests(),
      [&] {
        char* result = call(s.client, request.c_str());
        mervok_sdk_string_free(result);
        return result != nullptr;
      },
      [&] {
        const bool replayed = raw.run();
        if (with_passes && flow == Flow::protect) passes.protect(w.plaintext_b64);
        if (with_passes && flow == Flow::access) passes.access(w.artifact_b64, w.ciphertext_b64_at);
        return replayed;
      });
}

template <class Record>
Record record_of(const std::vector<RecordedRequest>& requests, std::string_view path) {
  for (const RecordedRequest& request : requests) {
    if (request.path() == path) return *mervok::platform::read_json_text<Record>(request.body);
  }
  return Record{};
}

// The six routes of a protect through the client object, against their raw replay.
void BM_SixRoutesThroughTheClient(benchmark::State& state) {
  namespace platform = mervok::platform;
  namespace routes = mervok::test::routes;
  Setup& s = setup();
  const Workload w = s.workload(1024);
  const std::vector<RecordedRequest> recorded = s.recorded(mervok_sdk_protect_bytes_with_envelope, w.protect_request);
  RawReplay raw(s.platform, recorded);
  auto client = platform::SdkClient::create(
      platform::SdkClientConfig{{}, s.platform.base_url(), "token", "t1", "u1", {{"x-api-key", "k"}}});
  const auto policy = record_of<platform::SdkPolicyResolveRequest>(recorded, routes::policy_resolve);
  const auto protection = record_of<platform::SdkProtectionPlanRequest>(recorded, routes::protection_plan);
  const auto key_access = record_of<platform::SdkKeyAccessPlanRequest>(recorded, routes::key_access_plan);
  const auto registration = record_of<platform::SdkArtifactRegisterRequest>(recorded, routes::artifact_register);
  const auto evidence = record_of<platform::SdkEvidenceIngestRequest>(recorded, routes::evidence);
  run_against_floor(
      state, raw.requests(),
      [&] {
        return client->bootstrap() && client->policy_resolve(policy) && client->protection_plan(protection) &&
               client->key_access_plan(key_access) && client->artifact_register(registration) &&
               client->evidence(evidence);
      },
      [&] { return raw.run(); });
}

void BM_EnvelopeProtect1KiB(benchmark::State& state) { run_call_against_raw(state, Flow::protect, 1024); }
void BM_EnvelopeProtect1MiB(benchmark::State& state) { run_call_against_raw(state, Flow::protect, 1 << 20); }
void BM_EnvelopeAccess1MiB(benchmark::State& state) { run_call_against_raw(state, Flow::access, 1 << 20); }

BENCHMARK(BM_SixRoutesThroughTheClient)->ArgName("busy")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EnvelopeProtect1KiB)->ArgName("busy")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EnvelopeProtect1MiB)->ArgName("busy")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EnvelopeAccess1MiB)->ArgName("busy")->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

}  // namespace
