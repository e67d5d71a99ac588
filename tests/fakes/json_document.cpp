/*
 * Validates JSON text and holds it as a tree whose leaves keep their exact source text, so tests
 * can read values by dotted path, change or remove object members, and serialize the result
 * compactly. Parser checks the grammar in one pass and builds Nodes. A leaf has non-empty scalar
 * text, while a container has an empty scalar, an object flag, and parallel names and items. find
 * and parent_of walk dotted paths through object members only. Misuse by a test, such as setting
 * text that is not JSON or a path through a missing member, prints a message and aborts.
 */
#include "fakes/json_document.h"

#include <cstdio>
#include <cstdlib>

namespace mervok::test {
namespace {

using Node = JsonDocument::Node;

// Deep enough for any answer or artifact; a bound so that no input exhausts the stack.
constexpr int max_depth = 128;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // The whole text must be one value with only blanks around it, so "01" or "true x" leave unread
  // input and fail.
  std::optional<Node> document() {
    std::optional<Node> value = this->value(0);
    skip_blanks();
    if (!value || at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void skip_blanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }
  bool take(char c) {
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  std::optional<Node> value(int depth) {
    skip_blanks();
    // Nesting deeper than max_depth fails instead of recursing further.
    if (at_ >= text_.size() || depth > max_depth) return std::nullopt;
    const char c = text_[at_];
    if (c == '{' || c == '[') return container(c == '{', depth);
    const std::size_t start = at_;
    const bool ok = c == '"' ? string_token() : c == '-' || is_digit(c) ? number_token() : literal_token();
    if (!ok) return std::nullopt;
    // Scalars keep their raw text, quotes and escapes included, so numbers keep their digits
    // exactly as written.
    return Node{std::string(text_.substr(start, at_ - start)), false, {}, {}};
  }

  std::optional<Node> container(bool object, int depth) {
    ++at_;
    Node node;
    node.object = object;
    // Empty containers such as {} and [] end here.
    if (take(object ? '}' : ']')) return node;
    do {
      if (object) {
        skip_blanks();
        const std::size_t start = at_;
        if (at_ >= text_.size() || text_[at_] != '"' || !string_token()) return std::nullopt;
        // The name is stored without its quotes but with its escapes left as written.
        node.names.emplace_back(text_.substr(start + 1, at_ - start - 2));
        if (!take(':')) return std::nullopt;
      }
      std::optional<Node> item = value(depth + 1);
      if (!item) return std::nullopt;
      node.items.push_back(std::move(*item));
    } while (take(','));
    if (!take(object ? '}' : ']')) return std::nullopt;
    return node;
  }

  bool string_token() {
    ++at_;
    while (at_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (at_ >= text_.size()) return false;
      const char escape = text_[at_++];
      if (escape == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (at_ >= text_.size() || hex_value(text_[at_++]) < 0) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(escape) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  bool digits() {
    const std::size_t start = at_;
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    return at_ > start;
  }

  bool number_token() {
    if (text_[at_] == '-') ++at_;
    // A leading zero is taken alone, so "012" stops after the 0 and the caller rejects the rest.
    if (at_ < text_.size() && text_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    // A dot or exponent must be followed by at least one digit, so "1." and "1e" fail.
    if (at_ < text_.size() && text_[at_] == '.' && (++at_, !digits())) return false;
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  bool literal_token() {
    for (std::string_view literal : {"true", "false", "null"}) {
      // Only the literal's prefix is matched: "nullx" passes here, and the extra letter fails
      // later as unread input.
      if (text_.substr(at_).starts_with(literal)) {
        at_ += literal.size();
        return true;
      }
    }
    return false;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

void write(const Node& node, std::string& out) {
  // Leaves print their source text and containers print with no spaces, so {"a": [1, 2]} comes out
  // as {"a":[1,2]}.
  if (!node.scalar.empty()) {
    out += node.scalar;
    return;
  }
  out.push_back(node.object ? '{' : '[');
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    if (i != 0) out.push_back(',');
    if (node.object) out += '"' + node.names[i] + "\":";
    write(node.items[i], out);
  }
  out.push_back(node.object ? '}' : ']');
}

[[noreturn]] void misused(std::string_view what, std::string_view text) {
  std::fprintf(stderr, "JsonDocument: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

std::string_view first_name(std::string_view path) { return path.substr(0, path.find('.')); }
std::string_view rest_of(std::string_view path) {
  const std::size_t dot = path.find('.');
  return dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
}

std::optional<std::size_t> index_of(const Node& object, std::string_view name) {
  for (std::size_t i = 0; i < object.names.size(); ++i) {
    if (object.names[i] == name) return i;
  }
  return std::nullopt;
}

// A path such as "a.b" takes member a, then member b of it, and an empty path is the node itself.
// Arrays cannot be entered, and with duplicate names the first one is used.
const Node* find(const Node& node, std::string_view path) {
  if (path.empty()) return &node;
  const std::optional<std::size_t> at = node.object ? index_of(node, first_name(path)) : std::nullopt;
  return at ? find(node.items[*at], rest_of(path)) : nullptr;
}

// The object that holds the last member of the path.
Node& parent_of(Node& node, std::string_view path) {
  // Every step must be an object and the path must exist up to its last member; only the last
  // member may be missing.
  if (!node.object) misused("not an object on the way to", path);
  if (rest_of(path).empty()) return node;
  const std::optional<std::size_t> at = index_of(node, first_name(path));
  if (!at) misused("no member on the way to", path);
  return parent_of(node.items[*at], rest_of(path));
}

// With no dot, rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
std::string_view last_name(std::string_view path) { return path.substr(path.rfind('.') + 1); }

}  // namespace

std::optional<JsonDocument> JsonDocument::parse(std::string_view text) {
  std::optional<Node> root = Parser(text).document();
  if (!root) return std::nullopt;
  return JsonDocument(std::move(*root));
}

std::optional<std::string> JsonDocument::get(std::string_view path) const {
  const Node* node = find(root_, path);
  if (node == nullptr) return std::nullopt;
  std::string out;
  write(*node, out);
  return out;
}

std::optional<std::string> JsonDocument::string(std::string_view path) const {
  const Node* node = find(root_, path);
  // Strings that contain escapes yield no value instead of being decoded.
  if (node == nullptr || !node->scalar.starts_with('"') || node->scalar.find('\\') != std::string::npos) {
    return std::nullopt;
  }
  return node->scalar.substr(1, node->scalar.size() - 2);
}

JsonDocument& JsonDocument::set(std::string_view path, std::string_view json) {
  std::optional<JsonDocument> value = parse(json);
  if (!value) misused("not JSON", json);
  Node& parent = parent_of(root_, path);
  const std::string_view name = last_name(path);
  // An existing member is replaced in place and keeps its position, while a new one is appended at
  // the end.
  if (const std::optional<std::size_t> at = index_of(parent, name)) {
    parent.items[*at] = std::move(value->root_);
  } else {
    parent.names.emplace_back(name);
    parent.items.push_back(std::move(value->root_));
  }
  return *this;
}

JsonDocument& JsonDocument::remove(std::string_view path) {
  Node& parent = parent_of(root_, path);
  // A missing last member is ignored, but a missing member earlier on the path aborts in
  // parent_of.
  if (const std::optional<std::size_t> at = index_of(parent, last_name(path))) {
    parent.names.erase(parent.names.begin() + static_cast<std::ptrdiff_t>(*at));
    parent.items.erase(parent.items.begin() + static_cast<std::ptrdiff_t>(*at));
  }
  return *this;
}

std::string JsonDocument::text() const {
  std::string out;
  write(root_, out);
  return out;
}

std::string json_quoted(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string json_changed(std::string_view json,
                         const std::vector<std::pair<std::string_view, std::string_view>>& edits) {
  std::optional<JsonDocument> document = JsonDocument::parse(json);
  if (!document) misused("not JSON", json);
  // Edits apply in order, so a later path may go through a member that an earlier edit added.
  for (const auto& [path, value] : edits) document->set(path, value);
  return document->text();
}

}  // namespace mervok::test
