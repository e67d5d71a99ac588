/*
 * Builds a client handle from the parsed options document. Each provider entry becomes an
 * in-memory or command key provider, registered in list order, and the platform client is created
 * from the connection options only after every provider is built. The first failing entry returns
 * its error and nothing is created. Each provider starts from the default transport modes, which
 * are replaced only when the entry lists its own, so an empty list keeps the defaults. Entries are
 * taken by non-const reference so their strings can be moved out rather than copied.
 */
#include "ffi/client_options.h"

#include "ffi/key_input.h"
#include "local/keys/command_provider.h"
#include "local/keys/in_memory_provider.h"

namespace mervok::ffi {

namespace {

using local::SharedKeyProvider;

// Passed to decode_key_b64 as the label of every key it decodes.
constexpr std::string_view kKeysLabel = "managed_symmetric_key_provider.keys";

Result<SharedKeyProvider> build_in_memory(FfiManagedSymmetricKeyProviderConfig& config) {
  local::InMemoryManagedSymmetricKeyProvider::KeyTable keys;
  for (const auto& [reference, encoded] : config.keys) {
    auto key = decode_key_b64(kKeysLabel, encoded);
    // One undecodable key fails the whole provider, and the table built so far is dropped.
    if (!key) return unexpected(std::move(key).error());
    keys.emplace(reference, std::move(*key));
  }
  local::InMemoryManagedSymmetricKeyProvider provider(std::move(config.name), local::default_key_transport_modes(),
                                                      std::move(keys));
  if (!config.supported_transport_modes.empty()) {
    provider = local::in_memory_provider_with_transport_modes(std::move(provider), config.supported_transport_modes);
  }
  return std::make_shared<const local::InMemoryManagedSymmetricKeyProvider>(std::move(provider));
}

Result<SharedKeyProvider> build_command(FfiManagedSymmetricKeyProviderConfig& config) {
  // A command entry without a command member fails client creation with InvalidInput.
  if (!config.command) return fail(ErrorKind::InvalidInput, "managed symmetric key command provider requires a command");
  local::CommandManagedSymmetricKeyProvider provider(std::move(config.name), local::default_key_transport_modes(),
                                                     std::move(*config.command), std::move(config.env));
  provider = local::command_provider_with_args(std::move(provider), std::move(config.args));
  if (!config.supported_transport_modes.empty()) {
    provider = local::command_provider_with_transport_modes(std::move(provider), config.supported_transport_modes);
  }
  return std::make_shared<const local::CommandManagedSymmetricKeyProvider>(std::move(provider));
}

Result<SharedKeyProvider> build_provider(FfiManagedSymmetricKeyProviderConfig& config) {
  // An absent kind means in_memory; e.g. {"name": "p1"} builds an in-memory provider with an empty
  // key table.
  const std::string_view kind = config.kind ? std::string_view(*config.kind) : std::string_view("in_memory");
  if (kind == "command") return build_command(config);
  if (kind == "in_memory") return build_in_memory(config);
  // Kinds are matched exactly, so "Command" fails with "unsupported managed symmetric key provider
  // kind Command".
  return fail(ErrorKind::InvalidInput, "unsupported managed symmetric key provider kind " + std::string(kind));
}

}  // namespace

Result<std::unique_ptr<mervok_sdk_client>> create_client(FfiClientOptions options) {
  local::ManagedSymmetricKeyProviderRegistry providers;
  for (auto& config : options.managed_symmetric_key_providers) {
    auto provider = build_provider(config);
    if (!provider) return unexpected(std::move(provider).error());
    local::register_managed_symmetric_key_provider(providers, std::move(*provider));
  }
  auto platform = platform::SdkClient::create(platform::SdkClientConfig{.timeout_secs = options.timeout_secs,
                                                                        .base_url = std::move(options.base_url),
                                                                        .bearer_token = std::move(options.bearer_token),
                                                                        .tenant_id = std::move(options.tenant_id),
                                                                        .user_id = std::move(options.user_id),
                                                                        .headers = std::move(options.headers)});
  // A failed platform client creation discards the providers already built.
  if (!platform) return unexpected(std::move(platform).error());
  return std::make_unique<mervok_sdk_client>(
      mervok_sdk_client{.platform = std::move(*platform), .providers = std::move(providers)});
}

}  // namespace mervok::ffi
