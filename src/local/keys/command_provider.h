#pragma once
// A provider that starts an external program for every request and asks it
// for the key: one JSON request on its standard input, one JSON reply on its
// standard output.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local/keys/key_provider.h"
#include "platform/model/record_mapping.h"
#include "support/secret_text.h"

namespace mervok::local {

class CommandManagedSymmetricKeyProvider final : public ManagedSymmetricKeyProvider {
 public:
  // Starts with no arguments; see command_provider_with_args.
  CommandManagedSymmetricKeyProvider(std::string name, std::vector<KeyTransportMode> modes, std::string command,
                                     platform::TextMap env)
      : name_(std::move(name)), modes_(std::move(modes)), command_(std::move(command)), env_(std::move(env)) {}
  CommandManagedSymmetricKeyProvider(CommandManagedSymmetricKeyProvider&&) noexcept = default;
  CommandManagedSymmetricKeyProvider& operator=(CommandManagedSymmetricKeyProvider&&) noexcept = default;

  std::string_view name() const noexcept override { return name_; }
  const std::vector<KeyTransportMode>& supported_transport_modes() const noexcept override { return modes_; }
  const std::string& command() const noexcept { return command_; }
  const std::vector<std::string>& args() const noexcept { return args_; }
  // Variables set for the child on top of the inherited environment.
  const platform::TextMap& env() const noexcept { return env_; }
  // Runs the command once; nothing is cached between calls.
  Result<support::SecretKey> resolve(const ManagedSymmetricKeyReference& reference) const override;

  friend CommandManagedSymmetricKeyProvider command_provider_with_transport_modes(
      CommandManagedSymmetricKeyProvider provider, std::span<const KeyTransportMode> modes);
  friend CommandManagedSymmetricKeyProvider command_provider_with_args(CommandManagedSymmetricKeyProvider provider,
                                                                       std::vector<std::string> args);

 private:
  std::string name_;
  std::vector<KeyTransportMode> modes_;
  std::string command_;
  std::vector<std::string> args_;
  platform::TextMap env_;
};

// The provider with its modes replaced by the given ones, consecutive repeats removed.
CommandManagedSymmetricKeyProvider command_provider_with_transport_modes(CommandManagedSymmetricKeyProvider provider,
                                                                         std::span<const KeyTransportMode> modes);
// The provider with its argument list replaced, unchanged.
CommandManagedSymmetricKeyProvider command_provider_with_args(CommandManagedSymmetricKeyProvider provider,
                                                              std::vector<std::string> args);

// What the command receives on its standard input.
struct CommandManagedSymmetricKeyProviderRequest {
  std::string provider_name;
  std::string key_reference;
  std::optional<std::string> requested_provider_name;
};

// What the command answers on its standard output.
struct CommandManagedSymmetricKeyProviderResponse {
  support::SecretString key_b64;  // the key itself in base64
};

// The command's whole standard output read as its reply, and the 32-byte key
// decoded from it. Decode errors quote no text from the output (a bare string
// there is likely the key itself): JSON errors leave values out, and a base64
// error names at most one byte of the key text, by its value and offset.
[[nodiscard]] Result<support::SecretKey> decode_command_provider_reply(std::string_view output);

}  // namespace mervok::local

namespace mervok::platform {

template <>
struct RecordTraits<local::CommandManagedSymmetricKeyProviderRequest> {
  static constexpr std::string_view name = "CommandManagedSymmetricKeyProviderRequest";
  static constexpr MemberInfo members[] = {
      required<&local::CommandManagedSymmetricKeyProviderRequest::provider_name>("provider_name"),
      required<&local::CommandManagedSymmetricKeyProviderRequest::key_reference>("key_reference"),
      optional<&local::CommandManagedSymmetricKeyProviderRequest::requested_provider_name>("requested_provider_name"),
  };
};

template <>
struct RecordTraits<local::CommandManagedSymmetricKeyProviderResponse> {
  static constexpr std::string_view name = "CommandManagedSymmetricKeyProviderResponse";
  static constexpr MemberInfo members[] = {
      required<&local::CommandManagedSymmetricKeyProviderResponse::key_b64>("key_b64"),
  };
};

}  // namespace mervok::platform
