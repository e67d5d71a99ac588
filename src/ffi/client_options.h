/*
 * Declares the option records that client creation decodes from JSON, and the member tables that
 * map them. Each RecordTraits lists the members by document name. Required members must be
 * present, optional ones may be absent or null, and defaulted ones take the field's default when
 * absent.
 */
#pragma once
// The options document of client creation and the building of a client from it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ffi/client_handle.h"
#include "platform/model/enums.h"
#include "platform/model/record_mapping.h"
#include "support/sdk_error.h"

namespace mervok::ffi {

// One provider entry. keys is read only by the in-memory kind, and command, args and env only by
// the command kind. supported_transport_modes is read by both.
struct FfiManagedSymmetricKeyProviderConfig {
  std::optional<std::string> kind;
  std::string name;
  std::vector<platform::KeyTransportMode> supported_transport_modes;
  platform::SecretTextMap keys;  // key material in base64
  std::optional<std::string> command;
  std::vector<std::string> args;
  platform::TextMap env;
};

struct FfiClientOptions {
  std::string base_url;
  std::optional<std::string> bearer_token;
  std::optional<std::string> tenant_id;
  std::optional<std::string> user_id;
  std::optional<std::uint64_t> timeout_secs;
  platform::TextMap headers;
  std::vector<FfiManagedSymmetricKeyProviderConfig> managed_symmetric_key_providers;
};

// Builds the providers in list order, then the platform client.
Result<std::unique_ptr<mervok_sdk_client>> create_client(FfiClientOptions options);

}  // namespace mervok::ffi

namespace mervok::platform {

template <>
struct RecordTraits<ffi::FfiManagedSymmetricKeyProviderConfig> {
  using R = ffi::FfiManagedSymmetricKeyProviderConfig;
  static constexpr std::string_view name = "FfiManagedSymmetricKeyProviderConfig";
  // An absent kind leaves the field empty, which build_provider treats as in_memory.
  static constexpr MemberInfo members[] = {
      defaulted<&R::kind>("kind"),
      required<&R::name>("name"),
      defaulted<&R::supported_transport_modes>("supported_transport_modes"),
      defaulted<&R::keys>("keys"),
      optional<&R::command>("command"),
      defaulted<&R::args>("args"),
      defaulted<&R::env>("env"),
  };
};

template <>
struct RecordTraits<ffi::FfiClientOptions> {
  using R = ffi::FfiClientOptions;
  static constexpr std::string_view name = "FfiClientOptions";
  // base_url is the only required option, and every other member may be left out.
  static constexpr MemberInfo members[] = {
      required<&R::base_url>("base_url"),
      optional<&R::bearer_token>("bearer_token"),
      optional<&R::tenant_id>("tenant_id"),
      optional<&R::user_id>("user_id"),
      optional<&R::timeout_secs>("timeout_secs"),
      defaulted<&R::headers>("headers"),
      defaulted<&R::managed_symmetric_key_providers>("managed_symmetric_key_providers"),
  };
};

}  // namespace mervok::platform
