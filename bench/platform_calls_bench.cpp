// Platform calls through the C interface against the loopback stand-in,
// beside raw libcurl keep-alive POSTs of the same body to the same server.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <memory>
#include <string>

#include "mervok_sdk.h"
#include "fakes/fake_platform.h"
#include "fakes/platform_defaults.h"

namespace {

// The request given to the C interface; the raw case posts the spelled-out body below, where
// absent members appear as null.
constexpr const char* kRequest =
    R"({"operation":"protect","workload":{"application":"billing","environment":"prod"},)"
    R"("resource":{"kind":"document","id":"invoice-1"},"content_digest":"sha256:00","content_size_bytes":1024,)"
    R"("purpose":"archive","labels":["finance"],"attributes":{"region":"eu"}})";

// One in-process server, started on first use and shared by both benchmarks and all their threads.
mervok::test::FakePlatform& platform() {
  static mervok::test::FakePlatform instance;
  return instance;
}

mervok_sdk_client* shared_client() {
  // The lambda runs once under static initialization, so all eight threads share one client, which
  // is never freed.
  static mervok_sdk_client* client = [] {
    const std::string options = R"({"base_url":")" + platform().base_url() + R"(","tenant_id":"t1"})";
    return mervok_sdk_client_new(options.c_str());
  }();
  return client;
}

void BM_PolicyResolve_CInterface(benchmark::State& state) {
  mervok_sdk_client* client = shared_client();
  for (auto _ : state) {
    char* answer = mervok_sdk_policy_resolve(client, kRequest);
    // A null answer ends this thread's run with an error instead of timing failures.
    if (answer == nullptr) {
      state.SkipWithError("policy resolve failed");
      break;
    }
    mervok_sdk_string_free(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
// Registers a one-thread and an eight-thread run, timed in wall time.
BENCHMARK(BM_PolicyResolve_CInterface)->UseRealTime()->Threads(1)->Threads(8);

// libcurl write callback: returning the full byte count accepts the chunk; any other value aborts
// the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_PolicyResolve_RawCurl(benchmark::State& state) {
  const std::string url = platform().url(mervok::test::routes::policy_resolve);
  // The body the library sends for the same request.
  const std::string body =
      R"({"operation":"protect","workload":{"application":"billing","environment":"prod","component":null},)"
      R"("resource":{"kind":"document","id":"invoice-1","mime_type":null},"content_digest":"sha256:00",)"
      R"("content_size_bytes":1024,"purpose":"archive","labels":["finance"],"attributes":{"region":"eu"}})";
  // Each thread builds its own handle and reuses it in every iteration, so the connection is kept
  // alive.
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "x-mervok-tenant-id: t1");
  // An empty Expect header stops libcurl from adding one and waiting for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  std::string answer;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // libcurl does not copy this body, so body must outlive every perform.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  for (auto _ : state) {
    // Cleared so each iteration keeps only its own reply.
    answer.clear();
    if (curl_easy_perform(easy) != CURLE_OK) {
      state.SkipWithError("raw POST failed");
      break;
    }
    benchmark::DoNotOptimize(answer);
  }
  // Reached after a break too, so the handle and headers are released either way.
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PolicyResolve_RawCurl)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace
