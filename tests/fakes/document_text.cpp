/*
 * Builds the argument documents a host passes and reads string members back by plain text search,
 * not by parsing JSON.
 */
#include "fakes/document_text.h"

namespace mervok::test {

std::string unhex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  // An odd trailing digit is dropped, and a pair that does not start with a hex digit makes
  // std::stoi throw.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string member(std::string_view document, std::string_view name) {
  return std::string(member_view(document, name));
}

std::string_view member_view(std::string_view document, std::string_view name) {
  const std::string opening = "\"" + std::string(name) + "\":\"";
  const auto start = document.find(opening);
  if (start == std::string_view::npos) return "(absent)";
  const auto from = start + opening.size();
  // The first quote after the opening ends the text, so a value holding an escaped quote is cut at
  // that point.
  return document.substr(from, document.find('"', from) - from);
}

std::string inline_key(std::string_view key_b64) {
  return R"({"kind":"inline","key_b64":")" + std::string(key_b64) + "\"}";
}

std::string protect_json(std::string_view key_source, std::string_view plaintext_b64, std::string_view request_member) {
  return R"({"key_source":)" + std::string(key_source) + R"(,"plaintext_b64":")" + std::string(plaintext_b64) + "\"," +
         std::string(request_member) + "}";
}

}  // namespace mervok::test
