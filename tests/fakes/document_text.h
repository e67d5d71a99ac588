#pragma once
// Texts that tests, benchmarks and fuzz targets build and read as a host
// does: the argument documents it passes, the string members it reads back
// from results, and bytes given as hex in known-answer files.

#include <string>
#include <string_view>

namespace mervok::test {

// The bytes of a hex text, two digits a byte.
std::string unhex(std::string_view hex);

// The text of the first string member of that name, "(absent)" when there is
// none (base64 and digests hold no quotes).
std::string member(std::string_view document, std::string_view name);
// The same, where it stands in the document: no copy of a text of many MiB.
std::string_view member_view(std::string_view document, std::string_view name);

// A key source that holds the key itself: {"kind":"inline","key_b64":"..."}.
std::string inline_key(std::string_view key_b64);

// A protect argument document: the key source's JSON, the plaintext's base64
// and the text of the "request" member that follows them.
std::string protect_json(std::string_view key_source, std::string_view plaintext_b64, std::string_view request_member);

}  // namespace mervok::test
