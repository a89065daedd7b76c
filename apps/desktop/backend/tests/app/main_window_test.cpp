// The main window's reveal by whichever readiness signal comes first, and its recreation by a
// second start.

#include "app/main_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/run.hpp"
#include "shared/commands_test_support.hpp"

namespace orbel::desktop::app {
namespace {

using testing::recorded_diagnostics;
using testing::RunningTestApp;

// Counts only the Show operations in the window's history that succeeded, so a failed reveal adds
// nothing. The tests compare this count because the visible flag alone cannot tell one reveal from
// two.
int shows(const shell::Window& window) {
  const auto history = window.history();
  return static_cast<int>(std::count_if(history.begin(), history.end(), [](const auto& op) {
    return op.op == shell::WindowOp::Show && op.ok;
  }));
}

// Sends the command as if it came from the window named by label, which is what the command judges
// its caller by. The raw answer is returned, refusals included, so a test can look at either
// outcome.
shell::InvokeAnswer shell_ready(shell::App& app, const std::string& label) {
  shell::InvokeRequest r;
  r.key = "main_startup_shell_ready";
  r.window_label = label;
  r.webview_label = label;
  auto answer = app.invoke(std::move(r));
  EXPECT_EQ(answer.wait_for(testing::kWait), std::future_status::ready);
  return answer.get();
}

// Reports the load and then settles the app, so the checks after a call see the state once the
// load has been handled.
void page_load(RunningTestApp& running, const std::string& label, shell::PageLoadKind kind) {
  running.app().report_page_load(label, {kind, "index.html"});
  running.settle();
}

// GoogleTest builds a new fixture for each test, so every test starts with its own app and with
// its main window at generation 1.
class MainWindowReveal : public ::testing::Test {
 protected:
  shell::App& app() { return running_.app(); }
  // Looks the window up anew on each call: after a close it returns null, and after a rebuild it
  // returns the new window. A pointer kept from before a close would still mean the old one.
  std::shared_ptr<shell::Window> main() { return app().get_window("main"); }
  MainWindowStartupState& state() { return *app().try_state<MainWindowStartupState>(); }

  RunningTestApp running_;
};

TEST_F(MainWindowReveal, StartsHiddenWithTheRevealPending) {
  ASSERT_NE(main(), nullptr);
  EXPECT_FALSE(main()->state().visible);
  const auto startup = state().snapshot();
  EXPECT_TRUE(startup.reveal_pending);
  // The window built at start-up is generation 1. The ready mark stays empty until a signal
  // arrives for that generation.
  EXPECT_EQ(startup.window_generation, 1u);
  EXPECT_FALSE(startup.ready_generation.has_value());
}

TEST_F(MainWindowReveal, PageLoadFirstRevealsOnceAndTheCommandFindsNothingToDo) {
  // A load that has only started is no readiness signal; the reveal waits for Finished.
  page_load(running_, "main", shell::PageLoadKind::Started);
  EXPECT_EQ(shows(*main()), 0);
  page_load(running_, "main", shell::PageLoadKind::Finished);
  EXPECT_EQ(shows(*main()), 1);
  const auto state_now = main()->state();
  EXPECT_TRUE(state_now.visible);
  EXPECT_TRUE(state_now.focused);
  EXPECT_FALSE(state_now.minimized);

  // The command arriving second still succeeds with a null result, but the show count stays at 1
  // because the reveal is no longer pending.
  const auto answer = shell_ready(app(), "main");
  EXPECT_TRUE(answer.ok());
  EXPECT_EQ(answer.json, "null");
  EXPECT_EQ(shows(*main()), 1);
  // A reload only refreshes the ready mark.
  page_load(running_, "main", shell::PageLoadKind::Finished);
  EXPECT_EQ(shows(*main()), 1);
}

TEST_F(MainWindowReveal, TheCommandFirstRevealsAndTheLaterLoadDoesNot) {
  EXPECT_TRUE(shell_ready(app(), "main").ok());
  EXPECT_EQ(shows(*main()), 1);
  page_load(running_, "main", shell::PageLoadKind::Finished);
  EXPECT_EQ(shows(*main()), 1);
  EXPECT_EQ(state().snapshot().ready_generation, 1u);
}

TEST_F(MainWindowReveal, OtherWindowsDoNotReveal) {
  ASSERT_TRUE(app().build_window(*app().window_config("quick-capture")));
  // The two signals treat another window differently: its page load is ignored without an error,
  // while its command is refused with a code and a message.
  page_load(running_, "quick-capture", shell::PageLoadKind::Finished);
  EXPECT_EQ(shows(*main()), 0);

  const auto answer = shell_ready(app(), "quick-capture");
  auto error = core::parse_json(answer.json);
  ASSERT_TRUE(error && error->is_object());
  EXPECT_EQ(error->as_object().find("code")->as_string(), "MAIN_STARTUP_FORBIDDEN");
  EXPECT_EQ(error->as_object().find("message")->as_string(), "当前窗口不能控制主窗口启动状态");
  EXPECT_EQ(shows(*main()), 0);
  // Neither attempt used up the pending reveal, so the main window's own signal can still show it.
  EXPECT_TRUE(state().snapshot().reveal_pending);
}

TEST_F(MainWindowReveal, AFailedShowIsRecordedAndTriedAgainByTheCommand) {
  // A planted failure is spent by one operation. The show fails for the page load, the focus fails
  // for the first command, and the second command meets neither and completes the reveal.
  app().fail_window_op(shell::WindowOp::Show, "main");
  const auto events = recorded_diagnostics(
      [&] { page_load(running_, "main", shell::PageLoadKind::Finished); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].category, "startup_window");
  EXPECT_EQ(events[0].event_code, "main_window_page_load_reveal_failed");
  EXPECT_TRUE(state().snapshot().reveal_pending);
  EXPECT_FALSE(main()->state().visible);

  // A reveal needs the focus step as well as the show: with only the focus failing, the command
  // still answers that the window is unavailable.
  app().fail_window_op(shell::WindowOp::SetFocus, "main");
  auto answer = shell_ready(app(), "main");
  auto error = core::parse_json(answer.json);
  ASSERT_TRUE(error && error->is_object()) << answer.json;
  EXPECT_EQ(error->as_object().find("code")->as_string(), "MAIN_STARTUP_UNAVAILABLE");
  EXPECT_EQ(error->as_object().find("message")->as_string(), "主窗口暂时无法显示");
  EXPECT_FALSE(error->as_object().contains("diagnosticId"));

  answer = shell_ready(app(), "main");
  EXPECT_TRUE(answer.ok());
  EXPECT_TRUE(main()->state().visible);
  EXPECT_TRUE(main()->state().focused);
  EXPECT_FALSE(state().snapshot().reveal_pending);
}

TEST_F(MainWindowReveal, ASecondStartBringsAReadyMinimizedWindowBackAtOnce) {
  page_load(running_, "main", shell::PageLoadKind::Finished);
  ASSERT_TRUE(main()->minimize());
  on_second_instance(app(), {"kez-orbel"}, "/");
  const auto now = main()->state();
  EXPECT_TRUE(now.visible);
  EXPECT_FALSE(now.minimized);
  EXPECT_TRUE(now.focused);
  // One show comes from the page load and one from the second start, which reveals again although
  // the first reveal was already done.
  EXPECT_EQ(shows(*main()), 2);
}

TEST_F(MainWindowReveal, ASecondStartBeforeThePageLoadedLeavesTheRevealToIt) {
  // The window exists but its generation has no ready mark yet, so the second start shows nothing
  // and leaves the single reveal to the page load.
  on_second_instance(app(), {"kez-orbel"}, "/");
  EXPECT_EQ(shows(*main()), 0);
  EXPECT_TRUE(state().snapshot().reveal_pending);
  page_load(running_, "main", shell::PageLoadKind::Finished);
  EXPECT_EQ(shows(*main()), 1);
}

// The ready mark of generation 1 must not count for the rebuilt window, or it would be shown
// before its page had loaded. The rebuild therefore moves to generation 2, clears the mark and
// sets the reveal pending again.
TEST_F(MainWindowReveal, AClosedMainWindowIsRebuiltByASecondStart) {
  page_load(running_, "main", shell::PageLoadKind::Finished);
  ASSERT_TRUE(main()->close());
  ASSERT_EQ(main(), nullptr);

  on_second_instance(app(), {"kez-orbel"}, "/");
  auto rebuilt = main();
  ASSERT_NE(rebuilt, nullptr);
  EXPECT_FALSE(rebuilt->state().visible);  // hidden until its own page is ready
  EXPECT_EQ(rebuilt->config().width, 1320);
  const auto startup = state().snapshot();
  EXPECT_EQ(startup.window_generation, 2u);
  EXPECT_FALSE(startup.ready_generation.has_value());
  EXPECT_TRUE(startup.reveal_pending);

  page_load(running_, "main", shell::PageLoadKind::Finished);
  EXPECT_TRUE(rebuilt->state().visible);
  // The label is still "main", but the load is now credited to generation 2, the window that
  // exists at this moment.
  EXPECT_EQ(state().snapshot().ready_generation, 2u);
}

TEST_F(MainWindowReveal, AFailedRebuildIsRecordedAndLeavesTheRevealPending) {
  ASSERT_TRUE(main()->close());
  app().fail_window_op(shell::WindowOp::Build, "main");
  const auto events =
      recorded_diagnostics([&] { on_second_instance(app(), {"kez-orbel"}, "/"); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].category, "app_instance");
  EXPECT_EQ(events[0].event_code, "main_window_restore_failed");
  EXPECT_EQ(main(), nullptr);
  // The generation moves on even though the build failed: 1 for the closed window, 2 for the
  // failed attempt, 3 for the attempt below that succeeds.
  EXPECT_EQ(state().snapshot().window_generation, 2u);
  EXPECT_TRUE(state().snapshot().reveal_pending);

  // The next start tries again, one generation on.
  on_second_instance(app(), {"kez-orbel"}, "/");
  ASSERT_NE(main(), nullptr);
  EXPECT_EQ(state().snapshot().window_generation, 3u);
}

}  // namespace
}  // namespace orbel::desktop::app
