/*
 * Maps records described by a RecordInfo member table to and from JSON, calling each member's read
 * or write callback. Reading accepts an object keyed by member name in any order, or an array
 * giving members by position. Writing always produces the object form in table order and skips
 * members whose omitted test holds. StagedRecordWriter lets a caller write through a named
 * member's key, then learn where that member's value starts. Failures left unplaced inside a
 * bracket are placed after its closing bracket by fail_inside_array and fail_inside_object.
 */
#include "platform/model/record_mapping.h"

#include <cstdlib>

namespace mervok::platform {

namespace {

// For a record named Foo with one member, this gives "struct Foo with 1 element".
std::string array_form_text(const RecordInfo& info) {
  const std::size_t count = info.members.size();
  return "struct " + std::string(info.name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

// Linear search by exact name. The first match wins, and -1 means no member has that name.
int find_member(const RecordInfo& info, std::string_view key) {
  for (std::size_t i = 0; i < info.members.size(); ++i) {
    if (info.members[i].name == key) return static_cast<int>(i);
  }
  return -1;
}

// Members mostly arrive in table order: the one after the last found is tried first.
int find_member_from(const RecordInfo& info, std::string_view key, std::size_t expected) {
  if (expected < info.members.size() && info.members[expected].name == key) return static_cast<int>(expected);
  return find_member(info, key);
}

Status read_object_form(JsonReader& r, const RecordInfo& info, void* record) {
  // One bit per member index marks members already read. It drives both the duplicate check and
  // the missing-field check.
  std::uint64_t seen = 0;
  bool first = true;
  std::string_view key;
  std::string scratch;
  std::size_t expected = 0;
  for (;;) {
    bool present = false;
    if (!r.next_key(first, present, key, scratch)) return false;
    if (!present) break;
    const int index = find_member_from(info, key, expected);
    if (index < 0) {
      // Unknown keys are not an error: their values are skipped, with only their syntax checked.
      if (!r.expect_colon() || !r.skip_value()) return false;
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    const MemberInfo& m = info.members[static_cast<std::size_t>(index)];
    // The duplicate is found before its value is read. It is left unplaced, so read_record places
    // it after the closing brace.
    if ((seen & bit) != 0) return r.fail_unplaced("duplicate field `" + std::string(m.name) + "`");
    if (!r.expect_colon() || !m.read(r, record)) return false;
    seen |= bit;
    // After member 2 is read, member 3 is the first tried for the next key.
    expected = static_cast<std::size_t>(index) + 1;
  }
  // Only Required members must appear. Any other member that is absent keeps whatever value the
  // record already held.
  for (std::size_t i = 0; i < info.members.size(); ++i) {
    const MemberInfo& m = info.members[i];
    if (m.presence == Presence::Required && (seen & (std::uint64_t{1} << i)) == 0) {
      return r.fail_unplaced("missing field `" + std::string(m.name) + "`");
    }
  }
  return true;
}

Status read_array_form(JsonReader& r, const RecordInfo& info, void* record) {
  bool first = true;
  bool ended = false;
  // Members are filled in table order. Once the array has ended, every remaining member must be
  // Default. With three members and one element, where member 2 is Required, the message is
  // "invalid length 2, expected struct X with 3 elements".
  for (std::size_t i = 0; i < info.members.size(); ++i) {
    const MemberInfo& m = info.members[i];
    if (!ended) {
      bool present = false;
      if (!r.next_element(first, present)) return false;
      ended = !present;
    }
    if (ended) {
      if (m.presence == Presence::Default) continue;
      return r.fail_unplaced("invalid length " + std::to_string(i) + ", expected " + array_form_text(info));
    }
    if (!m.read(r, record)) return false;
  }
  return true;
}

// One spelling gives "`a`". Two give "`a` or `b`". Three or more give "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> spellings) {
  std::string out;
  if (spellings.size() > 2) out = "one of ";
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (i != 0) out += spellings.size() == 2 ? " or " : ", ";
    out.append("`").append(spellings[i]).append("`");
  }
  return out;
}

Status match_variant(JsonReader& r, std::string_view text, std::span<const std::string_view> spellings,
                     std::size_t& index) {
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    if (spellings[i] == text) {
      index = i;
      return true;
    }
  }
  // The failure is placed where reading stands, just after the string that was read.
  return r.fail_here("unknown variant `" + std::string(text) + "`, expected " + one_of(spellings));
}

}  // namespace

// An already placed fault keeps its position. The function always returns false, so callers can
// return its result directly.
Status fail_inside_array(JsonReader& r) {
  if (r.fault_unplaced()) {
    r.settle_array_after_failure();
    r.place_fault_here();
  }
  return false;
}

Status fail_inside_object(JsonReader& r) {
  if (r.fault_unplaced()) {
    r.settle_object_after_failure();
    r.place_fault_here();
  }
  return false;
}

// The first byte selects the form: "{" for object form, "[" for array form. Any other value is a
// type error naming the struct.
Status read_record(JsonReader& r, const RecordInfo& info, void* record) {
  r.skip_whitespace();
  if (r.at_end()) return r.fail_peek("EOF while parsing a value");
  const char c = r.peek();
  if (c == '{') {
    // Depth is counted before the bracket is taken.
    if (!r.enter_nested()) return false;
    r.eat();
    if (!read_object_form(r, info, record)) return fail_inside_object(r);
    r.leave_nested();
    return r.end_object();
  }
  if (c == '[') {
    if (!r.enter_nested()) return false;
    r.eat();
    if (!read_array_form(r, info, record)) return fail_inside_array(r);
    r.leave_nested();
    return r.end_array();
  }
  return r.invalid_type("struct " + std::string(info.name));
}

void write_record(JsonWriter& w, const RecordInfo& info, const void* record) {
  StagedRecordWriter(w, info, record).finish();
}

// The opening brace is written at once, so members can follow directly.
StagedRecordWriter::StagedRecordWriter(JsonWriter& writer, const RecordInfo& info, const void* record)
    : writer_(writer), info_(info), record_(record) {
  writer_.raw('{');
}

void StagedRecordWriter::write_member(std::size_t index) {
  const MemberInfo& m = info_.members[index];
  if (m.omitted != nullptr && m.omitted(record_)) return;
  writer_.plain_key(m.name, first_);
  first_ = false;
  m.write(writer_, record_);
}

// Members before the named one are written in full, but only the key of the named one. A name that
// is unknown (index -1) or already passed aborts, because next_ is never negative.
void StagedRecordWriter::write_through_key(std::string_view name) {
  const int index = find_member(info_, name);
  if (index < static_cast<int>(next_)) std::abort();  // a member named twice or out of order is a broken invariant
  // The named member's omitted test is not consulted: its key is always written.
  for (; next_ < static_cast<std::size_t>(index); ++next_) write_member(next_);
  writer_.plain_key(name, first_);
  first_ = false;
  ++next_;
}

// Returns the buffer offset at which the member's value begins, just after its key's colon.
std::size_t StagedRecordWriter::write_through(std::string_view name) {
  write_through_key(name);
  const std::size_t at = writer_.buffer().size();
  info_.members[next_ - 1].write(writer_, record_);
  return at;
}

// Writes every member not yet written, then the closing brace.
void StagedRecordWriter::finish() {
  for (; next_ < info_.members.size(); ++next_) write_member(next_);
  writer_.raw('}');
}

// Accepts either "name" or {"name":null}. Only the object form counts against the nesting depth.
Status read_enum_index(JsonReader& r, std::span<const std::string_view> spellings, std::size_t& index) {
  r.skip_whitespace();
  if (r.at_end()) return r.fail_peek("EOF while parsing a value");
  if (r.peek() == '"') return read_variant_identifier(r, spellings, index);
  if (r.peek() != '{') return r.fail_peek("expected value");
  // Object form: the variant's name as the only key, with null as its value.
  if (!r.enter_nested()) return false;
  r.eat();
  if (!read_variant_identifier(r, spellings, index) || !r.expect_colon()) return false;
  r.skip_whitespace();
  if (r.at_end()) return r.fail_peek("EOF while parsing a value");
  if (r.peek() != 'n') return r.invalid_type("unit");
  r.eat();
  if (!r.parse_ident("ull")) return false;
  r.leave_nested();
  r.skip_whitespace();
  if (r.at_end()) return r.fail_here("EOF while parsing an object");
  // Only one member is allowed: anything after the null other than "}" fails.
  if (r.peek() != '}') return r.fail_here("expected value");
  r.eat();
  return true;
}

Status read_variant_identifier(JsonReader& r, std::span<const std::string_view> spellings, std::size_t& index) {
  r.skip_whitespace();
  if (r.at_end()) return r.fail_peek("EOF while parsing a value");
  if (r.peek() != '"') return r.invalid_type("variant identifier");
  r.eat();
  std::string_view text;
  std::string escaped;
  bool is_borrowed = false;
  // The view refers into the input when the string has no escapes. Otherwise it is resolved into
  // the local copy, and is_borrowed says which holds the text.
  if (!r.parse_string_body_ref(text, escaped, is_borrowed)) return false;
  return match_variant(r, is_borrowed ? text : std::string_view(escaped), spellings, index);
}

namespace {

// Values must be strings. A repeated key overwrites the earlier value through insert_or_assign.
// Failures while reading a value are placed after the closing brace.
template <class Map>
Status read_text_map(JsonReader& r, Map& out) {
  r.skip_whitespace();
  if (r.at_end()) return r.fail_peek("EOF while parsing a value");
  if (r.peek() != '{') return r.invalid_type("a map");
  if (!r.enter_nested()) return false;
  r.eat();
  bool first = true;
  std::string key;
  for (;;) {
    bool present = false;
    if (!r.next_key(first, present, key)) return false;
    if (!present) break;
    typename Map::mapped_type value;
    if (!r.expect_colon() || !r.read_string(value)) return fail_inside_object(r);
    out.insert_or_assign(std::move(key), std::move(value));
  }
  r.leave_nested();
  return r.end_object();
}

// Keys and values are escaped as needed. Output follows the map's own iteration order.
template <class Map>
void write_text_map(JsonWriter& w, const Map& v) {
  w.raw('{');
  bool first = true;
  for (const auto& [key, value] : v) {
    w.key(key, first);
    first = false;
    w.string(value);
  }
  w.raw('}');
}

}  // namespace

Status Codec<TextMap>::read(JsonReader& r, TextMap& out) { return read_text_map(r, out); }
void Codec<TextMap>::write(JsonWriter& w, const TextMap& v) { write_text_map(w, v); }
Status Codec<SecretTextMap>::read(JsonReader& r, SecretTextMap& out) { return read_text_map(r, out); }
void Codec<SecretTextMap>::write(JsonWriter& w, const SecretTextMap& v) { write_text_map(w, v); }

}  // namespace mervok::platform
