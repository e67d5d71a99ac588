/*
 * Reads any JSON value into a JsonContent tree by driving JsonReader's primitives: scalars through
 * its parse and read calls, and arrays and objects through its element, key and end steps,
 * recursing for each nested value. Each container entry is appended before its value is read, so a
 * failure leaves a partly filled tree. describe() names a held value the way type errors do.
 */
#include "platform/model/json_content.h"

#include "platform/model/record_mapping.h"

namespace mervok::platform {

// Numbers and strings are described through the same helpers JsonReader uses, so the wording
// matches errors raised while reading.
std::string JsonContent::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number: return describe_number(number);
    case Kind::String: return describe_string(text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  // Reached only for a `kind` outside the declared enumerators.
  return "null";
}

// A precondition is that `out` starts empty, since items and members are appended and never
// cleared. Duplicate object keys are all kept, in input order.
Status read_content(JsonReader& r, JsonContent& out) {
  r.skip_whitespace();
  if (r.at_end()) return r.fail_peek("EOF while parsing a value");
  switch (r.peek()) {
    case 'n':
      r.eat();
      out.kind = JsonContent::Kind::Null;
      // The `n` is consumed here, so parse_ident checks only the remaining three letters.
      return r.parse_ident("ull");
    case 't':
    case 'f':
      out.kind = JsonContent::Kind::Bool;
      // The letter is not consumed here, because read_bool looks at it itself to tell `true` from
      // `false`.
      return r.read_bool(out.boolean);
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const bool negative = r.peek() == '-';
      // parse_number expects the sign already consumed and takes negativity as an argument.
      if (negative) r.eat();
      out.kind = JsonContent::Kind::Number;
      return r.parse_number(negative, out.number);
    }
    case '"':
      r.eat();
      out.kind = JsonContent::Kind::String;
      return r.parse_string_body(out.text);
    case '[': {
      // Depth is counted before the bracket is consumed, so a too-deep failure is reported at that
      // bracket.
      if (!r.enter_nested()) return false;
      r.eat();
      out.kind = JsonContent::Kind::Array;
      bool first = true;
      for (;;) {
        bool present = false;
        if (!r.next_element(first, present)) return false;
        if (!present) break;
        // The slot is added before reading, so `read_content` writes straight into the vector's
        // last element.
        out.items.emplace_back();
        if (!read_content(r, out.items.back())) return fail_inside_array(r);
      }
      r.leave_nested();
      return r.end_array();
    }
    case '{': {
      if (!r.enter_nested()) return false;
      r.eat();
      out.kind = JsonContent::Kind::Object;
      bool first = true;
      std::string key;
      for (;;) {
        bool present = false;
        if (!r.next_key(first, present, key)) return false;
        if (!present) break;
        // `key` is moved from and then reused, which works because the next string read clears its
        // target first.
        out.members.push_back(JsonMember{std::move(key), JsonContent{}});
        if (!r.expect_colon() || !read_content(r, out.members.back().value)) return fail_inside_object(r);
      }
      // Depth is given back only on success; the closing brace is left for end_object to check and
      // consume.
      r.leave_nested();
      return r.end_object();
    }
    default:
      return r.fail_peek("expected value");
  }
}

}  // namespace mervok::platform
