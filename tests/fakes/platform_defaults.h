#pragma once
// The answers the fake platform gives when a test sets none: one complete body
// per route, every member present, in the compact form the library writes, and
// each one passing every check the local workflows make on it.

#include <string>
#include <string_view>

namespace mervok::test::routes {

inline constexpr std::string_view bootstrap = "/v1/sdk/bootstrap";
inline constexpr std::string_view capabilities = "/v1/sdk/capabilities";
inline constexpr std::string_view whoami = "/v1/sdk/whoami";
inline constexpr std::string_view policy_resolve = "/v1/sdk/policy-resolve";
inline constexpr std::string_view protection_plan = "/v1/sdk/protection-plan";
inline constexpr std::string_view key_access_plan = "/v1/sdk/key-access-plan";
inline constexpr std::string_view artifact_register = "/v1/sdk/artifact-register";
inline constexpr std::string_view evidence = "/v1/sdk/evidence";

}  // namespace mervok::test::routes

namespace mervok::test::platform_defaults {

// "GET" or "POST" for the eight routes, empty for any other path.
std::string_view method_of(std::string_view path);

// The default answer of a route; empty for any other path. The key-access plan
// is the one for a wrap of an envelope artifact.
const std::string& body(std::string_view path);

// The key-access plan answer for one key operation and artifact profile (their
// JSON spellings).
std::string key_access_plan_for(std::string_view operation, std::string_view artifact_profile);

// The default answer to one request. A key-access plan follows the operation
// and artifact profile that the request names (envelope when it names none),
// so that every workflow's check of them passes.
std::string answer_for(std::string_view path, std::string_view request_body);

}  // namespace mervok::test::platform_defaults
