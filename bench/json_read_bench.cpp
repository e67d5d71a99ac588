// Reading records: a platform-answer-sized document against general JSON
// parsers; a document whose one string holds 64 MiB of base64, copied out or
// left in place with and without its UTF-8 checked, against a plain copy of
// that string into a fresh buffer; and strings made of escapes alone at two
// lengths, whose times should differ by the ratio of the lengths.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "platform/model/descriptors.h"
#include "platform/model/enums.h"
#include "platform/model/record_mapping.h"
#include "support/base64.h"

#if MERVOK_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif
#if MERVOK_HAVE_SIMDJSON
#include <simdjson.h>
#endif

namespace mervok::platform {

struct SummaryLike {
  ProtectionOperation operation = ProtectionOperation::Protect;
  std::string workload_application;
  std::optional<std::string> workload_environment;
  std::string resource_kind;
  std::optional<std::string> resource_id;
  bool content_digest_present = false;
  std::uint64_t content_size = 0;
  std::uint64_t label_count = 0;
};
// Maps each JSON member name to its field; label_count is read through CountCodec, while
// content_size uses the default reading for its type.
template <>
struct RecordTraits<SummaryLike> {
  static constexpr std::string_view name = "SummaryLike";
  static constexpr MemberInfo members[] = {
      required<&SummaryLike::operation>("operation"),
      required<&SummaryLike::workload_application>("workload_application"),
      optional<&SummaryLike::workload_environment>("workload_environment"),
      required<&SummaryLike::resource_kind>("resource_kind"),
      optional<&SummaryLike::resource_id>("resource_id"),
      required<&SummaryLike::content_digest_present>("content_digest_present"),
      required<&SummaryLike::content_size>("content_size"),
      required<&SummaryLike::label_count, CountCodec>("label_count"),
  };
};

struct AnswerLike {
  std::string service;
  std::string status;
  RequestContext caller;
  SummaryLike request_summary;
  std::vector<std::string> required_scopes;
  std::optional<ArtifactProfile> preferred_artifact_profile;
  std::vector<PlatformDomainPlan> platform_domains;
  std::vector<std::string> warnings;
};
// The three list members are defaulted rather than required, and the profile is optional, matching
// the std::optional field.
template <>
struct RecordTraits<AnswerLike> {
  static constexpr std::string_view name = "AnswerLike";
  static constexpr MemberInfo members[] = {
      required<&AnswerLike::service>("service"),
      required<&AnswerLike::status>("status"),
      required<&AnswerLike::caller>("caller"),
      required<&AnswerLike::request_summary>("request_summary"),
      defaulted<&AnswerLike::required_scopes>("required_scopes"),
      optional<&AnswerLike::preferred_artifact_profile>("preferred_artifact_profile"),
      defaulted<&AnswerLike::platform_domains>("platform_domains"),
      defaulted<&AnswerLike::warnings>("warnings"),
  };
};

// One owned string, so reading it copies the decoded text out of the input.
struct PayloadDocument {
  std::string payload_b64;
};
template <>
struct RecordTraits<PayloadDocument> {
  static constexpr std::string_view name = "PayloadDocument";
  static constexpr MemberInfo members[] = {required<&PayloadDocument::payload_b64>("payload_b64")};
};

// The same string left in the input, as an artifact's ciphertext text is.
struct BorrowedPayloadDocument {
  // A TextRef member points into the input rather than owning a copy, so the record stays usable
  // only while the input lives; the static document here outlives every read.
  TextRef payload_b64;
};
template <>
struct RecordTraits<BorrowedPayloadDocument> {
  static constexpr std::string_view name = "BorrowedPayloadDocument";
  static constexpr MemberInfo members[] = {required<&BorrowedPayloadDocument::payload_b64>("payload_b64")};
};

namespace {

// Builds the answer document by filling an AnswerLike and writing it with write_json, so every
// reader below parses text this library's own writer produced: nested caller and summary records,
// an enum-valued profile, six domain plans and several scope and warning strings.
std::string answer_document() {
  AnswerLike a;
  a.service = "mervok-platform";
  a.status = "ok";
  a.caller = {"tenant-7f3a9c", "principal-01HZX8K2", "svc:billing-exporter", "bearer_token",
              {"sdk:read", "sdk:protect", "sdk:access", "policy:resolve"}};
  a.request_summary = {ProtectionOperation::Protect, "billing-exporter", "production", "document",
                       "invoice-2026-000184", true, 48213, 3};
  a.required_scopes = {"sdk:protect", "policy:resolve"};
  a.preferred_artifact_profile = ArtifactProfile::Envelope;
  for (const char* domain : {"policy", "keys", "evidence", "registry", "identity", "audit"}) {
    a.platform_domains.push_back({domain, true, "configured through the tenant's platform profile for this region"});
  }
  a.warnings = {"label classification inferred from resource kind", "evidence retention uses tenant default"};
  return std::string(write_json(a).view());
}

// The document is built once, outside the timed loop, so only the read is timed; throughput counts
// the whole document's bytes per iteration, and doc_bytes reports its size beside the figures.
template <class Read>
void read_answer(benchmark::State& state, Read read) {
  const std::string doc = answer_document();
  for (auto _ : state) {
    auto record = read(doc);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}

// Maps the text straight into the AnswerLike record, so the time covers parsing and filling every
// field.
void BM_ReadAnswer_Mervok(benchmark::State& state) {
  read_answer(state, [](std::string_view doc) { return read_json_text<AnswerLike>(doc); });
}
BENCHMARK(BM_ReadAnswer_Mervok);

// The same document as byte input, every string checked as UTF-8 (as an artifact is read).
void BM_ReadAnswer_MervokUtf8Checked(benchmark::State& state) {
  read_answer(state, [](std::string_view doc) { return read_json_bytes<AnswerLike>(doc); });
}
BENCHMARK(BM_ReadAnswer_MervokUtf8Checked);

#if MERVOK_HAVE_NLOHMANN
// Builds nlohmann's generic value tree and maps nothing into a struct; the comparison is parse
// against parse-and-map.
void BM_ReadAnswer_Nlohmann(benchmark::State& state) {
  const std::string doc = answer_document();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadAnswer_Nlohmann);
#endif

#if MERVOK_HAVE_SIMDJSON
void BM_ReadAnswer_SimdjsonDom(benchmark::State& state) {
  const std::string doc = answer_document();
  simdjson::dom::parser parser;
  // The padded copy and the parser are made once outside the loop, so neither the copy nor the
  // parser's allocations are timed; each iteration reuses the parser's buffers.
  const simdjson::padded_string padded(doc);
  for (auto _ : state) {
    auto element = parser.parse(padded);
    benchmark::DoNotOptimize(element);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReadAnswer_SimdjsonDom);
#endif

// The length of the base64 string itself, not of the decoded bytes.
constexpr std::size_t kLongString = 64u << 20;

const std::string& long_document() {
  static const std::string doc = [] {
    // 64 MiB / 4 * 3 = 50,331,648 random bytes; that count is a multiple of 3, so the encoding is
    // exactly 67,108,864 characters with no '=' padding. The fixed seed makes the document the
    // same on every run.
    std::string raw(kLongString / 4 * 3, '\0');
    std::mt19937_64 rng(7);
    for (auto& c : raw) c = static_cast<char>(rng());
    // The prefix `{"payload_b64":"` is 16 characters and the closing `"}` is 2, which the
    // plain-copy case relies on to find the string's contents.
    return R"({"payload_b64":")" + support::base64_encode(raw) + "\"}";
  }();
  return doc;
}

// Reads into PayloadDocument, whose std::string member receives its own copy of the 64 MiB string;
// throughput is over the whole document, prefix and suffix included.
void BM_LongString_Read(benchmark::State& state) {
  const std::string& doc = long_document();
  for (auto _ : state) {
    auto record = read_json_text<PayloadDocument>(doc);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_LongString_Read)->Unit(benchmark::kMillisecond)->UseRealTime();

// Only the scan for the string's end, and with its UTF-8 checked as byte input
// is: the check rides on the same pass.
void BM_LongString_Borrowed(benchmark::State& state) {
  const std::string& doc = long_document();
  // Argument 0 reads the input as text, 1 as bytes, so the two cases differ only in the UTF-8
  // check.
  const bool checked = state.range(0) != 0;
  for (auto _ : state) {
    auto record =
        checked ? read_json_bytes<BorrowedPayloadDocument>(doc) : read_json_text<BorrowedPayloadDocument>(doc);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_LongString_Borrowed)
    ->ArgName("utf8_checked")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LongString_MemcpyIntoFreshBuffer(benchmark::State& state) {
  const std::string& doc = long_document();
  // doc.size() - 18 and an offset of 16 skip the 16-character prefix and 2-character suffix,
  // leaving exactly the 67,108,864 characters of the string.
  const std::size_t n = doc.size() - 18;
  for (auto _ : state) {
    // The buffer is allocated and freed inside the loop so its first-touch page faults are timed,
    // as they are for a reader writing into a new string.
    char* fresh = static_cast<char*>(std::malloc(n));
    std::memcpy(fresh, doc.data() + 16, n);
    benchmark::DoNotOptimize(fresh);
    benchmark::ClobberMemory();
    std::free(fresh);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_LongString_MemcpyIntoFreshBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

// A string of escapes only: every run between them is empty, so what it
// costs to add one run to the text read so far shows at once.
void BM_EscapedString_Read(benchmark::State& state) {
  const auto escapes = static_cast<std::size_t>(state.range(0));
  // Each "\\/" adds two characters to the document and one '/' to the decoded string: 256 Ki
  // escapes give a 512 KiB + 18 byte document, 2 Mi escapes a 4 MiB + 18 byte one.
  std::string doc = R"({"payload_b64":")";
  for (std::size_t i = 0; i < escapes; ++i) doc += "\\/";
  doc += "\"}";
  // The read is checked once before timing, so a reader that mishandles the escape fails the case
  // instead of reporting a time for a wrong result.
  if (auto once = read_json_text<PayloadDocument>(doc); !once || once->payload_b64 != std::string(escapes, '/')) {
    state.SkipWithError("the escaped string does not read back");
    return;
  }
  for (auto _ : state) {
    auto record = read_json_text<PayloadDocument>(doc);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
// The two lengths differ by a factor of 8, so times that scale with length should differ by about
// 8 too.
BENCHMARK(BM_EscapedString_Read)->Arg(256 << 10)->Arg(2 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace mervok::platform
