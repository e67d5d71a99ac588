#pragma once
// The JSON mapping of every record: a record is described once, as a table of
// its members (JSON name, presence, and the codec of its value kind), and one
// generic reader and one generic writer serve all records.
//
//   template <> struct RecordTraits<WorkloadDescriptor> {
//     static constexpr std::string_view name = "WorkloadDescriptor";
//     static constexpr MemberInfo members[] = {
//         required<&WorkloadDescriptor::application>("application"), ...};
//   };
//
// A member with a default keeps the value the record's default constructor
// gives it when the member is absent.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/model/json_error.h"
#include "platform/model/json_reader.h"
#include "platform/model/json_scan.h"
#include "platform/model/json_writer.h"
#include "support/byte_buffer.h"
#include "support/expected.h"
#include "support/secret_text.h"

namespace mervok::platform {

using TextMap = std::map<std::string, std::string>;
// A map whose values are key material.
using SecretTextMap = std::map<std::string, support::SecretString>;

enum class Presence : std::uint8_t { Required, Optional, Default };

struct MemberInfo {
  std::string_view name;
  Presence presence;
  Status (*read)(JsonReader&, void* record);       // null for members of documents that are only written
  void (*write)(JsonWriter&, const void* record);  // null for members of documents that are only read
  // Set for the rare member that is left out of the written object, rather
  // than written as null, when it holds none.
  bool (*omitted)(const void* record) = nullptr;
};

struct RecordInfo {
  std::string_view name;
  std::span<const MemberInfo> members;
};

Status read_record(JsonReader& reader, const RecordInfo& info, void* record);
void write_record(JsonWriter& writer, const RecordInfo& info, const void* record);

// A record written in stages, for the record one of whose members its producer
// writes in place (megabytes encrypted or decoded straight into the output):
// the members before it, its key, the producer's value, then the rest, in
// table order. Members are read when they are written, so the record may be
// filled in between stages. write_record is the one-stage case.
class StagedRecordWriter {
 public:
  StagedRecordWriter(JsonWriter& writer, const RecordInfo& info, const void* record);
  // Writes the members before `name` and the key of `name`; its value is the caller's.
  void write_through_key(std::string_view name);
  // Writes the members through `name`; returns where the value of `name` begins.
  std::size_t write_through(std::string_view name);
  // Writes the members not yet written and the closing brace.
  void finish();

 private:
  void write_member(std::size_t index);
  JsonWriter& writer_;
  const RecordInfo& info_;
  const void* record_;
  std::size_t next_ = 0;
  bool first_ = true;
};

// Records specialise this with `members`, and those that are read with the
// `name` the reader's messages quote; a record without one cannot be read.
template <class R>
struct RecordTraits;

template <class R>
concept Record = requires {
  RecordTraits<R>::members;
};

template <class R>
concept NamedRecord = Record<R> && requires {
  RecordTraits<R>::name;
};

// Enumerations specialise this with `spellings` in variant order (and, where
// messages quote variants, `debug_names`).
template <class E>
struct EnumTraits;

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
  EnumTraits<E>::spellings;
};

Status read_enum_index(JsonReader& reader, std::span<const std::string_view> spellings, std::size_t& index);
// A variant name given only as a string (a tag member), matched like an enumeration.
Status read_variant_identifier(JsonReader& reader, std::span<const std::string_view> spellings, std::size_t& index);

// After a failure inside an array or object, an unplaced failure is placed
// after the closing bracket, as a finished reading would have taken it.
Status fail_inside_array(JsonReader& reader);
Status fail_inside_object(JsonReader& reader);

// Codecs: one per value kind, each with read (positioned before the value)
// and write.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static Status read(JsonReader& r, std::string& out) { return r.read_string(out); }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};

// Key material: read straight into wiped storage, never through a plain string.
template <>
struct Codec<support::SecretString> {
  static Status read(JsonReader& r, support::SecretString& out) { return r.read_string(out); }
  static void write(JsonWriter& w, const support::SecretString& v) { w.string(v); }
};

// Text that refers into the input document when it holds no escape; the
// record must not outlive the input it was read from.
// Borrowed text needs no escaping when written: the reader borrows only a
// string that holds no escape and no control byte, and a writer that borrows
// its own output borrows base64. Assigned text is owned and escaped.
// Owned text is wiped when released: the large members read this way carry
// payloads in base64, which may be plaintext.
struct TextRef {
  std::string_view borrowed;
  support::SecretString owned;
  bool is_borrowed = true;
  std::string_view view() const noexcept { return is_borrowed ? borrowed : std::string_view(owned); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: used as text
  std::size_t size() const noexcept { return view().size(); }
  TextRef& operator=(std::string_view text) {
    owned.assign(text);
    borrowed = {};
    is_borrowed = false;
    return *this;
  }
  friend bool operator==(const TextRef& a, const TextRef& b) noexcept { return a.view() == b.view(); }
};

template <>
struct Codec<TextRef> {
  static Status read(JsonReader& r, TextRef& out) {
    return r.read_string_ref(out.borrowed, out.owned, out.is_borrowed);
  }
  static void write(JsonWriter& w, const TextRef& v) {
    if (!v.is_borrowed) return w.string(v.owned);
    w.raw('"');
    w.raw(v.borrowed);
    w.raw('"');
  }
};

template <>
struct Codec<bool> {
  static Status read(JsonReader& r, bool& out) { return r.read_bool(out); }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<std::uint64_t> {
  static Status read(JsonReader& r, std::uint64_t& out) { return r.read_unsigned(out, UINT64_MAX, "u64"); }
  static void write(JsonWriter& w, std::uint64_t v) { w.unsigned_integer(v); }
};

// An element count such as label_count: a 64-bit value that type errors call "usize".
struct CountCodec {
  static Status read(JsonReader& r, std::uint64_t& out) { return r.read_unsigned(out, UINT64_MAX, "usize"); }
  static void write(JsonWriter& w, std::uint64_t v) { w.unsigned_integer(v); }
};

template <>
struct Codec<std::uint8_t> {
  static Status read(JsonReader& r, std::uint8_t& out) {
    std::uint64_t value = 0;
    if (!r.read_unsigned(value, 255, "u8")) return false;
    out = static_cast<std::uint8_t>(value);
    return true;
  }
  static void write(JsonWriter& w, std::uint8_t v) { w.unsigned_integer(v); }
};

template <class Inner>
struct OptionalOf {
  template <class T>
  static Status read(JsonReader& r, std::optional<T>& out) {
    if (r.read_null_if_present()) {
      out.reset();
      return true;
    }
    if (r.failed()) return false;
    out.emplace();
    return Inner::read(r, *out);
  }
  template <class T>
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      Inner::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalOf<Codec<T>> {};

template <class Inner>
struct ListOf {
  template <class T>
  static Status read(JsonReader& r, std::vector<T>& out) {
    r.skip_whitespace();
    if (r.at_end()) return r.fail_peek("EOF while parsing a value");
    if (r.peek() != '[') return r.invalid_type("a sequence");
    if (!r.enter_nested()) return false;
    r.eat();
    bool first = true;
    for (;;) {
      bool present = false;
      if (!r.next_element(first, present)) return false;
      if (!present) break;
      out.emplace_back();
      if (!Inner::read(r, out.back())) return fail_inside_array(r);
    }
    r.leave_nested();
    return r.end_array();
  }
  template <class T>
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.raw('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) w.raw(',');
      Inner::write(w, v[i]);
    }
    w.raw(']');
  }
};

template <class T>
struct Codec<std::vector<T>> : ListOf<Codec<T>> {};

template <>
struct Codec<TextMap> {
  static Status read(JsonReader& r, TextMap& out);
  static void write(JsonWriter& w, const TextMap& v);
};

template <>
struct Codec<SecretTextMap> {
  static Status read(JsonReader& r, SecretTextMap& out);
  static void write(JsonWriter& w, const SecretTextMap& v);
};

template <Enumeration E>
struct Codec<E> {
  static constexpr bool kPlainSpellings = [] {
    for (const std::string_view spelling : EnumTraits<E>::spellings) {
      if (!json::needs_no_escape(spelling)) return false;
    }
    return true;
  }();
  static_assert(kPlainSpellings, "spellings are written without escaping");
  static Status read(JsonReader& r, E& out) {
    std::size_t index = 0;
    if (!read_enum_index(r, EnumTraits<E>::spellings, index)) return false;
    out = static_cast<E>(index);
    return true;
  }
  static void write(JsonWriter& w, E v) { w.plain_string(EnumTraits<E>::spellings[static_cast<std::size_t>(v)]); }
};

template <Record R>
constexpr std::string_view record_name() {
  if constexpr (NamedRecord<R>) {
    return RecordTraits<R>::name;
  } else {
    return {};
  }
}

template <Record R>
inline constexpr RecordInfo record_info{record_name<R>(), RecordTraits<R>::members};

template <Record R>
struct Codec<R> {
  // The reader marks the members it has seen in one 64-bit mask.
  static_assert(std::size(RecordTraits<R>::members) <= 64, "a record has at most 64 members");
  static Status read(JsonReader& r, R& out) requires NamedRecord<R> { return read_record(r, record_info<R>, &out); }
  static void write(JsonWriter& w, const R& v) { write_record(w, record_info<R>, &v); }
};

// Member table entries.
template <auto Ptr>
struct MemberPointer;
template <class R, class T, T R::*Ptr>
struct MemberPointer<Ptr> {
  using record = R;
  using value = T;
};

template <auto Ptr, class C>
constexpr MemberInfo member(std::string_view name, Presence presence) {
  using R = typename MemberPointer<Ptr>::record;
  void (*write)(JsonWriter&, const void*) = nullptr;
  if constexpr (requires(JsonWriter & w, const R& r) { C::write(w, r.*Ptr); }) {
    write = [](JsonWriter& w, const void* record) { C::write(w, static_cast<const R*>(record)->*Ptr); };
  }
  Status (*read)(JsonReader&, void*) = nullptr;
  if constexpr (requires(JsonReader & r, R & record) { C::read(r, record.*Ptr); }) {
    read = [](JsonReader& r, void* record) { return C::read(r, static_cast<R*>(record)->*Ptr); };
  }
  // Member names are written without escaping; a table that breaks this does not compile.
  if (!json::needs_no_escape(name)) std::abort();
  return MemberInfo{name, presence, read, write};
}

template <auto Ptr, class C = Codec<typename MemberPointer<Ptr>::value>>
constexpr MemberInfo required(std::string_view name) {
  return member<Ptr, C>(name, Presence::Required);
}
template <auto Ptr, class C = Codec<typename MemberPointer<Ptr>::value>>
constexpr MemberInfo optional(std::string_view name) {
  return member<Ptr, C>(name, Presence::Optional);
}
template <auto Ptr, class C = Codec<typename MemberPointer<Ptr>::value>>
constexpr MemberInfo defaulted(std::string_view name) {
  return member<Ptr, C>(name, Presence::Default);
}

// An optional member that the writer leaves out altogether when it is none.
template <auto Ptr, class C = Codec<typename MemberPointer<Ptr>::value>>
constexpr MemberInfo optional_left_out_when_none(std::string_view name) {
  using R = typename MemberPointer<Ptr>::record;
  MemberInfo info = member<Ptr, C>(name, Presence::Optional);
  info.omitted = [](const void* record) { return !(static_cast<const R*>(record)->*Ptr).has_value(); };
  return info;
}

// Whole documents. Text input is already valid UTF-8; byte input has every
// string it reads checked.
// Into a value the caller holds (and may return without a move): the error, if any.
template <class T, class C = Codec<T>>
std::optional<JsonError> read_json_into(std::string_view input, bool validate_utf8, T& value) {
  JsonReader reader(input, validate_utf8);
  if (!C::read(reader, value) || !reader.finish()) return reader.take_error();
  return std::nullopt;
}
template <class T, class C = Codec<T>>
expected<T, JsonError> read_json(std::string_view input, bool validate_utf8) {
  T value{};
  if (auto error = read_json_into<T, C>(input, validate_utf8, value)) return unexpected(std::move(*error));
  return value;
}
template <class T, class C = Codec<T>>
expected<T, JsonError> read_json_text(std::string_view text) {
  return read_json<T, C>(text, false);
}
template <class T, class C = Codec<T>>
expected<T, JsonError> read_json_bytes(std::string_view bytes) {
  return read_json<T, C>(bytes, true);
}

template <class T, class C = Codec<T>>
support::ByteBuffer write_json(const T& value) {
  // Room for a platform request in one go: growing by doubling from less copies it thrice.
  support::ByteBuffer out(1024);
  JsonWriter writer(out);
  C::write(writer, value);
  return out;
}

}  // namespace mervok::platform
