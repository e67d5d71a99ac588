// Strict base64 against OpenSSL's block coder on the same buffers: a 64 KiB block, the size
// the workflows work in, and a 64 MiB payload that streams from memory. Output buffers are
// allocated and touched before timing so page faults stay out of the figures. Throughput is
// counted in decoded bytes both ways, so figures of one run compare as ratios directly.
// The public functions use the widest level; each level the CPU runs is timed on its own too.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/base64.h"
#include "support/base64_levels.h"

namespace {

using namespace mervok::support;

constexpr std::int64_t kBlock = std::int64_t{64} << 10;
constexpr std::int64_t kPayload = std::int64_t{64} << 20;

struct Sample {
  std::string bytes;
  std::string text;
};

const Sample& sample(std::int64_t size) {
  static std::map<std::int64_t, Sample> samples;
  auto [it, fresh] = samples.try_emplace(size);
  if (fresh) {
    it->second.bytes.resize(static_cast<std::size_t>(size));
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < it->second.bytes.size(); i += 8) {
      const std::uint64_t word = rng();
      std::memcpy(it->second.bytes.data() + i, &word, 8);
    }
    it->second.text = base64_encode(it->second.bytes);
  }
  return it->second;
}

// Times one encoder or decoder on the sample of state.range(0) bytes; throughput is in
// decoded bytes. The output has room for OpenSSL's closing NUL.
template <class Encode>
void time_encode(benchmark::State& state, Encode encode) {
  const std::string& bytes = sample(state.range(0)).bytes;
  std::vector<char> out(base64_encoded_length(bytes.size()) + 1, '\0');
  for (auto _ : state) {
    encode(bytes, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <class Decode>
void time_decode(benchmark::State& state, Decode decode) {
  const std::string& text = sample(state.range(0)).text;
  std::vector<char> out(base64_decoded_max_length(text.size()), '\0');
  for (auto _ : state) {
    if (!decode(text, out.data())) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Encode(benchmark::State& state) {
  time_encode(state, [](std::string_view bytes, char* out) { base64_encode_into(bytes, out); });
}

void BM_OpenSslEncode(benchmark::State& state) {
  time_encode(state, [](std::string_view bytes, char* out) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
  });
}

void BM_Decode(benchmark::State& state) {
  time_decode(state, [&](std::string_view text, char* out) {
    const auto decoded = base64_decode_into(text, out);
    return decoded && *decoded == static_cast<std::size_t>(state.range(0));
  });
}

void BM_OpenSslDecode(benchmark::State& state) {
  time_decode(state, [](std::string_view text, char* out) {
    return EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out), reinterpret_cast<const unsigned char*>(text.data()),
                           static_cast<int>(text.size())) >= 0;
  });
}

const bool kLevelsRegistered = [] {
  for (const Base64Level level : base64_levels()) {
    const std::string name{base64_level_name(level)};
    benchmark::RegisterBenchmark(
        ("BM_EncodeAt/" + name).c_str(),
        [level](benchmark::State& state) {
          time_encode(state, [level](std::string_view bytes, char* out) { base64_encode_into_at(level, bytes, out); });
        })
        ->Arg(kBlock)
        ->Arg(kPayload);
    benchmark::RegisterBenchmark(("BM_DecodeAt/" + name).c_str(),
                                 [level](benchmark::State& state) {
                                   time_decode(state, [level](std::string_view text, char* out) {
                                     return base64_decode_into_at(level, text, out).has_value();
                                   });
                                 })
        ->Arg(kBlock)
        ->Arg(kPayload);
  }
  return true;
}();

}  // namespace

BENCHMARK(BM_Encode)->Arg(kBlock)->Arg(kPayload);
BENCHMARK(BM_OpenSslEncode)->Arg(kBlock)->Arg(kPayload);
BENCHMARK(BM_Decode)->Arg(kBlock)->Arg(kPayload);
BENCHMARK(BM_OpenSslDecode)->Arg(kBlock)->Arg(kPayload);
