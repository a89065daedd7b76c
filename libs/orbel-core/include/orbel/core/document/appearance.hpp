#pragma once
// The appearance preference of the window chrome and its session record, in their JSON forms.
//
//   AppearancePreference     "light", "dark" or "system"; also read from {"dark":null};
//                            another name ("Dark") is an unknown variant
//   AppearanceSessionRecord  {"preference":"dark","persisted":true,"revision":3}, all three
//                            always written and required; other members skipped

#include <cstdint>
#include <string>
#include <string_view>

#include "orbel/core/json/json_codec.hpp"

namespace orbel::core {

enum class AppearancePreference : std::uint8_t { Light, Dark, System };
std::string_view appearance_preference_name(AppearancePreference preference);

struct AppearanceSessionRecord {
  AppearancePreference preference = AppearancePreference::System;
  bool persisted = false;
  std::uint64_t revision = 0;
  friend bool operator==(const AppearanceSessionRecord&, const AppearanceSessionRecord&) = default;
};

template <>
struct JsonCodec<AppearancePreference> {
  static JsonStatus read(JsonIn& in, AppearancePreference& out);
  static void write(std::string& out, const AppearancePreference& value);
  static JsonValue to_value(const AppearancePreference& value);
};
template <>
struct JsonCodec<AppearanceSessionRecord> {
  static JsonStatus read(JsonIn& in, AppearanceSessionRecord& out);
  static void write(std::string& out, const AppearanceSessionRecord& value);
  static JsonValue to_value(const AppearanceSessionRecord& value);
};

}  // namespace orbel::core
