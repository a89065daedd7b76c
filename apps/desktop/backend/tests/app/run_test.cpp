// Assembling the application: its start-up stops, its managed states and the Markdown files
// queued from the command line and from later starts.

#include "app/run.hpp"

#include <gtest/gtest.h>

#include <map>

#include "app/main_window.hpp"
#include "app/startup_states.hpp"
#include "markdown_import/pending_markdown.hpp"
#include "shared/commands_test_support.hpp"
#include "orbel/core/base/panic.hpp"

namespace orbel::desktop::app {
namespace {

using markdown_import::has_markdown_extension;
using markdown_import::PendingMarkdownOpenState;
using testing::recorded_diagnostics;
using testing::RunningTestApp;

// Copies the paths out while the queue's lock is held, so the checks work on a snapshot. The lock
// can come back without a value, as it does for a poisoned queue, hence the check before it is
// used.
std::vector<std::string> pending_paths(shell::App& app) {
  auto* state = app.try_state<PendingMarkdownOpenState>();
  EXPECT_NE(state, nullptr);
  auto queue = state->opens.lock();
  EXPECT_TRUE(queue.has_value());
  return {(*queue)->paths.begin(), (*queue)->paths.end()};
}

// Reads how many files were dropped because the queue was full. The temporary lock lasts until the
// end of the full expression, so the number is copied while it is still held.
std::uint64_t skipped(shell::App& app) {
  return (*app.try_state<PendingMarkdownOpenState>()->opens.lock())->skipped;
}

TEST(PerformanceSessionEnv, AnyVariableStopsStartUp) {
  struct Case {
    std::vector<const char*> set;
    const char* error;  // null: no session, start-up goes on
  };
  // Some of the variables without the others make an incomplete session. All four together pass
  // that check and meet the platform check instead, so no case with a variable set lets start-up
  // go on.
  const std::vector<Case> cases = {
      {{}, nullptr},
      {{"KEZ_ORBEL_PERFORMANCE_MODE"}, "performance sampler environment is incomplete"},
      {{"KEZ_ORBEL_PERFORMANCE_SESSION", "KEZ_ORBEL_PERFORMANCE_OUTPUT"},
       "performance sampler environment is incomplete"},
      {{"KEZ_ORBEL_PERFORMANCE_SESSION", "KEZ_ORBEL_PERFORMANCE_MODE",
        "KEZ_ORBEL_PERFORMANCE_OUTPUT", "KEZ_ORBEL_PERFORMANCE_APP_DATA"},
       "performance sampling is supported only on macOS"},
  };
  for (const auto& c : cases) {
    // Answers non-null for the names in the case and null for the rest. It captures the case by
    // reference, which holds because the options that carry the lookup are used up within the same
    // turn of the loop.
    const EnvLookup env = [&](const char* name) -> const char* {
      for (const char* set : c.set) {
        if (std::string_view(set) == name) return "";
      }
      return nullptr;
    };
    auto session = read_performance_session_env(env);
    if (c.error == nullptr) {
      EXPECT_TRUE(session.has_value());
    } else {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(session.error(), c.error);
    }

    RunOptions options;
    options.generate_context = testing::test_context;
    options.env = env;
    options.args = std::vector<std::string>{"kez-orbel"};
    options.cwd = "/";
    options.ipc_socket.reset();
    // Only the refusing cases go on to assembly; the case without variables has no error text to
    // compare.
    if (c.error == nullptr) continue;
    auto app = assemble_application(std::move(options));
    ASSERT_FALSE(app.has_value());
    // Assembly puts its own prefix before the text that read_performance_session_env returned, so
    // a change to either wording shows up here.
    EXPECT_EQ(app.error().text,
              std::string("invalid Kez Orbel performance sampling session: ") + c.error);
    // This flag separates a refused environment from a context generator that panicked, the case
    // tested next.
    EXPECT_FALSE(app.error().context_panicked);
  }
}

TEST(AssembleApplication, AContextThatPanicsIsReportedOnce) {
  RunOptions options;
  // The panic must not leave assemble_application: it is caught there and becomes an ordinary
  // error with context_panicked set and the panic named in its text.
  options.generate_context = []() -> ApplicationContext { throw orbel::Panic("bad table"); };
  auto app = assemble_application(std::move(options));
  ASSERT_FALSE(app.has_value());
  EXPECT_TRUE(app.error().context_panicked);
  EXPECT_NE(app.error().text.find("generated application context panicked"), std::string::npos);
}

TEST(AssembleApplication, RegistersTheStartUpStatesAndPlugins) {
  RunningTestApp running;
  auto& app = running.app();
  EXPECT_NE(app.try_state<PerformanceSamplerState>(), nullptr);
  EXPECT_NE(app.try_state<PendingMarkdownOpenState>(), nullptr);
  EXPECT_NE(app.try_state<PdfExportState>(), nullptr);
  EXPECT_NE(app.try_state<MainWindowStartupState>(), nullptr);
  EXPECT_NE(app.try_state<AppearanceSessionState>(), nullptr);
  EXPECT_NE(app.try_state<TitlebarRuntimeState>(), nullptr);
  std::vector<std::string> plugins;
  for (const auto& plugin : app.plugins()) plugins.emplace_back(plugin->name());
  // Comparing vectors checks the order as well as the names, so registering the same plugins in
  // another order fails here.
  EXPECT_EQ(plugins, (std::vector<std::string>{"single-instance", "dialog", "process", "updater",
                                               "global-shortcut"}));
}

TEST(HasMarkdownExtension, ByTheLastDotOfTheFileName) {
  // The match ignores case and needs something before the last dot: ".md" has nothing there, while
  // "..md" has a dot. In "dir.md/file" the dot belongs to the directory, so it does not count. A
  // byte that is not valid UTF-8 in the extension gives false, not a failure.
  const std::map<std::string, bool> cases = {
      {"a.md", true},          {"NOTES.MD", true},      {"a.Markdown", true},
      {"dir/b.markdown", true}, {"x.y.md", true},       {"..md", true},
      {"notes.mdx", false},    {"notes.txt", false},    {"README", false},
      {".md", false},          {"dir.md/file", false},  {"md", false},
      {"a.m\xff", false},      {"a.", false},           {"/abs/c.md", true},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(has_markdown_extension(path), expected) << path;
  }
}

TEST(PendingMarkdownOpens, TheCommandLineQueuesAtMost32RelativeToTheWorkingDirectory) {
  std::vector<std::string> args = {"kez-orbel", "a.md", "B.MARKDOWN", "notes.txt", "/abs/c.md"};
  // With these 40 there are 43 Markdown files, because a.md, B.MARKDOWN and /abs/c.md come first.
  // The queue keeps 32 and counts 11 as skipped; notes.txt is in neither number. The last place,
  // index 31, holds many/28.md, since 3 + 28 = 31.
  for (int i = 0; i < 40; ++i) args.push_back("many/" + std::to_string(i) + ".md");
  RunningTestApp running(args, "/home/u/docs");
  const auto paths = pending_paths(running.app());
  ASSERT_EQ(paths.size(), 32u);
  EXPECT_EQ(paths[0], "/home/u/docs/a.md");
  EXPECT_EQ(paths[1], "/home/u/docs/B.MARKDOWN");
  // An absolute argument is queued as it is, without the working directory in front.
  EXPECT_EQ(paths[2], "/abs/c.md");
  EXPECT_EQ(paths[3], "/home/u/docs/many/0.md");
  EXPECT_EQ(paths[31], "/home/u/docs/many/28.md");
  EXPECT_EQ(skipped(running.app()), 11u);
}

TEST(PendingMarkdownOpens, AnUnreadableWorkingDirectoryLeavesPathsRelative) {
  RunningTestApp running({"kez-orbel", "a.md"}, "");
  EXPECT_EQ(pending_paths(running.app()), (std::vector<std::string>{"a.md"}));
}

TEST(PendingMarkdownOpens, ALaterStartQueuesItsFilesAndAnnouncesThemOnce) {
  RunningTestApp running;
  auto& app = running.app();
  std::vector<std::string> args = {"/usr/bin/kez-orbel"};
  for (int i = 0; i < 40; ++i) args.push_back(std::to_string(i) + ".md");
  // Drops whatever start-up emitted, so the log checked below holds only what the second start
  // caused.
  app.events().clear_log();
  const auto events = recorded_diagnostics([&] { on_second_instance(app, args, "/elsewhere"); });

  const auto paths = pending_paths(app);
  ASSERT_EQ(paths.size(), 32u);
  EXPECT_EQ(paths.front(), "/elsewhere/0.md");
  // Of the 40 files 32 fill the empty queue and 8 are skipped. Those eight give one diagnostic
  // together, not one each.
  EXPECT_EQ(skipped(app), 8u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].category, "system_file_open");
  EXPECT_EQ(events[0].event_code, "pending_queue_limit_reached");
  const auto log = app.events().log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].event, "system-open-markdown");
  // The event is only a signal: it carries no paths and names no target window. The paths
  // themselves wait in the queue.
  EXPECT_EQ(log[0].payload_json, "null");
  EXPECT_FALSE(log[0].target.has_value());
}

TEST(PendingMarkdownOpens, ALaterStartWithoutFilesAnnouncesNothing) {
  RunningTestApp running;
  auto& app = running.app();
  app.events().clear_log();
  // An argument that is not Markdown is passed over silently: no diagnostic, no event and no entry
  // in the queue.
  const auto events =
      recorded_diagnostics([&] { on_second_instance(app, {"kez-orbel", "notes.txt"}, "/"); });
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(app.events().log().empty());
  EXPECT_TRUE(pending_paths(app).empty());
}

TEST(PendingMarkdownOpens, FailuresOfAHandOverAreOnlyRecorded) {
  RunningTestApp running;
  auto& app = running.app();
  // One emit is set to fail, so the hand-over of a.md records that the renderer was not told, and
  // the call still returns normally.
  app.events().fail_emits(1);
  auto events = recorded_diagnostics([&] { on_second_instance(app, {"kez-orbel", "a.md"}, "/"); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_code, "renderer_notification_failed");

  // From here the queue cannot be locked, so this step comes last. The second start must record
  // that and return; it gives exactly one diagnostic, with no second one about the notification.
  app.try_state<PendingMarkdownOpenState>()->opens.poison_for_testing();
  events = recorded_diagnostics([&] { on_second_instance(app, {"kez-orbel", "b.md"}, "/"); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event_code, "pending_queue_unavailable");
}

}  // namespace
}  // namespace orbel::desktop::app
