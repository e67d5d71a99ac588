#pragma once
// A JSON document held as a tree that keeps member order and the text of every
// number and string as written, so that a test can change one member of an
// answer or an artifact and leave every other byte as it was. Written back it
// is compact, as the library writes its records.
//
//   JsonDocument answer = JsonDocument::parse(body).value();
//   answer.set("decision.allow", "false");
//   Response::json(answer.text());

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mervok::test {

class JsonDocument {
 public:
  // Empty when the text is not exactly one JSON value.
  static std::optional<JsonDocument> parse(std::string_view text);

  // A path names nested members, joined by '.': "decision.allow".
  // The compact text of the value there; empty when there is none.
  std::optional<std::string> get(std::string_view path) const;
  // The value there when it is a string without escapes: the names,
  // spellings and base64 texts that tests read.
  std::optional<std::string> string(std::string_view path) const;
  // Replaces the value of the member with one given as JSON text, or adds the
  // member at the end of its object. Aborts when the text is not JSON or the
  // path does not lead through objects: a mistake in the test itself.
  JsonDocument& set(std::string_view path, std::string_view json);
  JsonDocument& remove(std::string_view path);

  std::string text() const;

  // A value: a scalar's token as written, or the items of an array or of an
  // object (with the member names as written, in order).
  struct Node {
    std::string scalar;
    bool object = false;
    std::vector<std::string> names;
    std::vector<Node> items;
  };

 private:
  explicit JsonDocument(Node root) : root_(std::move(root)) {}
  Node root_;
};

// The JSON string literal for a text, e.g. to set a string member.
std::string json_quoted(std::string_view text);

// The text changed member by member: {{"decision.allow", "false"}, ...}.
// Aborts when the text is not JSON.
std::string json_changed(std::string_view json,
                         const std::vector<std::pair<std::string_view, std::string_view>>& edits);

}  // namespace mervok::test
