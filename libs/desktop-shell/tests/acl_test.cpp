#include "orbel/shell/acl.hpp"

#include "support/test_support.hpp"

namespace orbel::shell {
namespace {

TEST(LabelPatternTest, StarsMatchAnyRunAndTheRestMatchesExactly) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"main", "mai", false},
      {"document-export-*", "document-export-0192", true},
      {"document-export-*", "document-export-", true},
      {"document-export-*", "document-export", false},
      {"document-export-*", "Document-export-1", false},
      {"*-capture", "quick-capture", true},
      {"*-capture", "quick-capture-2", false},
      {"a*b*c", "abc", true},
      {"a*b*c", "a-x-b-y-c", true},
      {"a*b*c", "acb", false},
      {"a*a", "a", false},
      {"*", "", true},
  };
  for (const auto& c : cases) {
    auto p = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.label), c.match) << c.pattern << " vs " << c.label;
  }
  EXPECT_FALSE(LabelPattern::compile(""));
}

TEST(CommandAccessListTest, DecidesByKeyWindowOriginAndDenials) {
  CommandAccessList acl;
  acl.allow("record_renderer_diagnostic", local_window_grant("main"));
  acl.allow("record_renderer_diagnostic", local_window_grant("document-export-*"));
  acl.allow("record_renderer_diagnostic", local_window_grant("quick-capture"));
  acl.allow("get_document_export_snapshot", local_window_grant("document-export-*"));
  Grant by_webview;
  by_webview.webviews.push_back(*LabelPattern::compile("inner"));
  acl.allow("webview_only", std::move(by_webview));
  Grant remote;
  remote.context = Origin::Kind::Remote;
  remote.remote_urls.push_back(*LabelPattern::compile("https://trusted.example/*"));
  remote.windows.push_back(*LabelPattern::compile("main"));
  acl.allow("remote_ok", std::move(remote));
  acl.allow("denied", local_window_grant("main"));
  acl.deny("denied", local_window_grant("main"));

  EXPECT_EQ(acl.key_count(), 5u);
  EXPECT_EQ(acl.grant_count(), 7u);
  struct Case {
    const char* key;
    const char* window;
    const char* webview;
    Origin origin;
    bool allowed;
  };
  const Case cases[] = {
      {"record_renderer_diagnostic", "quick-capture", "quick-capture", Origin::local(), true},
      {"record_renderer_diagnostic", "document-export-7", "document-export-7", Origin::local(),
       true},
      {"record_renderer_diagnostic", "main", "main", Origin::remote("https://x.example/"), false},
      {"get_document_export_snapshot", "main", "main", Origin::local(), false},
      {"get_document_export_snapshot", "document-export-", "document-export-", Origin::local(),
       true},
      {"webview_only", "main", "inner", Origin::local(), true},
      {"webview_only", "inner2", "main", Origin::local(), false},
      {"remote_ok", "main", "main", Origin::remote("https://trusted.example/page"), true},
      {"remote_ok", "main", "main", Origin::remote("https://other.example/"), false},
      {"remote_ok", "main", "main", Origin::local(), false},
      {"denied", "main", "main", Origin::local(), false},
      {"not_a_command", "main", "main", Origin::local(), false},
  };
  for (const auto& c : cases) {
    auto r = acl.check(c.key, c.window, c.webview, c.origin);
    EXPECT_EQ(r.has_value(), c.allowed) << c.key << " from " << c.window;
    if (!r) {
      EXPECT_EQ(r.error().message, std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
  auto grants = acl.check("record_renderer_diagnostic", "main", "main", Origin::local());
  ASSERT_TRUE(grants);
  EXPECT_EQ(grants->size(), 1u);
}

TEST(CommandAccessListTest, WithoutTheAppCommandFlagLocalAppCommandsPass) {
  CommandAccessList acl;
  acl.set_check_app_commands(false);
  EXPECT_TRUE(acl.check("anything", "any", "any", Origin::local()));
  EXPECT_FALSE(acl.check("anything", "any", "any", Origin::remote("https://x/")));
  EXPECT_FALSE(acl.check("plugin:event|listen", "any", "any", Origin::local()));
}

}  // namespace
}  // namespace orbel::shell
