#pragma once
// The JSON records of the user's own model provider: the settings kept in "byok-settings.json"
// (never the API key), the command input that carries the key once, and the settings view that
// the commands answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/json/json_error.hpp"

namespace orbel::desktop::agent {

struct StoredByokSettings {
  std::uint32_t schema_version = 0;
  std::string base_url;
  std::string endpoint_host;
  std::string model;
  std::string credential_id;
  core::Timestamp validated_at;
  core::Timestamp automatic_fallback_acknowledged_at;
  std::vector<std::string> retired_credential_ids;

  friend bool operator==(const StoredByokSettings&, const StoredByokSettings&) = default;
};

// Reads the file form: one JSON object with exactly the eight members (the last optional), no
// member twice, no null. The record's own checks are not applied here.
core::JsonResult<StoredByokSettings> decode_stored_byok_settings(std::string_view text);
// The compact file form, members in their fixed order, `retiredCredentialIds` left out when
// empty, time stamps in UTC with the shortest exact fraction.
std::string encode_stored_byok_settings(const StoredByokSettings& settings);

// The argument `input` of validate_and_save_byok_settings. Its API key is wiped when the record
// is destroyed.
struct ByokSettingsInput {
  std::string base_url;
  std::string model;
  std::string api_key;
  bool acknowledge_automatic_fallback = false;

  ByokSettingsInput() = default;
  ByokSettingsInput(const ByokSettingsInput&) = default;
  ByokSettingsInput(ByokSettingsInput&&) noexcept = default;
  ByokSettingsInput& operator=(const ByokSettingsInput&) = default;
  ByokSettingsInput& operator=(ByokSettingsInput&&) noexcept = default;
  ~ByokSettingsInput();
};

enum class ByokStatus : std::uint8_t { NotConfigured, Ready, CredentialUnavailable };
// "notConfigured", "ready", "credentialUnavailable".
std::string_view byok_status_name(ByokStatus status) noexcept;

struct ByokSettingsView {
  ByokStatus status = ByokStatus::NotConfigured;
  // All four present together, copied from the settings, or none.
  std::optional<std::string> base_url;
  std::optional<std::string> endpoint_host;
  std::optional<std::string> model;
  std::optional<core::Timestamp> validated_at;
};
std::string encode_byok_settings_view(const ByokSettingsView& view);

// Overwrites the string's whole buffer with zeros and empties it.
void wipe_string(std::string& text) noexcept;

}  // namespace orbel::desktop::agent

namespace orbel::core {
template <class T>
struct JsonCodec;
class JsonIn;
// Reads only (the record is never written back). Refusals name the member and the expected
// type, never the value found: an API key typed into the wrong field must not be echoed.
template <>
struct JsonCodec<desktop::agent::ByokSettingsInput> {
  static JsonStatus read(JsonIn& in, desktop::agent::ByokSettingsInput& out);
  static void write(std::string& out, const desktop::agent::ByokSettingsInput& value);
  static JsonValue to_value(const desktop::agent::ByokSettingsInput& value);
};
}  // namespace orbel::core
