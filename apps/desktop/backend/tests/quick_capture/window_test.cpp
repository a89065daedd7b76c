/*
 * Drives the quick-capture window through a headless test application, by shortcut presses and by
 * named commands, and checks the window's state, the controller's flags and whether a session is
 * active. A window is first built hidden and its page must report ready before it can be shown, so
 * a request made earlier is held in show_pending. Session and window have separate lifetimes:
 * hiding may keep the session, while destroying the window ends it. Injected window failures check
 * what each refused step leaves behind.
 */
#include "quick_capture/window.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quick_capture/capture_app.hpp"

namespace orbel::desktop::quick_capture {
namespace {

using Phase = QuickCaptureWindowPhase;
using testing::CaptureApp;

// The shortcut constant must parse, since the result is dereferenced without a check.
shell::Accelerator builtin() { return *shell::parse_accelerator(kQuickCaptureShortcut); }

TEST(QuickCaptureWindow, TheFirstPressBuildsItHiddenUntilThePageIsReady) {
  CaptureApp app;
  auto* shortcuts = app.app().plugin<shell::GlobalShortcutPlugin>();
  ASSERT_TRUE(shortcuts->is_registered(builtin()));
  ASSERT_TRUE(shortcuts->press(builtin()));
  auto window = app.quick_window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(window->state().visible);
  EXPECT_EQ(app.flags().phase, Phase::Created);
  // The press is remembered rather than refused: the ready call below finds this flag set, shows
  // and focuses the window, then clears it.
  EXPECT_TRUE(app.flags().show_pending);
  EXPECT_TRUE(app.session_active());

  ASSERT_TRUE(app.call("quick_capture_renderer_ready", "{}", "quick-capture").ok());
  EXPECT_TRUE(window->state().visible);
  EXPECT_TRUE(window->state().focused);
  EXPECT_EQ(app.flags().phase, Phase::RendererReady);
  EXPECT_FALSE(app.flags().show_pending);
  EXPECT_EQ(window->config().url, "index.html?window=quick-capture") << "built from its entry";
}

TEST(QuickCaptureWindow, PreloadedAndReadyItShowsAtOnce) {
  CaptureApp app;
  ASSERT_TRUE(app.call("preload_quick_capture").ok());
  auto window = app.quick_window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(window->state().visible);
  ASSERT_TRUE(app.call("quick_capture_renderer_ready", "{}", "quick-capture").ok());
  EXPECT_FALSE(window->state().visible) << "nothing was pending";
  auto* shortcuts = app.app().plugin<shell::GlobalShortcutPlugin>();
  // Sent before any press, so a handler that reacted to both key edges would open a session here
  // and fail the next check.
  ASSERT_TRUE(shortcuts->release(builtin()));
  EXPECT_FALSE(app.session_active()) << "a release does nothing";
  ASSERT_TRUE(shortcuts->press(builtin()));
  EXPECT_TRUE(window->state().visible);
  EXPECT_TRUE(window->state().focused);
  EXPECT_EQ(app.quick_window(), window) << "no second build";
  // A press while the session is open presents the same window again.
  ASSERT_TRUE(window->hide());
  ASSERT_TRUE(shortcuts->press(builtin()));
  EXPECT_TRUE(window->state().visible);
  EXPECT_TRUE(app.session_active());
}

TEST(QuickCaptureWindow, RacingPreloadsBuildOneWindow) {
  CaptureApp app;
  for (int round = 0; round < 5; ++round) {
    std::promise<void> go;
    // A shared future lets both tasks block on one promise, so set_value releases them together
    // and their preloads overlap as closely as possible.
    auto start = go.get_future().share();
    auto a = std::async(std::launch::async, [&] {
      start.wait();
      return app.call("preload_quick_capture");
    });
    auto b = std::async(std::launch::async, [&] {
      start.wait();
      return app.call("preload_quick_capture");
    });
    go.set_value();
    EXPECT_TRUE(a.get().ok());
    EXPECT_TRUE(b.get().ok());
    ASSERT_NE(app.quick_window(), nullptr);
    // One label is the quick-capture window's, so a second window built by the losing preload
    // would make three.
    EXPECT_EQ(app.app().window_labels().size(), 2u);
    // Closing returns the phase to Absent; without it, rounds two to five would find a window
    // already built and race over nothing.
    ASSERT_TRUE(app.quick_window()->close());
    EXPECT_EQ(app.flags().phase, Phase::Absent);
  }
}

TEST(QuickCaptureWindow, DismissKeepsOrClosesTheSession) {
  CaptureApp app;
  ASSERT_TRUE(app.call("preload_quick_capture").ok());
  ASSERT_TRUE(app.call("quick_capture_renderer_ready", "{}", "quick-capture").ok());
  ASSERT_TRUE(app.call("open_quick_capture").ok());
  auto window = app.quick_window();
  // Hides the window but keeps the session, which the focus command below depends on: with no
  // session it answers an error.
  ASSERT_TRUE(
      app.call("dismiss_quick_capture", R"({"preserveSession":true})", "quick-capture").ok());
  EXPECT_FALSE(window->state().visible);
  EXPECT_NE(app.call("quick_capture_status").json.find("\"sessionActive\":true"),
            std::string::npos);
  ASSERT_TRUE(app.call("focus_quick_capture").ok());
  EXPECT_TRUE(window->state().visible) << "focus brings back the open session's window";
  ASSERT_TRUE(
      app.call("dismiss_quick_capture", R"({"preserveSession":false})", "quick-capture").ok());
  EXPECT_FALSE(app.session_active());

  // The preceding dismissal ended the session, so it is opened again; opening does not hide
  // anything, which leaves the armed failure for the dismissal.
  app.app().fail_window_op(shell::WindowOp::Hide, "quick-capture");
  ASSERT_TRUE(app.call("open_quick_capture").ok());
  const auto refused =
      app.call("dismiss_quick_capture", R"({"preserveSession":false})", "quick-capture");
  EXPECT_NE(refused.json.find("无法隐藏快速记录窗口，请重试"), std::string::npos) << refused.json;
}

TEST(QuickCaptureWindow, ACloseRequestIsRefusedAndDestructionEndsTheSession) {
  CaptureApp app;
  ASSERT_TRUE(app.call("preload_quick_capture").ok());
  ASSERT_TRUE(app.call("quick_capture_renderer_ready", "{}", "quick-capture").ok());
  ASSERT_TRUE(app.call("open_quick_capture").ok());
  auto window = app.quick_window();
  // Only reports that closing was requested, and the window survives; close() further down really
  // destroys it and resets phase, pending flag and session.
  window->report_event(shell::WindowEventKind::CloseRequested);
  EXPECT_FALSE(window->state().destroyed);
  EXPECT_TRUE(window->state().visible);
  EXPECT_TRUE(app.session_active());

  ASSERT_TRUE(window->close());
  EXPECT_EQ(app.flags().phase, Phase::Absent);
  EXPECT_FALSE(app.flags().show_pending);
  EXPECT_FALSE(app.session_active());
}

TEST(QuickCaptureWindow, FailuresLeaveNoSessionBehind) {
  CaptureApp app;
  // The window cannot be built: the session this presentation opened is closed again.
  app.app().fail_window_op(shell::WindowOp::Build, "quick-capture");
  const auto unbuilt = app.call("open_quick_capture");
  EXPECT_NE(unbuilt.json.find("无法创建快速记录窗口，请重试"), std::string::npos) << unbuilt.json;
  EXPECT_FALSE(app.session_active());
  EXPECT_EQ(app.flags().phase, Phase::Absent);
  EXPECT_FALSE(app.flags().show_pending);

  // Ready page, but the window cannot be shown: a new session closes, the flag stays pending.
  ASSERT_TRUE(app.call("preload_quick_capture").ok());
  // With the page ready, opening goes straight to the show step and meets the armed failure;
  // before that it would succeed and leave the show pending.
  ASSERT_TRUE(app.call("quick_capture_renderer_ready", "{}", "quick-capture").ok());
  app.app().fail_window_op(shell::WindowOp::Show, "quick-capture");
  const auto unshown = app.call("open_quick_capture");
  EXPECT_NE(unshown.json.find("无法显示快速记录窗口，请重试"), std::string::npos) << unshown.json;
  EXPECT_FALSE(app.session_active());
  // False here, as after the failed build: a failed presentation leaves no show waiting.
  EXPECT_FALSE(app.flags().show_pending);

  // Shown but not focused: the session stays.
  app.app().fail_window_op(shell::WindowOp::SetFocus, "quick-capture");
  // An armed failure is spent by one attempt, so showing works this time and only the later focus
  // step fails, with the window already visible.
  const auto unfocused = app.call("open_quick_capture");
  EXPECT_NE(unfocused.json.find("无法聚焦快速记录窗口，请重试"), std::string::npos);
  EXPECT_TRUE(app.session_active());
  EXPECT_TRUE(app.quick_window()->state().visible);
}

TEST(QuickCaptureWindow, FocusWithoutSessionOrWindow) {
  CaptureApp app;
  const auto no_session = app.call("focus_quick_capture");
  EXPECT_EQ(no_session.json,
            R"({"code":"QUICK_CAPTURE_SESSION_EXPIRED","message":"快速记录会话已结束"})");
  // A session whose window is still being built by the page: focus answers success and the
  // show waits for the page.
  ASSERT_TRUE(app.call("open_quick_capture").ok());
  ASSERT_TRUE(app.call("focus_quick_capture").ok());
  EXPECT_TRUE(app.flags().show_pending);
  EXPECT_FALSE(app.quick_window()->state().visible);
}

}  // namespace
}  // namespace orbel::desktop::quick_capture
