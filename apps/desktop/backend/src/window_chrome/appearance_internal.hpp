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

namespace orbel::desktop::window_chrome {

enum class AppearancePreference : std::uint8_t { Light, Dark, System };
std::string_view appearance_preference_name(AppearancePreference preference);

struct AppearanceSessionRecord {
  AppearancePreference preference = AppearancePreference::System;
  bool persisted = false;
  std::uint64_t revision = 0;
  friend bool operator==(const AppearanceSessionRecord&, const AppearanceSessionRecord&) = default;
};

}  // namespace orbel::desktop::window_chrome

namespace orbel::core {

template <>
struct JsonCodec<desktop::window_chrome::AppearancePreference> {
  static JsonStatus read(JsonIn& in, desktop::window_chrome::AppearancePreference& out);
  static void write(std::string& out, const desktop::window_chrome::AppearancePreference& value);
  static JsonValue to_value(const desktop::window_chrome::AppearancePreference& value);
};
template <>
struct JsonCodec<desktop::window_chrome::AppearanceSessionRecord> {
  static JsonStatus read(JsonIn& in, desktop::window_chrome::AppearanceSessionRecord& out);
  static void write(std::string& out, const desktop::window_chrome::AppearanceSessionRecord& value);
  static JsonValue to_value(const desktop::window_chrome::AppearanceSessionRecord& value);
};

}  // namespace orbel::core
