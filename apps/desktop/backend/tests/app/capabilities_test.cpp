/*
 * Checks which window may call which command, first on the access list alone, then in the
 * permission manifests, and last through a running shell. The counts and names are pinned, so
 * adding or moving a command means changing the numbers here too. The list decides by command key,
 * window label and origin. The fixture at the end runs the real application with a recording
 * dispatcher, to show that a refused call stops before it.
 */
#include "app/capabilities.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/generated_context.hpp"
#include "orbel/shell/app.hpp"

namespace orbel::desktop {
namespace {

using shell::Origin;

// Copies the views into owned strings and drops repeats, so comparisons ignore order. The manifest
// test uses the lost repeats to detect duplicates.
std::set<std::string> as_set(std::span<const std::string_view> items) {
  return {items.begin(), items.end()};
}

// Passes the same label as window and as webview, which fits windows that hold a single webview of
// the same name.
bool allowed(const shell::CommandAccessList& list, std::string_view key, std::string_view label,
             const Origin& origin = Origin::local()) {
  return list.check(key, label, label, origin).has_value();
}

TEST(CommandAccess, TheListHolds147KeysAnd161GrantsOfOnePatternEach) {
  const shell::CommandAccessList list = build_command_access_list();
  // 147 keys are the 144 that main may call plus three that it may not. The 161 grants are 144 for
  // main, 13 for quick-capture and 4 for the export windows, so a key shared by two windows counts
  // twice.
  EXPECT_EQ(list.key_count(), 147u);
  EXPECT_EQ(list.grant_count(), 161u);

  std::map<std::string, int> by_pattern;
  for (const auto& [key, grants] : list.allowed()) {
    std::vector<std::string> patterns;
    for (const shell::Grant& g : grants) {
      EXPECT_EQ(g.context, Origin::Kind::Local) << key;
      // Asserted because windows[0] is read just below.
      ASSERT_EQ(g.windows.size(), 1u) << key;
      EXPECT_TRUE(g.webviews.empty()) << key;
      EXPECT_FALSE(g.scope) << key;
      patterns.push_back(g.windows[0].text());
      ++by_pattern[g.windows[0].text()];
    }
    // Grants of a key stand in the order main, document-export-*, quick-capture.
    std::vector<std::string> ordered;
    // Picks the known patterns that occur, in the fixed order. If the key held quick-capture
    // before main, this would give main first and the comparison would fail; a repeated or unknown
    // pattern fails it as well.
    for (const char* p : {"main", "document-export-*", "quick-capture"}) {
      if (std::find(patterns.begin(), patterns.end(), p) != patterns.end()) ordered.push_back(p);
    }
    EXPECT_EQ(patterns, ordered) << key;
  }
  EXPECT_EQ(by_pattern, (std::map<std::string, int>{
                            {"main", 144}, {"quick-capture", 13}, {"document-export-*", 4}}));
}

TEST(CommandAccess, EachWindowMayCallExactlyItsPermissionAndItsShellCommands) {
  const shell::CommandAccessList list = build_command_access_list();
  struct Case {
    std::string label;
    std::set<std::string> expected;
  };
  std::set<std::string> main = as_set(main_window_commands());
  for (auto k : main_window_shell_commands()) main.emplace(k);
  std::set<std::string> quick = as_set(quick_capture_window_commands());
  for (auto k : quick_capture_window_shell_commands()) quick.emplace(k);
  // The last label ends right after the hyphen, so it checks that the star in document-export-*
  // also matches nothing.
  const Case cases[] = {
      {"main", main},
      {"quick-capture", quick},
      {"document-export-0193b7c2-7d1e-7a4f-9c1b-5e2f8d3a6b10",
       as_set(document_export_window_commands())},
      {"document-export-", as_set(document_export_window_commands())},
  };
  // Tries each listed key with the label and gathers those that pass, so a missing grant and a
  // surplus one both show up as a difference.
  for (const Case& c : cases) {
    std::set<std::string> granted;
    for (const auto& [key, grants] : list.allowed()) {
      if (allowed(list, key, c.label)) granted.insert(key);
    }
    EXPECT_EQ(granted, c.expected) << c.label;
  }
}

TEST(CommandAccess, CallsAreDecidedByExactLabelsAndKeys) {
  const shell::CommandAccessList list = build_command_access_list();
  struct Case {
    std::string label;
    std::string key;
    bool allowed;
  };
  // Labels are matched with case and from the first character: "Main", "main2" and
  // "x-document-export-1" get nothing. The export pattern needs its hyphen, so "document-export"
  // fails while "document-export-a-b-" passes. Being main is no master key either, as the export
  // and renderer commands are refused there.
  const Case cases[] = {
      {"quick-capture", "performance_sampler_record", false},
      {"quick-capture", "open_quick_capture", false},
      {"quick-capture", "set_appearance_session_snapshot", false},
      {"quick-capture", "plugin:updater|check", false},
      {"main", "performance_sampler_record", true},
      {"main", "open_quick_capture", true},
      {"main", "set_appearance_session_snapshot", true},
      {"main", "plugin:updater|check", true},
      {"main", "quick_capture_renderer_ready", false},
      {"main", "get_document_export_snapshot", false},
      {"main", "complete_pdf_export", false},
      {"main", "drive_document_agent_loop_v1", true},
      {"quick-capture", "drive_document_agent_loop_v1", false},
      {"document-export-1", "drive_document_agent_loop_v1", false},
      {"document-export-1", "plugin:event|listen", false},
      {"document-export-1", "record_renderer_diagnostic", true},
      {"quick-capture", "notify_diagnostics_network_available", true},
      {"document-export-", "get_document_export_snapshot", true},
      {"document-export-a-b-", "get_document_export_snapshot", true},
      {"document-export", "get_document_export_snapshot", false},
      {"Document-export-1", "get_document_export_snapshot", false},
      {"x-document-export-1", "get_document_export_snapshot", false},
      {"main2", "bootstrap_workspace", false},
      {"Main", "bootstrap_workspace", false},
      {"quick-capture-2", "quick_capture_status", false},
      {"Quick-Capture", "quick_capture_status", false},
      {"", "record_renderer_diagnostic", false},
      // Keys that name no command are refused, never routed to a dispatcher.
      {"main", "no_such_command", false},
      {"main", "plugin:dialog|open", false},
      {"main", "plugin:app|version", false},
      {"main", "Bootstrap_workspace", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(allowed(list, c.key, c.label), c.allowed) << c.label << " calling " << c.key;
  }
  const auto refused =
      list.check("performance_sampler_record", "quick-capture", "quick-capture", Origin::local());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Command performance_sampler_record not allowed by ACL");
  // A key that does not exist gets the same wording as one that is merely not granted to the
  // window.
  const auto unknown = list.check("no_such_command", "main", "main", Origin::local());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Command no_such_command not allowed by ACL");
}

TEST(CommandAccess, APageOfAnotherOriginIsRefusedEverything) {
  const shell::CommandAccessList list = build_command_access_list();
  for (const auto& [key, grants] : list.allowed()) {
    // One label for each of the three patterns, so a key that some window may call locally is also
    // tried under that window's label. The refusal then rests on the origin.
    for (const char* label : {"main", "quick-capture", "document-export-1"}) {
      const auto answer = list.check(key, label, label, Origin::remote("https://example.com/"));
      ASSERT_FALSE(answer) << label << " " << key;
      EXPECT_EQ(answer.error().message, "Command " + key + " not allowed by ACL");
    }
  }
}

TEST(PermissionManifests, NameEveryPermissionOfTheProgramAndTheShell) {
  const PermissionManifests manifests = build_permission_manifests();
  std::vector<std::string> names;
  for (const auto& [name, m] : manifests) names.push_back(name);
  // Names are compared in the order in which the manifests are iterated, not as a set.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                       "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                       "dialog", "global-shortcut", "process", "updater"}));

  const PermissionManifest& app = manifests.at("__app-acl__");
  // The application's own manifest has neither a default set nor permission sets; its commands are
  // reached through the three permissions below.
  EXPECT_FALSE(app.default_set);
  EXPECT_TRUE(app.permission_sets.empty());
  std::vector<std::pair<std::string, std::size_t>> sizes;
  std::set<std::string> every_command;
  for (const auto& [id, p] : app.permissions) {
    EXPECT_EQ(p.identifier, id);
    EXPECT_TRUE(p.deny.empty()) << id;
    EXPECT_FALSE(p.description || p.version || p.platforms || p.scope_allow) << id;
    sizes.emplace_back(id, p.allow.size());
    every_command.insert(p.allow.begin(), p.allow.end());
  }
  // The three lists hold 4 + 131 + 9 = 144 entries, while the set filled above keeps 134, so ten
  // entries repeat a command that was already counted.
  EXPECT_EQ(sizes, (std::vector<std::pair<std::string, std::size_t>>{
                       {"allow-document-export-renderer", 4},
                       {"allow-main-commands", 131},
                       {"allow-quick-capture-commands", 9}}));
  // The three permissions together name the 134 application commands; the main window lacks
  // exactly the three renderer commands.
  EXPECT_EQ(every_command.size(), 134u);
  // Starts from the full set and erases what main may call, so what remains is what main lacks.
  std::set<std::string> missing_from_main = every_command;
  for (const std::string& c : app.permissions.at("allow-main-commands").allow) {
    missing_from_main.erase(c);
  }
  EXPECT_EQ(missing_from_main,
            (std::set<std::string>{"complete_pdf_export", "get_document_export_snapshot",
                                   "quick_capture_renderer_ready"}));
  // A set drops repeats, so equal sizes mean that the list names no command twice.
  EXPECT_EQ(as_set(main_window_commands()).size(), main_window_commands().size()) << "repeats";

  const PermissionManifest& core = manifests.at("core");
  // Asserted before the default set is dereferenced in the lines below.
  ASSERT_TRUE(core.default_set);
  EXPECT_EQ(core.default_set->identifier, "default");
  EXPECT_EQ(core.default_set->description, "");
  EXPECT_EQ(core.default_set->permissions.size(), 9u);
  EXPECT_TRUE(core.permissions.empty());

  // Every shell command that a window is granted has its allowing and denying permission in the
  // manifest of its group.
  for (std::string_view key : main_window_shell_commands()) {
    // Takes the key apart: "plugin:updater|check" gives the group updater and the command check,
    // to be found as allow-check and deny-check in the manifest "updater".
    const std::string_view rest = key.substr(std::string_view("plugin:").size());
    const std::string group(rest.substr(0, rest.find('|')));
    std::string command(rest.substr(rest.find('|') + 1));
    // Permission identifiers are written with hyphens where command names have underscores.
    for (char& c : command) c = c == '_' ? '-' : c;
    // process and updater have manifests of their own name, whereas other groups sit under
    // "core:", so event becomes "core:event".
    const std::string manifest = group == "process" || group == "updater" ? group : "core:" + group;
    ASSERT_TRUE(manifests.contains(manifest)) << key;
    EXPECT_TRUE(manifests.at(manifest).permissions.contains("allow-" + command)) << key;
    EXPECT_TRUE(manifests.at(manifest).permissions.contains("deny-" + command)) << key;
  }
}

// The shell itself, built from the generated context, consults the list before the dispatcher.
class ShellAccess : public ::testing::Test {
 protected:
  // Order matters: the handler is registered before the build, run() is started on its own thread,
  // and the tests begin once the application reports that it is ready.
  void SetUp() override {
    shell::Builder builder;
    builder.invoke_handler([this](shell::Invocation& call) {
      // Recorded before the call is resolved, so the key is already in the list when call()
      // returns its answer.
      dispatched_.push_back(call.request.key);
      call.resolver.resolve("null");
      return true;
    });
    auto built = builder.build(shell_context(generate_context(embedded_asset_store())));
    ASSERT_TRUE(built) << built.error().message;
    app_ = std::move(*built);
    // The async policy forces a thread of its own. A deferred run() would not start until its
    // future was waited on, and wait_until_ready() comes before that.
    running_ = std::async(std::launch::async, [this] { return app_->run(); });
    ASSERT_TRUE(app_->wait_until_ready());
  }
  // Runs even when SetUp stopped at a failed assertion, hence the test for a missing application.
  // exit(0) is what lets run() return, and the wait turns a shutdown longer than ten seconds into
  // a failure.
  void TearDown() override {
    if (!app_) return;
    app_->exit(0);
    ASSERT_EQ(running_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  // Sends one request as if from the given window and waits for the answer; taking longer than ten
  // seconds is reported as a failure.
  shell::InvokeAnswer call(std::string key, std::string label, Origin origin = Origin::local()) {
    shell::InvokeRequest request;
    request.key = std::move(key);
    request.window_label = label;
    request.webview_label = label;
    request.origin = std::move(origin);
    auto answer = app_->invoke(std::move(request));
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return answer.get();
  }

  // Declared before running_ and therefore destroyed after it. The future of std::async waits in
  // its destructor, so run() has ended before the application goes away.
  std::unique_ptr<shell::App> app_;
  std::future<std::expected<int, shell::ShellError>> running_;
  std::vector<std::string> dispatched_;
};

TEST_F(ShellAccess, RefusedCallsNeverReachTheDispatcher) {
  ASSERT_TRUE(app_->build_window(*app_->window_config("quick-capture")));

  const auto refused = call("performance_sampler_record", "quick-capture");
  EXPECT_FALSE(refused.ok());
  // The refusal arrives as a JSON string, hence the quotes inside the text.
  EXPECT_EQ(refused.json, "\"Command performance_sampler_record not allowed by ACL\"");
  EXPECT_EQ(refused.shell_error, shell::ShellError::Kind::NotAllowedByAcl);

  const auto remote = call("bootstrap_workspace", "main", Origin::remote("https://example.com/"));
  EXPECT_EQ(remote.json, "\"Command bootstrap_workspace not allowed by ACL\"");
  const auto remote_shell =
      call("plugin:event|listen", "main", Origin::remote("https://example.com/"));
  EXPECT_EQ(remote_shell.json, "\"Command plugin:event|listen not allowed by ACL\"");
  // Checked after three refusals: a wrong window, and a remote origin for both an application
  // command and a shell command.
  EXPECT_TRUE(dispatched_.empty());

  EXPECT_TRUE(call("record_renderer_diagnostic", "quick-capture").ok());
  EXPECT_TRUE(call("performance_sampler_record", "main").ok());
  // Exactly the two permitted calls arrive, in call order, which also shows that the empty list
  // above was not due to a handler that is never reached.
  EXPECT_EQ(dispatched_,
            (std::vector<std::string>{"record_renderer_diagnostic", "performance_sampler_record"}));
}

}  // namespace
}  // namespace orbel::desktop
