/*
 * Converts the provider settings between JSON text and structs, and reads the command input that
 * carries the API key. The file form is decoded through a declarative member table but encoded by
 * hand, so the two must keep the same member names and the same idea of which member may be
 * absent. The input codec in the core namespace parses into a JSON tree first, checks it, then
 * copies the fields out. Both that tree's strings and the input's own key are cleared through the
 * one wipe_string, so key bytes don't linger in those buffers.
 */
#include "agent/byok/settings_record_internal.hpp"

#include <span>

#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent {

namespace {

const core::JsonRecord<StoredByokSettings>& stored_settings_record() {
  using namespace core::json;
  // Built on the first call and shared afterwards; the language makes the initialisation of a
  // local static thread-safe. Only `retiredCredentialIds` has a default, because the encoder omits
  // it when empty. Unknown members are refused, so a member added to the encoder alone would make
  // the file unreadable here.
  static const core::JsonRecord<StoredByokSettings> record{
      "StoredByokSettings",
      required("schemaVersion", &StoredByokSettings::schema_version),
      required("baseUrl", &StoredByokSettings::base_url),
      required("endpointHost", &StoredByokSettings::endpoint_host),
      required("model", &StoredByokSettings::model),
      required("credentialId", &StoredByokSettings::credential_id),
      required("validatedAt", &StoredByokSettings::validated_at),
      required("automaticFallbackAcknowledgedAt",
               &StoredByokSettings::automatic_fallback_acknowledged_at),
      defaulted("retiredCredentialIds", &StoredByokSettings::retired_credential_ids),
      deny_unknown_fields};
  return record;
}

struct StoredSettingsCodec {
  static core::JsonStatus read(core::JsonIn& in, StoredByokSettings& out) {
    return stored_settings_record().read(in, out);
  }
};

}  // namespace

core::JsonResult<StoredByokSettings> decode_stored_byok_settings(std::string_view text) {
  // The record reader also takes the positional array form; the file is an object only.
  auto first = text.find_first_not_of(" \t\r\n");
  // Blank text gives npos, which has to be tested before it is used as an index. For " [1]" the
  // first character found is '[' at index 1, so the array form is refused.
  if (first == std::string_view::npos || text[first] != '{') {
    return std::unexpected(core::JsonError::custom("expected struct StoredByokSettings"));
  }
  StoredByokSettings out;
  // The reader hands the target back as an untyped pointer, so the cast in the lambda must match
  // the type of `out`. A failure returns from here, and a half-filled record never reaches the
  // caller.
  ORBEL_TRY(core::read_json_text(
      text, {},
      [](core::JsonIn& in, void* target) {
        return StoredSettingsCodec::read(in, *static_cast<StoredByokSettings*>(target));
      },
      &out));
  return out;
}

// Every member literal after the first starts with its own comma, so the optional last member can
// be skipped without leaving a stray one. Retired ids a and b end the text with
// `,"retiredCredentialIds":["a","b"]}`. Nothing is validated here.
std::string encode_stored_byok_settings(const StoredByokSettings& s) {
  std::string out = R"({"schemaVersion":)";
  core::write_json_u64(out, s.schema_version);
  out += R"(,"baseUrl":)";
  core::write_json_string(out, s.base_url);
  out += R"(,"endpointHost":)";
  core::write_json_string(out, s.endpoint_host);
  out += R"(,"model":)";
  core::write_json_string(out, s.model);
  out += R"(,"credentialId":)";
  core::write_json_string(out, s.credential_id);
  out += R"(,"validatedAt":)";
  core::write_json_string(out, core::format_rfc3339_auto(s.validated_at));
  out += R"(,"automaticFallbackAcknowledgedAt":)";
  core::write_json_string(out, core::format_rfc3339_auto(s.automatic_fallback_acknowledged_at));
  if (!s.retired_credential_ids.empty()) {
    out += R"(,"retiredCredentialIds":[)";
    for (std::size_t i = 0; i < s.retired_credential_ids.size(); ++i) {
      if (i > 0) out += ',';
      core::write_json_string(out, s.retired_credential_ids[i]);
    }
    out += ']';
  }
  out += '}';
  return out;
}

void wipe_string(std::string& text) noexcept {
  // Growing to the capacity brings bytes left by an earlier, longer value into reach, and it
  // doesn't reallocate, so the same buffer is wiped. With 10 characters in a capacity of 32, all
  // 32 bytes are overwritten.
  text.resize(text.capacity());
  core::secure_wipe(std::span<char>(text.data(), text.size()));
  text.clear();
}

// Runs for copies and moved-from inputs too. The latter matters for short keys, which a string may
// keep inside the object, where a move can leave the bytes behind.
ByokSettingsInput::~ByokSettingsInput() { wipe_string(api_key); }

std::string_view byok_status_name(ByokStatus status) noexcept {
  switch (status) {
    case ByokStatus::NotConfigured:
      return "notConfigured";
    case ByokStatus::Ready:
      return "ready";
    case ByokStatus::CredentialUnavailable:
      // Leaves the switch for the shared return below, so a value outside the enum also reads as
      // unavailable.
      break;
  }
  return "credentialUnavailable";
}

// Absent members are left out, not written as null: a view with only its default status gives
// `{"status":"notConfigured"}`.
std::string encode_byok_settings_view(const ByokSettingsView& view) {
  std::string out = R"({"status":)";
  core::write_json_string(out, byok_status_name(view.status));
  if (view.base_url) {
    out += R"(,"baseUrl":)";
    core::write_json_string(out, *view.base_url);
  }
  if (view.endpoint_host) {
    out += R"(,"endpointHost":)";
    core::write_json_string(out, *view.endpoint_host);
  }
  if (view.model) {
    out += R"(,"model":)";
    core::write_json_string(out, *view.model);
  }
  if (view.validated_at) {
    out += R"(,"validatedAt":)";
    core::write_json_string(out, core::format_rfc3339_auto(*view.validated_at));
  }
  out += '}';
  return out;
}

}  // namespace orbel::desktop::agent

namespace orbel::core {

namespace {

std::string_view kind_word(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return "a boolean";
    case JsonValue::Kind::Number:
      return "a number";
    case JsonValue::Kind::String:
      return "a string";
    case JsonValue::Kind::Array:
      return "a sequence";
    case JsonValue::Kind::Object:
      break;
  }
  return "a map";
}

// Recurses through arrays and objects down to the string values. The casts drop the const that the
// accessors add, which is valid only while the tree itself isn't a const object, as with the local
// in `read`.
void wipe_value(JsonValue& value) {
  if (auto* text = const_cast<std::string*>(value.if_string())) {
    desktop::agent::wipe_string(*text);
  } else if (value.is_array()) {
    for (auto& element : value.as_array()) wipe_value(element);
  } else if (value.is_object()) {
    for (const auto& member : value.as_object()) wipe_value(const_cast<JsonValue&>(member.value));
  }
}

}  // namespace

JsonStatus JsonCodec<desktop::agent::ByokSettingsInput>::read(
    JsonIn& in, desktop::agent::ByokSettingsInput& out) {
  JsonValue value;
  ORBEL_TRY(in.read_value(value));
  // Declared after `value`, so it is destroyed first, while the tree still exists. It covers each
  // return below, refusals included.
  struct Wipe {
    JsonValue& value;
    ~Wipe() { wipe_value(value); }
  } wipe{value};
  const auto* object = value.if_object();
  if (object == nullptr) {
    return std::unexpected(in.custom("invalid type: " + std::string(kind_word(value)) +
                                     ", expected struct ByokSettingsInput"));
  }
  static constexpr std::string_view kKeys[] = {"baseUrl", "model", "apiKey",
                                               "acknowledgeAutomaticFallback"};
  // Unknown names are refused before missing ones are looked for, so a misspelt `modle` is
  // reported as unknown, not as a missing `model`.
  for (const auto& member : *object) {
    bool known = false;
    for (auto key : kKeys) known = known || member.key == key;
    if (!known) {
      return std::unexpected(in.custom(
          "unknown field `" + member.key +
          "`, expected one of `baseUrl`, `model`, `apiKey`, `acknowledgeAutomaticFallback`"));
    }
  }
  auto text = [&](std::string_view key, std::string& target) -> JsonStatus {
    const auto* found = object->find(key);
    if (found == nullptr) {
      return std::unexpected(in.custom("missing field `" + std::string(key) + "`"));
    }
    // A null counts as the wrong kind, not as missing. An empty string passes; the limits on
    // content are applied in validate_byok_provider.
    if (!found->is_string()) {
      return std::unexpected(in.custom("invalid type for `" + std::string(key) + "`: " +
                                       std::string(kind_word(*found)) + ", expected a string"));
    }
    target = found->as_string();
    return {};
  };
  ORBEL_TRY(text("baseUrl", out.base_url));
  ORBEL_TRY(text("model", out.model));
  ORBEL_TRY(text("apiKey", out.api_key));
  const auto* ack = object->find("acknowledgeAutomaticFallback");
  if (ack == nullptr) {
    return std::unexpected(in.custom("missing field `acknowledgeAutomaticFallback`"));
  }
  // Nothing is coerced: 1 or "true" is refused. A plain false is accepted here and turned down
  // later by the validation.
  if (!ack->is_bool()) {
    return std::unexpected(in.custom("invalid type for `acknowledgeAutomaticFallback`: " +
                                     std::string(kind_word(*ack)) + ", expected a boolean"));
  }
  out.acknowledge_automatic_fallback = ack->as_bool();
  return {};
}

void JsonCodec<desktop::agent::ByokSettingsInput>::write(std::string& out,
                                                         const desktop::agent::ByokSettingsInput&) {
  // Never written: the record carries the API key.
  out += "null";
}

JsonValue JsonCodec<desktop::agent::ByokSettingsInput>::to_value(
    const desktop::agent::ByokSettingsInput&) {
  // The null pointer becomes a JSON null, so the tree form withholds the key just as the text form
  // does.
  return nullptr;
}

}  // namespace orbel::core
