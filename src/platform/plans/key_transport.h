#pragma once
// The platform's guidance on how symmetric key material travels to the place
// where the cryptography runs: the optional last member of both execution plans.

#include <optional>
#include <string>

#include "platform/model/enums.h"
#include "platform/model/record_mapping.h"

namespace mervok::platform {

struct KeyTransportGuidance {
  // Read by key resolution: local_provided takes the inline key, any other
  // mode goes to a managed key provider that supports it.
  KeyTransportMode mode = KeyTransportMode::LocalProvided;
  std::string key_material_origin;
  bool stable_key_reference_preferred = false;
  // Read by the gates and by key resolution.
  bool raw_key_delivery_forbidden = false;
  std::optional<std::string> public_key_distribution;
  std::optional<std::string> exchange_algorithm;
  bool operator==(const KeyTransportGuidance&) const = default;
};

template <>
struct RecordTraits<KeyTransportGuidance> {
  using R = KeyTransportGuidance;
  static constexpr std::string_view name = "KeyTransportGuidance";
  static constexpr MemberInfo members[] = {
      required<&R::mode>("mode"),
      required<&R::key_material_origin>("key_material_origin"),
      required<&R::stable_key_reference_preferred>("stable_key_reference_preferred"),
      required<&R::raw_key_delivery_forbidden>("raw_key_delivery_forbidden"),
      optional<&R::public_key_distribution>("public_key_distribution"),
      optional<&R::exchange_algorithm>("exchange_algorithm"),
  };
};

// Table entry for an execution plan's `key_transport`: absent, null and an
// array form that ends before it all give none; none is written as null.
// (A plain optional member would refuse the shorter array form.)
template <auto Ptr>
constexpr MemberInfo key_transport_member() {
  return defaulted<Ptr>("key_transport");
}

}  // namespace mervok::platform
