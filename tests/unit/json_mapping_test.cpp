// The generic record reader and writer: forms, presence rules, every reader
// message with its position, and the writer's exact bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/model/descriptors.h"
#include "platform/model/enums.h"
#include "platform/model/json_scan.h"
#include "platform/model/record_mapping.h"
#include "support/utf8.h"

namespace mervok::platform {

// A record with one member of every value kind.
struct Sample {
  std::string text;
  bool flag = false;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
  std::uint8_t small = 0;
  std::optional<std::string> note;
  // This default and the one for version are the values that a Sample built without input is
  // written with.
  ArtifactProfile profile = ArtifactProfile::Tdf;
  std::optional<ArtifactProfile> preferred;
  WorkloadDescriptor workload;
  std::vector<std::string> tags;
  TextMap attributes;
  std::uint64_t version = 1;
};

// Writing follows the order of this table, which is why the output lists members in the same order
// as here.
template <>
struct RecordTraits<Sample> {
  static constexpr std::string_view name = "Sample";
  // A required member that is missing fails the read with "missing field". An optional member that
  // is absent reads as none and is written as null. A defaulted member that is absent keeps its
  // default.
  static constexpr MemberInfo members[] = {
      required<&Sample::text>("text"),
      required<&Sample::flag>("flag"),
      required<&Sample::size>("size"),
      required<&Sample::count, CountCodec>("count"),
      required<&Sample::small>("small"),
      optional<&Sample::note>("note"),
      required<&Sample::profile>("profile"),
      optional<&Sample::preferred>("preferred"),
      required<&Sample::workload>("workload"),
      defaulted<&Sample::tags>("tags"),
      defaulted<&Sample::attributes>("attributes"),
      defaulted<&Sample::version>("version"),
  };
};

// Nests itself, for the depth limit.
struct Node {
  std::vector<Node> children;
};
template <>
struct RecordTraits<Node> {
  static constexpr std::string_view name = "Node";
  // Each level of Node nests an array inside an array, so raw brackets alone exercise the depth
  // limit.
  static constexpr MemberInfo members[] = {defaulted<&Node::children>("children")};
};

struct WithLeftOut {
  std::string a;
  std::optional<std::string> maybe;
};
template <>
struct RecordTraits<WithLeftOut> {
  static constexpr std::string_view name = "WithLeftOut";
  // Written without the member when it is none. An explicit null on input also reads as none.
  static constexpr MemberInfo members[] = {required<&WithLeftOut::a>("a"),
                                           optional_left_out_when_none<&WithLeftOut::maybe>("maybe")};
};

namespace {

// Success shows as the written bytes, so a passing case checks both the reader and the writer.
// When bytes is set, the byte reader runs, which checks UTF-8.
template <class T>
std::string outcome(std::string_view json, bool bytes = false) {
  auto result = bytes ? read_json_bytes<T>(json) : read_json_text<T>(json);
  if (!result) return result.error().text();
  return std::string(write_json(*result).view());
}

// Holds only the required members, in table order.
constexpr std::string_view kMinimalSample =
    R"({"text":"t","flag":true,"size":1,"count":2,"small":3,"profile":"tdf","workload":{"application":"a"}})";
// The absent optional members come out as null and the defaulted ones as their defaults. The
// workload is written with all three of its members.
constexpr std::string_view kMinimalSampleWritten =
    R"({"text":"t","flag":true,"size":1,"count":2,"small":3,"note":null,"profile":"tdf","preferred":null,)"
    R"("workload":{"application":"a","environment":null,"component":null},"tags":[],"attributes":{},"version":1})";

// Puts the member first, ahead of the minimal sample's own members. Each case's error must occur
// within this inserted member, before the reader reaches the duplicate that may follow.
std::string sample_with(std::string_view member_json) {
  std::string json(kMinimalSample);
  json.insert(1, std::string(member_json) + ",");
  return json;
}

struct Case {
  const char* input;
  // Holds the written bytes on success, or the error text otherwise.
  const char* expected;  // written bytes on success, error text otherwise
};

TEST(JsonMapping, DescriptorForms) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{}", "missing field `application` at line 1 column 2"},
      {R"({"application":"a","application":"b"})", "duplicate field `application` at line 1 column 32"},
      {R"({"component":"c","application":"a","component":"d"})", "duplicate field `component` at line 1 column 46"},
      {R"({"component":"c","environment":"e","application":"a"})",
       R"({"application":"a","environment":"e","component":"c"})"},
      {R"({"appl\u0069cation":"a","\u0063omponent":"c"})", R"({"application":"a","environment":null,"component":"c"})"},
      {R"(["app"])", "invalid length 1, expected struct WorkloadDescriptor with 3 elements at line 1 column 7"},
      {R"(["app",null,null])", R"({"application":"app","environment":null,"component":null})"},
      {R"(["app",null,null,1])", "trailing characters at line 1 column 18"},
      {R"(["app",null,null,])", "trailing comma at line 1 column 18"},
      {R"(["app",null,])", "trailing comma at line 1 column 13"},
      {R"(["app" null])", "expected `,` or `]` at line 1 column 8"},
      {R"(["app")", "EOF while parsing a list at line 1 column 6"},
      {R"({"application":"a","environment":""})", R"({"application":"a","environment":"","component":null})"},
      {R"({"application":"a","x":{"y":[1,2.5e3,-0,true,null,"s\n"]},"x":[]})",
       R"({"application":"a","environment":null,"component":null})"},
      {R"({"application":"a",})", "trailing comma at line 1 column 20"},
      {R"({"application":"a" "b"})", "expected `,` or `}` at line 1 column 20"},
      {R"({"application" "a"})", "expected `:` at line 1 column 16"},
      {R"({"application":"a")", "EOF while parsing an object at line 1 column 18"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"application":5})", "invalid type: integer `5`, expected a string at line 1 column 16"},
      {R"({"application":[]})", "invalid type: sequence, expected a string at line 1 column 15"},
      {R"("app")", "invalid type: string \"app\", expected struct WorkloadDescriptor at line 1 column 5"},
      {"7", "invalid type: integer `7`, expected struct WorkloadDescriptor at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"application":"a"} x)", "trailing characters at line 1 column 21"},
      {"{\n  \"application\": \"a\",\n  \"id\": \"1\"\n}", "missing field `kind` at line 4 column 1"},
  };
  // Only the last case contains "id", and it is read as a ResourceDescriptor. Every other case is
  // read as a WorkloadDescriptor.
  for (const Case& c : cases) {
    const bool is_resource = std::string_view(c.input).find("\"id\"") != std::string_view::npos;
    EXPECT_EQ(is_resource ? outcome<ResourceDescriptor>(c.input) : outcome<WorkloadDescriptor>(c.input), c.expected)
        << c.input;
  }
}

TEST(JsonMapping, RequestContextDefaultsAndMissingFields) {
  // Four array elements are accepted for a record of five members, and scopes takes its default.
  // Three are refused, and the message names all five.
  const Case cases[] = {
      {R"({"tenant_id":"t","principal_id":"p","subject":"s","auth_source":"a"})",
       R"({"tenant_id":"t","principal_id":"p","subject":"s","auth_source":"a","scopes":[]})"},
      {R"(["t","p","s","a"])", R"({"tenant_id":"t","principal_id":"p","subject":"s","auth_source":"a","scopes":[]})"},
      {R"(["t","p","s"])", "invalid length 3, expected struct RequestContext with 5 elements at line 1 column 13"},
      {R"({"a":1})", "missing field `tenant_id` at line 1 column 7"},
      {R"({"tenant_id":"t","auth_source":"a"})", "missing field `principal_id` at line 1 column 35"},
      {R"({"tenant_id":"t","principal_id":"p","subject":"s","auth_source":"a","scopes":null})",
       "invalid type: null, expected a sequence at line 1 column 81"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<RequestContext>(c.input), c.expected) << c.input;
  EXPECT_EQ(outcome<ResourceDescriptor>(R"({"kind":"k","id":null,"id":"x"})"),
            "duplicate field `id` at line 1 column 26");
  EXPECT_EQ(outcome<PlatformDomainPlan>(R"({"domain":"d","configured":"true","reason":"r"})"),
            "invalid type: string \"true\", expected a boolean at line 1 column 33");
}

TEST(JsonMapping, EveryValueKindRoundTrips) {
  EXPECT_EQ(outcome<Sample>(kMinimalSample), kMinimalSampleWritten);
  // The escapes decode to UTF-8, with the surrogate pair becoming a single 4-byte character. The
  // profile is given in object form with spaces, and the workload in array form.
  const std::string full =
      R"({"text":"t\u00e9\ud83d\ude00","flag":false,"size":18446744073709551615,"count":0,"small":255,"note":"",)"
      R"("profile":{ "envelope" : null },"preferred":"detached_signature","workload":["w","e","c"],)"
      R"("tags":["x","x"],"attributes":{"b":"1","a":"2","b":"3"},"version":7})";
  // The repeated tag stays. For the repeated key b, the last value wins, and the map is written in
  // key order, a before b.
  EXPECT_EQ(outcome<Sample>(full),
            "{\"text\":\"t\xC3\xA9\xF0\x9F\x98\x80\",\"flag\":false,\"size\":18446744073709551615,\"count\":0,"
            "\"small\":255,\"note\":\"\",\"profile\":\"envelope\",\"preferred\":\"detached_signature\","
            "\"workload\":{\"application\":\"w\",\"environment\":\"e\",\"component\":\"c\"},\"tags\":[\"x\",\"x\"],"
            "\"attributes\":{\"a\":\"2\",\"b\":\"3\"},\"version\":7}");
}

// Checks the message without its position. Column checks are in ErrorPositionsInsideValues.
TEST(JsonMapping, ScalarTypeAndValueErrors) {
  const struct {
    const char* member;
    const char* expected;
  } cases[] = {
      {R"("size":1.0)", "invalid type: floating point `1.0`, expected u64"},
      {R"("size":-1)", "invalid value: integer `-1`, expected u64"},
      {R"("size":"5")", "invalid type: string \"5\", expected u64"},
      {R"("size":-0)", "invalid type: floating point `-0.0`, expected u64"},
      {R"("size":18446744073709551616)", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"("size":-9223372036854775808)", "invalid value: integer `-9223372036854775808`, expected u64"},
      {R"("size":1e2)", "invalid type: floating point `100.0`, expected u64"},
      {R"("size":1.5e-7)", "invalid type: floating point `1.5e-7`, expected u64"},
      {R"("size":0.001)", "invalid type: floating point `0.001`, expected u64"},
      {R"("size":1e400)", "number out of range"},
      {R"("size":1e-400)", "invalid type: floating point `0.0`, expected u64"},
      {R"("size":01)", "invalid number"},
      {R"("size":-x)", "invalid number"},
      {R"("size":1.)", "invalid number"},
      {R"("size":1e+)", "invalid number"},
      {R"("size":true)", "invalid type: boolean `true`, expected u64"},
      {R"("size":nul)", "expected ident"},
      {R"("size":{})", "invalid type: map, expected u64"},
      {R"("count":-2)", "invalid value: integer `-2`, expected usize"},
      {R"("small":256)", "invalid value: integer `256`, expected u8"},
      {R"("flag":tru)", "expected ident"},
      {R"("flag":null)", "invalid type: null, expected a boolean"},
      {R"("note":5)", "invalid type: integer `5`, expected a string"},
      {R"("tags":null)", "invalid type: null, expected a sequence"},
      {R"("tags":[1])", "invalid type: integer `1`, expected a string"},
      {R"("attributes":[])", "invalid type: sequence, expected a map"},
      {R"("attributes":{"a":1})", "invalid type: integer `1`, expected a string"},
      {R"("text":"a\qb")", "invalid escape"},
      {R"("text":"\u12G4")", "invalid escape"},
      {R"("text":"\udc00")", "lone leading surrogate in hex escape"},
      {R"("text":"\ud800x")", "unexpected end of hex escape"},
      {R"("text":"\ud800\n")", "unexpected end of hex escape"},
      {R"("text":"\ud800\u0041")", "lone leading surrogate in hex escape"},
      {"\"text\":\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"("profile":"TDF")", "unknown variant `TDF`, expected one of `tdf`, `envelope`, `detached_signature`"},
      {R"("profile":null)", "expected value"},
      {R"("profile":1)", "expected value"},
      {R"("profile":{"envelope":0})", "invalid type: integer `0`, expected unit"},
      {R"("profile":{})", "expected value"},
      {R"("profile":{"tdf":null,"x":null})", "expected value"},
      {R"("profile":{1:null})", "invalid type: integer `1`, expected variant identifier"},
      {R"("preferred":"Tdf")", "unknown variant `Tdf`, expected one of `tdf`, `envelope`, `detached_signature`"},
  };
  for (const auto& c : cases) {
    const std::string text = outcome<Sample>(sample_with(c.member));
    // Removes the " at line ..." suffix, so the comparison covers only the message.
    EXPECT_EQ(text.substr(0, text.find(" at line ")), c.expected) << c.member;
  }
}

TEST(JsonMapping, ErrorPositionsInsideValues) {
  const Case cases[] = {
      {R"({"size":1.0,)", "invalid type: floating point `1.0`, expected u64 at line 1 column 11"},
      {R"({"text":"a\qb"})", "invalid escape at line 1 column 12"},
      {R"({"text":"abc)", "EOF while parsing a string at line 1 column 12"},
      {"{\"text\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"size":01})", "invalid number at line 1 column 10"},
      {R"({"profile":"TDF"})", "unknown variant `TDF`, expected one of `tdf`, `envelope`, `detached_signature` at line 1 column 16"},
      {R"({"profile":{"tdf":null,"x":null}})", "expected value at line 1 column 22"},
      {R"({"profile":{"tdf":null)", "EOF while parsing an object at line 1 column 22"},
      {R"({"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":"\x"})", "invalid escape at line 1 column 8"},
      {R"({"x":"a)", "EOF while parsing a string at line 1 column 7"},
      {R"({"x":[)", "EOF while parsing a list at line 1 column 6"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<Sample>(c.input), c.expected) << c.input;
}

TEST(JsonMapping, ByteInputChecksUtf8OfEveryString) {
  // The UTF-8 fault is reported at the string's closing quote. Here that is column 19: the quote
  // opens at 16, a is at 17, and the byte 0xFF is at 18.
  EXPECT_EQ(outcome<WorkloadDescriptor>("{\"application\":\"a\xFF\"}", true),
            "invalid unicode code point at line 1 column 19");
  // An invalid byte inside the value of an unknown, skipped member does not fail the read.
  EXPECT_EQ(outcome<WorkloadDescriptor>("{\"application\":\"a\",\"x\":\"\xFF\"}", true),
            R"({"application":"a","environment":null,"component":null})");
  // A key holding the byte is refused. The error column, 10, is the key's closing quote.
  EXPECT_EQ(outcome<WorkloadDescriptor>("{\"applic\xFF\":\"a\"}", true), "invalid unicode code point at line 1 column 10");
}

// Strings are checked as UTF-8 in the same pass that finds their end. A fault
// of syntax found later in the same string still comes first.
TEST(JsonMapping, ByteInputUtf8FaultsAroundEscapes) {
  const Case cases[] = {
      {"{\"application\":\"\xFF\\x\"}", "invalid escape at line 1 column 19"},
      {"{\"application\":\"\xFF\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      {"{\"application\":\"\xFF", "EOF while parsing a string at line 1 column 17"},
      {"{\"application\":\"\xE2\x82\"}", "invalid unicode code point at line 1 column 19"},
      {"{\"application\":\"\xC3\\u00a9\"}", "invalid unicode code point at line 1 column 24"},
      {"{\"application\":\"\\u00c3\xA9\"}", "invalid unicode code point at line 1 column 24"},
      {"{\"application\":\"\xC3\xA9\\n\xF0\x9F\x98\x80\"}",
       "{\"application\":\"\xC3\xA9\\n\xF0\x9F\x98\x80\",\"environment\":null,\"component\":null}"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<WorkloadDescriptor>(c.input, true), c.expected) << c.input;
}

// Whatever escapes surround a sequence and wherever it falls in the scan's
// blocks, the verdict on a string, as a value or as a key, is the one a
// separate check of the text read gives.
TEST(JsonMapping, ByteInputUtf8VerdictMatchesACheckOfTheTextRead) {
  // Builds the message a refusal must carry at a given column.
  const auto refused_at = [](std::size_t column) {
    return "invalid unicode code point at line 1 column " + std::to_string(column);
  };
  // Valid sequences, escapes, then sequences that are not valid: a stray
  // continuation, cut short, overlong, a surrogate, past U+10FFFF, never a lead.
  const std::string pieces[] = {
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\\n",          "\\u00e9",          "\\ud83d\\ude00", "\x80",
      "\xC3",     "\xE2\x82",     "\xC0\x80",         "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5",           "\xFF"};
  // Filler lengths straddle multiples of 16, 64 and 80, so each piece falls on many different
  // offsets relative to the blocks.
  for (const std::size_t filler : {0, 1, 13, 14, 15, 16, 17, 47, 62, 63, 64, 65, 79, 80}) {
    for (const std::string& first : pieces) {
      for (const std::string& second : pieces) {
        // A gap of 0 places the two pieces side by side, and 33 places them apart.
        for (const std::size_t gap : {0, 33}) {
          const std::string body = std::string(filler, 'x') + first + std::string(gap, 'y') + second;
          const std::string as_value = "{\"application\":\"" + body + "\"}";
          // The text reader does not check UTF-8, so it yields the decoded string for the separate
          // check that follows.
          const auto text = read_json_text<WorkloadDescriptor>(as_value);
          ASSERT_TRUE(text) << body;
          const bool valid = support::is_utf8(text->application);
          // A refusal points at the closing quote, whose column is as_value.size() - 1 because the
          // input ends with "}.
          EXPECT_EQ(outcome<WorkloadDescriptor>(as_value, true),
                    valid ? outcome<WorkloadDescriptor>(as_value) : refused_at(as_value.size() - 1))
              << body;
          const std::string as_key = "{\"" + body + "\":1,\"application\":\"a\"}";
          // In the key form, "{\"" takes 2 characters and the closing quote follows the body, so
          // it sits at column body.size() + 3.
          EXPECT_EQ(outcome<WorkloadDescriptor>(as_key, true),
                    valid ? outcome<WorkloadDescriptor>(as_key) : refused_at(body.size() + 3))
              << body;
        }
      }
    }
  }
}

TEST(JsonMapping, NestingLimit) {
  // Node alternates object-free array forms: a node and its child list each add a level.
  const std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(read_json_text<Node>(deepest_allowed).has_value());
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  // The failure is reported at the 128th bracket, the first level beyond the limit.
  EXPECT_EQ(read_json_text<Node>(too_deep).error().text(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonMapping, SkippedValuesHaveNoDepthLimitAndUseNoStack) {
  const std::string nested = std::string(200, '[') + std::string(200, ']');
  // Two hundred levels inside an unknown member pass, even though a read record is limited to
  // fewer than 128 levels.
  EXPECT_EQ(outcome<WorkloadDescriptor>(R"({"x":)" + nested + R"(,"application":"a"})"),
            R"({"application":"a","environment":null,"component":null})");
  const std::size_t huge = 10 * 1024 * 1024;
  const std::string unclosed = R"({"x":)" + std::string(huge, '[');
  EXPECT_EQ(outcome<WorkloadDescriptor>(unclosed),
            "EOF while parsing a list at line 1 column " + std::to_string(huge + 5));
  // Ten million levels, opened and then closed, are skipped without failing. This is why the skip
  // cannot recurse.
  const std::string closed = R"({"application":"a","x":)" + std::string(huge, '[') + std::string(huge, ']') + "}";
  EXPECT_TRUE(read_json_text<WorkloadDescriptor>(closed).has_value());
}

TEST(JsonWriter, EscapesByteByByte) {
  const WorkloadDescriptor w{"\t\"\\\x01/\xC3\xA9\x7F\x1F\b\f\n\r", std::nullopt, std::string()};
  EXPECT_EQ(write_json(w).view(),
            "{\"application\":\"\\t\\\"\\\\\\u0001/\xC3\xA9\x7F\\u001f\\b\\f\\n\\r\",\"environment\":null,"
            "\"component\":\"\"}");
  const std::string long_text(1000, 'x');
  // A quote in the middle of a long string is escaped, and the text on each side is copied intact.
  EXPECT_EQ(write_json(WorkloadDescriptor{long_text + "\"" + long_text, {}, {}}).view(),
            R"({"application":")" + long_text + "\\\"" + long_text + R"(","environment":null,"component":null})");
}

// Every length through the short, block and tail paths of the scan, with each
// kind of byte that needs attention at every place, in exactly sized storage
// so that a read past the text shows under AddressSanitizer.
TEST(JsonScan, FindsTheFirstSpecialByteAtEveryLengthAndPlace) {
  // None of these bytes counts as special, which includes DEL and the high bytes.
  const std::string plain_bytes = std::string(" ~\x7F\x80\xFF", 5);
  for (std::size_t length = 0; length <= 90; ++length) {
    // One extra byte is allocated, so that a special byte can be planted just past the end.
    auto storage = std::make_unique<char[]>(length + 1);
    char* text = storage.get();
    for (std::size_t i = 0; i < length; ++i) text[i] = plain_bytes[i % plain_bytes.size()];
    EXPECT_EQ(json::find_string_special(text, text + length), text + length) << length;
    for (const char special : {'"', '\\', '\x1F', '\0', '\n'}) {
      for (std::size_t at = 0; at < length; ++at) {
        const char kept = text[at];
        text[at] = special;
        text[length] = special;  // beyond the end: never reported
        // The search must report the planted byte. Searching from just after it must find nothing
        // before the end.
        ASSERT_EQ(json::find_string_special(text, text + length), text + at) << length << " " << at;
        ASSERT_EQ(json::find_string_special(text + at + 1, text + length), text + length) << length << " " << at;
        text[at] = kept;
      }
    }
  }
}

// The scan that checks UTF-8 on its way also stops at a non-ASCII byte,
// wherever it falls.
TEST(JsonScan, AlsoFindsTheFirstNonAsciiByteAtEveryLengthAndPlace) {
  for (std::size_t length = 1; length <= 90; ++length) {
    // Exactly length bytes and no spare, so a read past the end is caught.
    auto storage = std::make_unique<char[]>(length);
    char* text = storage.get();
    std::memset(text, '~', length);
    EXPECT_EQ(json::find_string_special_or_non_ascii(text, text + length), text + length) << length;
    for (std::size_t at = 0; at < length; ++at) {
      for (const char high : {'\x80', '\xC3', '\xFF'}) {
        text[at] = high;
        ASSERT_EQ(json::find_string_special_or_non_ascii(text, text + length), text + at) << length << " " << at;
      }
      // A quote stops this scan just as the high bytes do.
      text[at] = '"';
      ASSERT_EQ(json::find_string_special_or_non_ascii(text, text + length), text + at) << length << " " << at;
      text[at] = '~';
    }
  }
}

TEST(Enumerations, SpellingsAndUnknownVariantLists) {
  // Returns the message without its position, or the written value when the read succeeds.
  const auto error_of = [](auto tag, std::string_view json) {
    using E = decltype(tag);
    auto result = read_json_text<E>(json);
    return result ? std::string(write_json(*result).view()) : result.error().message;
  };
  // "deny" is a valid EvidenceEventType but unknown to ProtectionOperation.
  EXPECT_EQ(error_of(EvidenceEventType{}, R"("deny")"), R"("deny")");
  EXPECT_EQ(error_of(ProtectionOperation{}, R"("deny")"),
            "unknown variant `deny`, expected one of `protect`, `access`, `rewrap`");
  // The list is phrased by count: "a or b" for two variants, a single name for one, and "one of"
  // for three or more.
  EXPECT_EQ(error_of(AuthConfigurationMode{}, R"("x")"),
            "unknown variant `x`, expected `bearer_token_validation` or `oauth_client_credentials`");
  EXPECT_EQ(error_of(SignatureAlgorithm{}, R"("x")"), "unknown variant `x`, expected `ed25519`");
  EXPECT_EQ(error_of(EncryptionAlgorithm{}, R"("aes256_gcm")"), R"("aes256_gcm")");
  // An escape in a variant name is decoded before matching.
  EXPECT_EQ(error_of(ArtifactProfile{}, R"("td\u0066")"), R"("tdf")");
  EXPECT_EQ(error_of(KeyTransportMode{}, R"("x")"),
            "unknown variant `x`, expected one of `local_provided`, `wrapped_key_reference`, "
            "`authorized_key_release`, `kem_encapsulated_cek`");
  // An object form with a single null member selects the variant, and surrounding spaces are
  // allowed.
  EXPECT_EQ(error_of(AuthMode{}, R"( { "bearer_token" : null } )"), R"("bearer_token")");
  EXPECT_EQ(error_of(ProofOfPossession{}, "\"dpop\""), "\"dpop\"");
  // debug_name gives the enumerator's name, not its JSON spelling.
  EXPECT_EQ(debug_name(ArtifactProfile::DetachedSignature), "DetachedSignature");
  EXPECT_EQ(debug_name(KeyAccessOperation::Unwrap), "Unwrap");
  // Duplicate variants in a list are kept in their order.
  const auto list = read_json_text<std::vector<ProtectionOperation>>(R"(["protect","protect","access"])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(write_json(*list).view(), R"(["protect","protect","access"])");
}

TEST(JsonWriter, MemberLeftOutWhenNone) {
  EXPECT_EQ(write_json(WithLeftOut{"x", std::nullopt}).view(), R"({"a":"x"})");
  EXPECT_EQ(write_json(WithLeftOut{"x", "y"}).view(), R"({"a":"x","maybe":"y"})");
  // Reading null and then writing drops the member, so the read and write rules agree.
  EXPECT_EQ(outcome<WithLeftOut>(R"({"a":"x","maybe":null})"), R"({"a":"x"})");
}

TEST(JsonWriter, NumbersAndEmptyContainers) {
  // A default Sample with only size set, so every other member is written from its default.
  Sample s;
  s.size = std::numeric_limits<std::uint64_t>::max();
  const std::string written(write_json(s).view());
  EXPECT_NE(written.find(R"("size":18446744073709551615)"), std::string::npos);
  EXPECT_NE(written.find(R"("count":0)"), std::string::npos);
  EXPECT_NE(written.find(R"("tags":[],"attributes":{})"), std::string::npos);
  // Writing the same record twice gives identical bytes.
  EXPECT_EQ(written, std::string(write_json(s).view()));
}

}  // namespace
}  // namespace mervok::platform
