#include "window_chrome/appearance_internal.hpp"

#include <gtest/gtest.h>

namespace orbel::desktop::window_chrome {
namespace {

using core::read_json;
using core::to_json_string;

TEST(Appearance, PreferenceForms) {
  EXPECT_EQ(to_json_string(AppearancePreference::System), "\"system\"");
  EXPECT_EQ(read_json<AppearancePreference>("\"dark\""), AppearancePreference::Dark);
  EXPECT_EQ(read_json<AppearancePreference>(R"({"dark":null})"), AppearancePreference::Dark);
  auto capital = read_json<AppearancePreference>("\"Dark\"");
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().message(),
            "unknown variant `Dark`, expected one of `light`, `dark`, `system`");
  EXPECT_FALSE(read_json<AppearancePreference>("1"));
}

TEST(Appearance, SessionRecordRoundTrips) {
  AppearanceSessionRecord record{AppearancePreference::Light, true, 18446744073709551615u};
  const std::string json =
      R"({"preference":"light","persisted":true,"revision":18446744073709551615})";
  EXPECT_EQ(to_json_string(record), json);
  auto read = read_json<AppearanceSessionRecord>(json);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, record);
  EXPECT_EQ(to_json_string(*read), json);
  auto missing = read_json<AppearanceSessionRecord>(R"({"preference":"light","persisted":true})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `revision`");
}

}  // namespace
}  // namespace orbel::desktop::window_chrome
