/*
 * Checks how accelerator text is parsed into a canonical form, and how the shortcut plugin passes
 * presses and releases to its handler. The plugin test builds an app without running it and drives
 * the plugin directly, taking one shortcut from unregistered through refused to registered.
 */
#include "orbel/shell/shortcut.hpp"

#include "orbel/shell/app.hpp"
#include "support/test_support.hpp"

namespace orbel::shell {
namespace {

TEST(AcceleratorTest, ParsesModifiersAndKeys) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // Names match in any case and blanks around the plus are ignored. Modifiers print in a fixed
  // order: "Super+Option+k" becomes "Alt+Super+K", with Option read as Alt.
  const Case good[] = {
      {"CommandOrControl+Shift+Space", "Control+Shift+Space"},
      {"cmdorctrl+shift+space", "Control+Shift+Space"},
      {"Alt+F4", "Alt+F4"},
      {"Super+Option+k", "Alt+Super+K"},
      {"Ctrl + 7", "Control+7"},
      {"F24", "F24"},
  };
  for (const auto& c : good) {
    auto acc = parse_accelerator(c.text);
    ASSERT_TRUE(acc) << c.text << ": " << acc.error().message;
    EXPECT_EQ(acc->to_string(), c.canonical);
  }
  // A valid text has known modifiers first and exactly one key last, so a lone "Shift" and
  // "Space+Shift" both fail. Function keys are bounded too: F24 parses, F0 and F25 do not.
  for (const char* bad :
       {"", "Shift", "Ctrl+", "Ctrl++A", "Space+Shift", "F25", "F0", "Hyper+A", "Ctrl+AB"}) {
    auto acc = parse_accelerator(bad);
    EXPECT_FALSE(acc) << bad;
    if (!acc) {
      EXPECT_EQ(acc.error().kind, ShellError::Kind::Shortcut);
    }
  }
  EXPECT_EQ(*parse_accelerator("CommandOrControl+Shift+Space"),
            *parse_accelerator("Shift+Ctrl+space"));
}

TEST(GlobalShortcutTest, OnlyRegisteredShortcutsReachTheHandler) {
  std::vector<std::string> seen;
  Builder builder;
  builder.plugin(
      std::make_unique<GlobalShortcutPlugin>([&](App&, const Accelerator& a, ShortcutState s) {
        seen.push_back(a.to_string() + (s == ShortcutState::Pressed ? " down" : " up"));
      }));
  Context c;
  c.identifier = "com.example.shelltest";
  auto app = builder.build(std::move(c));
  ASSERT_TRUE(app);
  auto* shortcuts = (*app)->plugin<GlobalShortcutPlugin>();
  ASSERT_NE(shortcuts, nullptr);
  const auto quick = *parse_accelerator("CommandOrControl+Shift+Space");
  EXPECT_FALSE(shortcuts->press(quick)) << "not registered yet";
  // A refused registration must leave nothing behind, or the later attempt would count as a
  // duplicate.
  shortcuts->refuse_registrations(true);
  auto refused = shortcuts->register_shortcut(quick);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ShellError::Kind::Shortcut);
  EXPECT_FALSE(shortcuts->is_registered(quick));
  shortcuts->refuse_registrations(false);
  ASSERT_TRUE(shortcuts->register_shortcut(quick));
  EXPECT_FALSE(shortcuts->register_shortcut(quick)) << "registered twice";
  EXPECT_TRUE(shortcuts->press(quick));
  EXPECT_TRUE(shortcuts->release(quick));
  EXPECT_FALSE(shortcuts->press(*parse_accelerator("Alt+A")));
  // Just two entries: the presses made before registration and for Alt+A never reached the
  // handler.
  EXPECT_EQ(seen, (std::vector<std::string>{"Control+Shift+Space down", "Control+Shift+Space up"}));
}

}  // namespace
}  // namespace orbel::shell
