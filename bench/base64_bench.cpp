// Strict base64 against OpenSSL's block coder on one 64 MiB payload. Output buffers are
// allocated and touched before timing so page faults stay out of the figures.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/base64.h"

namespace {

using namespace mervok::support;

constexpr std::size_t kPayloadSize = std::size_t{64} << 20;

const std::string& payload() {
  static const std::string bytes = [] {
    std::string out(kPayloadSize, '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < out.size(); i += 8) {
      const std::uint64_t word = rng();
      std::memcpy(out.data() + i, &word, 8);
    }
    return out;
  }();
  return bytes;
}

const std::string& payload_text() {
  static const std::string text = base64_encode(payload());
  return text;
}

void set_throughput(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadSize));
}

void BM_Encode(benchmark::State& state) {
  const std::string& bytes = payload();
  std::vector<char> out(base64_encoded_length(bytes.size()), '\0');
  for (auto _ : state) {
    base64_encode_into(bytes, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_throughput(state);
}

void BM_OpenSslEncode(benchmark::State& state) {
  const std::string& bytes = payload();
  std::vector<unsigned char> out(base64_encoded_length(bytes.size()) + 1, 0);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), in, static_cast<int>(bytes.size())));
    benchmark::ClobberMemory();
  }
  set_throughput(state);
}

void BM_Decode(benchmark::State& state) {
  const std::string& text = payload_text();
  const std::size_t max = base64_decoded_max_length(text.size());
  ByteBuffer out(max);
  std::memset(out.grow_uninitialized(max), 0, max);
  for (auto _ : state) {
    out.clear();
    if (!base64_decode_append(text, out)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (out.size() != kPayloadSize) state.SkipWithError("wrong decoded size");
  set_throughput(state);
}

void BM_OpenSslDecode(benchmark::State& state) {
  const std::string& text = payload_text();
  std::vector<unsigned char> out(base64_decoded_max_length(text.size()), 0);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (auto _ : state) {
    if (EVP_DecodeBlock(out.data(), in, static_cast<int>(text.size())) < 0) state.SkipWithError("decode failed");
    benchmark::ClobberMemory();
  }
  set_throughput(state);
}

}  // namespace

BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslDecode)->Unit(benchmark::kMillisecond);
