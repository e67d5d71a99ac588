/*
 * Reads a request's optional key source member in two phases and turns key text into keys.
 * read_held takes an object or array, pulls out the `kind` tag wherever it stands, and keeps every
 * other member or element as generic JSON content. build_from_members or build_from_items then
 * builds the variant the tag names from that held content. Failures go through the reader's own
 * failure calls. decode_key_b64 turns base64 into a 32-byte key with messages naming the input,
 * and resolve_symmetric_key_input picks between a parsed key source and the older plain member.
 */
#include "ffi/key_input.h"

#include <array>

#include "platform/model/json_content.h"
#include "platform/model/record_mapping.h"

namespace mervok::ffi {

namespace {

using platform::JsonContent;
using platform::JsonReader;
using platform::Status;

// build_from_members and build_from_items treat index 0 as inline and any other index as managed
// reference. The order of these names must match that.
constexpr std::array<std::string_view, 2> kKinds{"inline", "managed_reference"};
// Used only in the invalid-length messages of the array form; the element counts in them match
// what build_from_items requires.
constexpr std::string_view kInlineText = "struct variant FfiSymmetricKeySource::Inline with 1 element";
constexpr std::string_view kManagedText = "struct variant FfiSymmetricKeySource::ManagedReference with 2 elements";

// What phase one sets apart: the tag, and the other members or elements in input order.
struct HeldKeySource {
  // Index into kKinds set by the tag; it stays 0 only until a tag is read, because both readers
  // fail when there is no tag.
  std::size_t kind = 0;
  bool from_array = false;
  std::vector<platform::JsonMember> members;
  std::vector<JsonContent> items;
};

// Members other than `kind` are kept in input order, duplicates included. Duplicates matter only
// for the members the chosen variant uses. For {"key_b64":"…","kind":"inline"} key_b64 is held
// first, then kind is set to 0.
Status read_held_object(JsonReader& r, HeldKeySource& held) {
  bool first = true;
  bool have_tag = false;
  std::string key;
  for (;;) {
    bool present = false;
    if (!r.next_key(first, present, key)) return false;
    if (!present) break;
    if (key == "kind") {
      if (have_tag) return r.fail_unplaced("duplicate field `kind`");
      if (!r.expect_colon() || !platform::read_variant_identifier(r, kKinds, held.kind)) return false;
      have_tag = true;
      continue;
    }
    // The member is appended before its value is read, so the value is parsed straight into the
    // vector's last element.
    held.members.push_back(platform::JsonMember{std::move(key), JsonContent{}});
    if (!r.expect_colon() || !platform::read_content(r, held.members.back().value)) return false;
  }
  // Checked only after the closing brace, which is what lets the tag stand after the other
  // members.
  if (!have_tag) return r.fail_unplaced("missing field `kind`");
  return true;
}

// In the array form the tag must be the first element; an empty array is reported as a missing
// `kind`.
Status read_held_array(JsonReader& r, HeldKeySource& held) {
  held.from_array = true;
  bool first = true;
  bool present = false;
  if (!r.next_element(first, present)) return false;
  if (!present) return r.fail_unplaced("missing field `kind`");
  if (!platform::read_variant_identifier(r, kKinds, held.kind)) return false;
  for (;;) {
    if (!r.next_element(first, present)) return false;
    if (!present) return true;
    held.items.emplace_back();
    // A failing element is reported as positioned inside the array.
    if (!platform::read_content(r, held.items.back())) return platform::fail_inside_array(r);
  }
}

// Only an object or an array can carry the tag; any other value, such as a bare string, is an
// invalid-type error naming the enum.
Status read_held(JsonReader& r, HeldKeySource& held) {
  r.skip_whitespace();
  if (r.at_end()) return r.fail_peek("EOF while parsing a value");
  const char c = r.peek();
  if (c != '{' && c != '[') return r.invalid_type("internally tagged enum FfiSymmetricKeySource");
  if (!r.enter_nested()) return false;
  r.eat();
  if (c == '{') {
    if (!read_held_object(r, held)) return platform::fail_inside_object(r);
    r.leave_nested();
    return r.end_object();
  }
  if (!read_held_array(r, held)) return platform::fail_inside_array(r);
  r.leave_nested();
  return r.end_array();
}

// describe() names the JSON type found, for example a number where key text was expected.
Status type_error(JsonReader& r, const JsonContent& value) {
  return r.fail_unplaced("invalid type: " + value.describe() + ", expected a string");
}

// Into a plain or a secret string.
template <class Text>
Status take_text(JsonReader& r, const JsonContent& value, Text& out) {
  // Any non-string value, null included, fails here. The value is copied into out, which may be a
  // secret string.
  if (value.kind != JsonContent::Kind::String) return type_error(r, value);
  out.assign(value.text.data(), value.text.size());
  return true;
}

// Null clears the optional; every other non-string value is a type error.
Status take_optional_text(JsonReader& r, const JsonContent& value, std::optional<std::string>& out) {
  if (value.kind == JsonContent::Kind::Null) {
    out.reset();
    return true;
  }
  out.emplace();
  return take_text(r, value, *out);
}

// Members of the variant by name; every other member is ignored.
Status build_from_members(JsonReader& r, HeldKeySource& held, FfiSymmetricKeySource& out) {
  // For inline only key_b64 is looked at, so members of the other variant are ignored here, such
  // as a stray key_reference.
  if (held.kind == 0) {
    std::optional<support::SecretString> key_b64;
    for (const auto& [name, value] : held.members) {
      if (name != "key_b64") continue;
      if (key_b64) return r.fail_unplaced("duplicate field `key_b64`");
      key_b64.emplace();
      if (!take_text(r, value, *key_b64)) return false;
    }
    if (!key_b64) return r.fail_unplaced("missing field `key_b64`");
    out = InlineKeySource{std::move(*key_b64)};
    return true;
  }
  local::ManagedSymmetricKeyReference reference;
  bool have_reference = false;
  bool have_provider = false;
  // provider_name may be absent or null, leaving it unset. key_reference is required, and its
  // absence is checked only after every member has been seen.
  for (auto& [name, value] : held.members) {
    if (name == "key_reference") {
      if (have_reference) return r.fail_unplaced("duplicate field `key_reference`");
      if (!take_text(r, value, reference.key_reference)) return false;
      have_reference = true;
    } else if (name == "provider_name") {
      if (have_provider) return r.fail_unplaced("duplicate field `provider_name`");
      if (!take_optional_text(r, value, reference.provider_name)) return false;
      have_provider = true;
    }
  }
  if (!have_reference) return r.fail_unplaced("missing field `key_reference`");
  out = std::move(reference);
  return true;
}

// Elements of the variant by position after the tag.
Status build_from_items(JsonReader& r, HeldKeySource& held, FfiSymmetricKeySource& out) {
  // Positional checks: ["inline"] gives count 0 and "invalid length 0". ["inline","a","b"] takes
  // "a" and then fails with length 2. The first element's type is checked before the count, so
  // ["inline",5,6] reports a type error.
  const std::size_t count = held.items.size();
  if (held.kind == 0) {
    if (count == 0) return r.fail_unplaced("invalid length 0, expected " + std::string(kInlineText));
    InlineKeySource source;
    if (!take_text(r, held.items[0], source.key_b64)) return false;
    if (count > 1) return r.fail_unplaced("invalid length " + std::to_string(count) + ", expected 1 element in sequence");
    out = std::move(source);
    return true;
  }
  local::ManagedSymmetricKeyReference reference;
  // ["managed_reference","k"] gives count 1 and fails after key_reference is taken; the second
  // element may be null for no provider.
  if (count == 0) return r.fail_unplaced("invalid length 0, expected " + std::string(kManagedText));
  if (!take_text(r, held.items[0], reference.key_reference)) return false;
  if (count == 1) return r.fail_unplaced("invalid length 1, expected " + std::string(kManagedText));
  if (!take_optional_text(r, held.items[1], reference.provider_name)) return false;
  if (count > 2) return r.fail_unplaced("invalid length " + std::to_string(count) + ", expected 2 elements in sequence");
  out = std::move(reference);
  return true;
}

}  // namespace

// A JSON null means no key source, which lets the older member be used. read_null_if_present can
// itself fail, hence the failed() check.
Status KeySourceCodec::read(JsonReader& r, std::optional<FfiSymmetricKeySource>& out) {
  if (r.read_null_if_present()) {
    out.reset();
    return true;
  }
  if (r.failed()) return false;
  HeldKeySource held;
  if (!read_held(r, held)) return false;
  out.emplace();
  return held.from_array ? build_from_items(r, held, *out) : build_from_members(r, held, *out);
}

// An invalid base64 error carries the decoder's detail. Any other failure gets the length message,
// e.g. text decoding to 24 bytes gives "key_b64 must decode to exactly 32 bytes".
Result<support::SecretKey> decode_key_b64(std::string_view label, std::string_view encoded) {
  auto key = support::secret_key_from_base64(encoded);
  if (key) return std::move(*key);
  if (key.error().kind == support::SecretKeyTextError::Kind::InvalidBase64) {
    return fail(ErrorKind::InvalidInput, "invalid base64 for " + std::string(label) + ": " + key.error().detail);
  }
  return fail(ErrorKind::InvalidInput, std::string(label) + " must decode to exactly 32 bytes");
}

Result<local::SymmetricKeyInput> resolve_symmetric_key_input(std::optional<FfiSymmetricKeySource>&& source,
                                                             std::optional<std::string_view> older,
                                                             std::string_view label) {
  // taken owns the source from here on, so any inline key text it holds is released when this call
  // returns.
  std::optional<FfiSymmetricKeySource> taken = std::move(source);
  if (taken) {
    // A managed reference is passed on as it is; label is used only in messages about base64 key
    // text.
    if (auto* managed = std::get_if<local::ManagedSymmetricKeyReference>(&*taken)) {
      return local::SymmetricKeyInput(std::move(*managed));
    }
    auto key = decode_key_b64(label, std::get<InlineKeySource>(*taken).key_b64);
    if (!key) return unexpected(std::move(key).error());
    return local::SymmetricKeyInput(std::move(*key));
  }
  // The older member is read only when there is no key source. When both are given, the older one
  // is never decoded, so a malformed value there is not an error.
  if (older) {
    auto key = decode_key_b64(label, *older);
    if (!key) return unexpected(std::move(key).error());
    return local::SymmetricKeyInput(std::move(*key));
  }
  // Reached only when the key source is absent or null and the older member is absent too.
  return fail(ErrorKind::InvalidInput,
              "missing symmetric key input: provide either key_source or " + std::string(label));
}

}  // namespace mervok::ffi
