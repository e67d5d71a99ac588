/*
 * Builds JSON lists of fixed-size entries, each taking 64 bytes with its comma and each starting
 * with a quote, a letter for its list and a six-digit index. It uses these lists to grow a
 * protect's document. request_member puts grown labels or attributes into the request itself.
 * apply sets a grown default answer on the fake platform for the answer sources. last_entry tells
 * a test how the final entry begins, so the test can find that entry wherever it is written.
 */
#include "fakes/document_growth.h"

#include <cstdio>

#include "fakes/json_document.h"
#include "fakes/platform_defaults.h"

namespace mervok::test {
namespace {

// Every entry of a grown list takes this many bytes, its comma included.
constexpr std::size_t kEntryBytes = 64;
// The letter that starts each entry's text, by list.
constexpr char kLabel = 'l', kAttribute = 'a', kAttributeValue = 'v', kDomain = 'd', kWarning = 'w';

// How an entry's text starts: its opening quote, a letter for its list and its index.
std::string entry_head(char prefix, std::size_t index) {
  // The quote, letter and six digits take 8 bytes; a larger index only widens the digits, and 32
  // bytes leaves room for that.
  char head[32];
  std::snprintf(head, sizeof head, "\"%c%06zu", prefix, index);
  return head;
}

// A JSON string of exactly `size` bytes, quotes included, told apart from
// its neighbours by its head.
std::string quoted_id(char prefix, std::size_t index, std::size_t size) {
  std::string text = entry_head(prefix, index);
  // Pads with 'x' to one byte short of size, then closes the quote: quoted_id('l', 3, 63) is
  // "l000003 followed by 54 x's and a quote, 63 bytes; a size below 9 cuts the head short.
  text.resize(size - 1, 'x');
  text.push_back('"');
  return text;
}

// `open`, `bytes / kEntryBytes` entries made by `entry(index)`, `close`.
template <class Entry>
std::string list_of(std::size_t bytes, char open, char close, Entry entry) {
  std::string text(1, open);
  // Only whole entries are made: 100 bytes gives one entry, and fewer than 64 gives "[]". With c
  // entries of 63 bytes, c-1 commas and two brackets, the text is 64c+1 bytes.
  for (std::size_t i = 0; i < bytes / kEntryBytes; ++i) {
    if (i != 0) text.push_back(',');
    text += entry(i);
  }
  text.push_back(close);
  return text;
}

// A list of strings, as labels and warnings are.
std::string grown_strings(char prefix, std::size_t bytes) {
  // Each label string is 63 bytes, so with its comma it takes exactly kEntryBytes.
  return list_of(bytes, '[', ']', [prefix](std::size_t i) { return quoted_id(prefix, i, kEntryBytes - 1); });
}

std::string grown_warnings(std::size_t bytes) { return grown_strings(kWarning, bytes); }

std::string grown_domains(std::size_t bytes) {
  static constexpr std::string_view head = R"({"domain":)";
  static constexpr std::string_view tail = R"(,"configured":true,"reason":"grown"})";
  return list_of(bytes, '[', ']', [](std::size_t i) {
    // The wrapper takes 10 bytes before the string and 36 after it, so the domain string gets
    // 63-10-36 = 17 bytes: its 8-byte head, 8 x's and the closing quote.
    return std::string(head) + quoted_id(kDomain, i, kEntryBytes - 1 - head.size() - tail.size()) + std::string(tail);
  });
}

char prefix_of(GrowthSource source) {
  switch (source) {
    case GrowthSource::labels:
      return kLabel;
    case GrowthSource::attributes:
      return kAttribute;
    case GrowthSource::bootstrap:
      return kDomain;
    // The two plan sources and the key-access plan all grow warnings, so they share the warning
    // letter.
    default:
      return kWarning;
  }
}

}  // namespace

std::string_view name_of(GrowthSource source) {
  switch (source) {
    case GrowthSource::labels:
      return "Labels";
    case GrowthSource::attributes:
      return "Attributes";
    case GrowthSource::bootstrap:
      return "Bootstrap";
    case GrowthSource::policy_resolution:
      return "PolicyResolution";
    case GrowthSource::protection_plan:
      return "ProtectionPlan";
    case GrowthSource::key_access_plan:
      return "KeyAccessPlan";
  }
  // Reached only for a value outside the enumerators, as each one returns above.
  return "Unknown";
}

std::string grown_labels(std::size_t bytes) { return grown_strings(kLabel, bytes); }

std::string grown_attributes(std::size_t bytes) {
  return list_of(bytes, '{', '}', [](std::size_t i) {
    constexpr std::size_t name_size = 9;
    // The 9-byte name is exactly the quote, letter, digits and quote. The value gets 64-2-9 = 53
    // bytes, so name, colon and value make 63, and the comma makes 64.
    return quoted_id(kAttribute, i, name_size) + ":" + quoted_id(kAttributeValue, i, kEntryBytes - 2 - name_size);
  });
}

std::string DocumentGrowth::request_member() const {
  // When the request is not the source, it keeps one label and one attribute, so neither list is
  // empty.
  const std::string labels = source == GrowthSource::labels ? grown_labels(bytes) : R"(["l"])";
  const std::string attributes = source == GrowthSource::attributes ? grown_attributes(bytes) : R"({"k":"v"})";
  static constexpr std::string_view head =
      R"("request":{"workload":{"application":"app"},"resource":{"kind":"doc"},"purpose":"round trip","labels":)";
  return std::string(head) + labels + R"(,"attributes":)" + attributes + "}";
}

std::string DocumentGrowth::last_entry() const {
  const std::size_t count = bytes / kEntryBytes;
  // Fewer than 64 bytes make no entry, so there is no last one to name.
  if (count == 0) return {};
  // 1024 bytes gives 16 entries, so a warnings list ends with the head "w000015.
  return entry_head(prefix_of(source), count - 1);
}

void DocumentGrowth::apply(FakePlatform& platform, std::string_view operation,
                           std::string_view artifact_profile) const {
  switch (source) {
    case GrowthSource::labels:
    case GrowthSource::attributes:
      // These grow in the request document, so no platform answer changes.
      return;
    case GrowthSource::bootstrap:
      // The default bootstrap body with platform_domains replaced by the grown list, answered for
      // every later call to that route.
      platform.set_response(routes::bootstrap,
                            Response::json(json_changed(platform_defaults::body(routes::bootstrap),
                                                        {{"platform_domains", grown_domains(bytes)}})));
      return;
    case GrowthSource::policy_resolution:
    case GrowthSource::protection_plan: {
      const std::string_view route =
          source == GrowthSource::policy_resolution ? routes::policy_resolve : routes::protection_plan;
      platform.set_response(
          route, Response::json(json_changed(platform_defaults::body(route), {{"warnings", grown_warnings(bytes)}})));
      return;
    }
    case GrowthSource::key_access_plan:
      platform.set_response(
          routes::key_access_plan,
          Response::json(json_changed(platform_defaults::key_access_plan_for(operation, artifact_profile),
                                      {{"warnings", grown_warnings(bytes)}})));
      return;
  }
}

}  // namespace mervok::test
