#pragma once
// A held JSON value, for the few documents that must see a whole value before
// they know how to read it (a tag that may stand after the members it selects).

#include <string>
#include <utility>
#include <vector>

#include "platform/model/json_reader.h"
#include "support/secret_text.h"

namespace mervok::platform {

struct JsonMember;

struct JsonContent {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  JsonNumber number;
  // Wiped storage: a held value may be key material.
  support::SecretString text;
  std::vector<JsonContent> items;
  std::vector<JsonMember> members;

  // The value as type errors name it: "null", "integer `5`", "string \"x\"", ...
  std::string describe() const;
};

struct JsonMember {
  std::string key;
  JsonContent value;
};

// Reads any value whole (nesting counts against the depth limit).
Status read_content(JsonReader& reader, JsonContent& out);

}  // namespace mervok::platform
