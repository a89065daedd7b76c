// Record declarations of the appearance preference and its session record.

#include "window_chrome/appearance_internal.hpp"

#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

using desktop::window_chrome::AppearancePreference;
using desktop::window_chrome::AppearanceSessionRecord;

namespace {

// The table pairs names with enumerators by position alone: "light" stands for Light, "dark" for
// Dark, "system" for System. Reordering either list, or adding an enumerator without its name at
// the same place, changes what the JSON means.
const JsonEnum<AppearancePreference>& preference_enum() {
  static const JsonEnum<AppearancePreference> names({"light", "dark", "system"});
  return names;
}

const JsonRecord<AppearanceSessionRecord>& session_record() {
  using namespace json;
  using R = AppearanceSessionRecord;
  // Built once, on the first call, and shared by reading, writing and conversion, so the three
  // forms cannot disagree on a member name. The initialisation of a function-local static is
  // thread-safe, so no lock is needed here.
  static const JsonRecord<R> record{
      "AppearanceSessionRecord", required("preference", &R::preference),
      required("persisted", &R::persisted), required("revision", &R::revision)};
  return record;
}

}  // namespace

JsonStatus JsonCodec<AppearancePreference>::read(JsonIn& in, AppearancePreference& out) {
  return preference_enum().read(in, out);
}
void JsonCodec<AppearancePreference>::write(std::string& out, const AppearancePreference& value) {
  preference_enum().write(out, value);
}
JsonValue JsonCodec<AppearancePreference>::to_value(const AppearancePreference& value) {
  return preference_enum().to_value(value);
}

JsonStatus JsonCodec<AppearanceSessionRecord>::read(JsonIn& in, AppearanceSessionRecord& out) {
  return session_record().read(in, out);
}
void JsonCodec<AppearanceSessionRecord>::write(std::string& out,
                                               const AppearanceSessionRecord& value) {
  session_record().write(out, value);
}
JsonValue JsonCodec<AppearanceSessionRecord>::to_value(const AppearanceSessionRecord& value) {
  return session_record().to_value(value);
}

}  // namespace orbel::core

namespace orbel::desktop::window_chrome {

// The name comes from the table the JSON codec uses, so Dark gives "dark" here as it does in a
// serialized record.
std::string_view appearance_preference_name(AppearancePreference preference) {
  return core::preference_enum().name_of(preference);
}

}  // namespace orbel::desktop::window_chrome
