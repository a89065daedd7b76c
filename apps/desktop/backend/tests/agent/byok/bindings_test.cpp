// The provider-settings commands as the shell reaches them.

#include <gtest/gtest.h>

#include "orbel/core/json/json_reader.hpp"
#include "shared/commands_test_support.hpp"

namespace orbel::desktop::agent {
namespace {

shell::InvokeAnswer invoke(shell::App& app, std::string key, std::string args) {
  shell::InvokeRequest r;
  r.key = std::move(key);
  r.window_label = "main";
  r.webview_label = "main";
  auto value = core::parse_json(args);
  r.payload = shell::JsonArgs{std::move(args), value ? std::move(*value) : core::JsonValue()};
  auto answer = app.invoke(std::move(r));
  if (answer.wait_for(desktop::testing::kWait) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return answer.get();
}

TEST(ByokBindingsTest, AnInputThatDoesNotDecodeIsRefusedWithoutItsValues) {
  desktop::testing::RunningTestApp running;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"input":{"baseUrl":"https://a/","model":"m","apiKey":"k","acknowledgeAutomaticFallback":"sk-SECRET-1"}})",
       "invalid type for `acknowledgeAutomaticFallback`: a string, expected a boolean"},
      {R"({"input":"sk-SECRET-1"})", "invalid type: a string, expected struct ByokSettingsInput"},
      {R"({"input":{"baseUrl":"https://a/","model":"m","acknowledgeAutomaticFallback":true,"sk-SECRET-1":1}})",
       ""},
  };
  for (const auto& [args, message] : cases) {
    auto answer = invoke(running.app(), "validate_and_save_byok_settings", args);
    ASSERT_FALSE(answer.ok()) << args;
    if (!message.empty()) {
      // The detail after the command layer's own prefix, which names the argument.
      EXPECT_NE(answer.json.find("`input`"), std::string::npos) << answer.json;
      EXPECT_TRUE(answer.json.ends_with(": " + message + "\"")) << answer.json;
    }
    // An unknown member is named by its key: a key is never a value the user typed in a field.
    if (args.find(R"("sk-SECRET-1":1)") == std::string::npos) {
      EXPECT_EQ(answer.json.find("SECRET"), std::string::npos) << answer.json;
    }
  }
}

}  // namespace
}  // namespace orbel::desktop::agent
