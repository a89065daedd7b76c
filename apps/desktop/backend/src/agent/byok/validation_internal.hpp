#pragma once
// Validating and saving the user's own provider: input checks, two compatibility probes (a
// streamed JSON-output answer and one required function tool call), then the key into the
// credential store and the settings into the file. Also the mapping of every provider-settings
// failure to the command error the front end shows.

#include <optional>
#include <string>
#include <variant>

#include "account/errors.hpp"
#include "agent/byok/provider_call_internal.hpp"
#include "agent/byok/settings_file_internal.hpp"
#include "agent/byok/settings_record_internal.hpp"
#include "command/command_error.hpp"

namespace orbel::desktop::agent {

struct ByokValidationFailure {
  enum class Stage : std::uint8_t { Settings, JsonProbe, ToolProbe };
  Stage stage = Stage::Settings;
  ByokCallError error;

  static ByokValidationFailure settings(account::AccountErrorKind kind) {
    return {Stage::Settings, ByokCallError::of(kind)};
  }
};

// The input is consumed: its API key is wiped on every path.
std::expected<ByokSettingsView, ByokValidationFailure> validate_byok_provider(
    ByokProviderRuntime& runtime, const std::string& settings_dir, ByokSettingsInput input);

std::expected<void, ByokValidationFailure> run_byok_compatibility_probes(const ByokRoute& route);
account::AccountResult<void> check_compatibility_tool_call(
    const std::optional<std::string>& finish_reason, const core::JsonValue& tool_calls);

// The probe requests, in the model request form the body builder maps.
core::JsonValue byok_json_probe_request();
core::JsonValue byok_tool_probe_request();

commands::CommandError byok_validation_error(const ByokValidationFailure& failure);
commands::CommandError byok_error_code(account::AccountErrorKind kind);

}  // namespace orbel::desktop::agent
