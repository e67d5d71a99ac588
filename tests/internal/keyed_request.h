#pragma once
// The shape every local request document gives its key input, read as those
// documents read it: the key source, and the older member into wiped storage.

#include <optional>
#include <string_view>

#include "ffi/key_input.h"
#include "platform/model/record_mapping.h"
#include "support/secret_text.h"

namespace mervok::test {

struct KeyedRequest {
  std::optional<ffi::FfiSymmetricKeySource> key_source;
  std::optional<support::SecretString> key_b64;
};

}  // namespace mervok::test

namespace mervok::platform {

template <>
struct RecordTraits<test::KeyedRequest> {
  static constexpr std::string_view name = "KeyedRequest";
  static constexpr MemberInfo members[] = {
      optional<&test::KeyedRequest::key_source, ffi::KeySourceCodec>("key_source"),
      optional<&test::KeyedRequest::key_b64>("key_b64"),
  };
};

}  // namespace mervok::platform
