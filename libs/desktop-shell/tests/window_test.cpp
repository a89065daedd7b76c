/*
 * Covers window operations, injected failures, events and lifetime against a running app with one
 * hidden window. Tests take a shared pointer to the window, act on it and compare its state, so a
 * destroyed window can still be inspected. Failures are injected through the app by operation and
 * label, which lets a refusal be checked without a real window system refusing.
 */
#include "orbel/shell/window.hpp"

#include "orbel/shell/app.hpp"
#include "support/test_support.hpp"

namespace orbel::shell {
namespace {

// Builds the app but doesn't run it; `RunningApp` does that. A failed build throws, since a helper
// that returns a value can't use ASSERT.
std::unique_ptr<App> app_with_main() {
  Context c;
  c.identifier = "com.example.shelltest";
  WindowConfig main;
  main.label = "main";
  main.visible = false;
  c.windows = {main};
  auto app = Builder().build(std::move(c));
  if (!app) throw std::runtime_error(app.error().message);
  return std::move(*app);
}

TEST(WindowTest, ARefusedOperationIsObservableAndChangesNothing) {
  struct Case {
    WindowOp op;
    // A member pointer lets one loop body call each operation.
    std::expected<void, ShellError> (Window::*call)();
  };
  const Case cases[] = {{WindowOp::Show, &Window::show},
                        {WindowOp::Hide, &Window::hide},
                        {WindowOp::Unminimize, &Window::unminimize},
                        {WindowOp::SetFocus, &Window::set_focus},
                        {WindowOp::Close, &Window::close}};
  // Each case gets a fresh app, because the retry at the end really closes the window in the Close
  // case.
  for (const auto& c : cases) {
    auto app = app_with_main();
    testing::RunningApp running(std::move(app));
    ASSERT_TRUE(running.ready());
    App& a = running.app();
    auto window = a.get_window("main");
    ASSERT_TRUE(window);
    // Starting hidden and minimized gives `show` and `unminimize` something to change, so a
    // refusal that still took effect would be noticed.
    ASSERT_TRUE(window->minimize());
    const WindowState before = window->state();
    a.fail_window_op(c.op, "main", 1);
    auto refused = ((*window).*c.call)();
    ASSERT_FALSE(refused) << window_op_name(c.op);
    EXPECT_EQ(refused.error().kind, ShellError::Kind::WindowOperation);
    const WindowState after = window->state();
    EXPECT_EQ(after.visible, before.visible);
    EXPECT_EQ(after.minimized, before.minimized);
    EXPECT_EQ(after.focused, before.focused);
    EXPECT_FALSE(after.destroyed);
    // A refused attempt is recorded as well, marked as not ok.
    EXPECT_EQ(window->history().back().op, c.op);
    EXPECT_FALSE(window->history().back().ok);
    // The failure was for one attempt only.
    EXPECT_TRUE(((*window).*c.call)()) << window_op_name(c.op);
  }
}

TEST(WindowTest, FailuresCanTargetOneLabelAndLastUntilCleared) {
  testing::RunningApp running(app_with_main());
  ASSERT_TRUE(running.ready());
  App& a = running.app();
  WindowConfig other;
  other.label = "quick-capture";
  auto qc = a.build_window(other);
  ASSERT_TRUE(qc);
  // A count of -1 keeps the failure until it is cleared, where 1 above covered a single attempt;
  // hence two tries here.
  a.fail_window_op(WindowOp::Show, "quick-capture", -1);
  EXPECT_FALSE((*qc)->show());
  EXPECT_FALSE((*qc)->show());
  // The same operation on another label is unaffected.
  EXPECT_TRUE(a.get_window("main")->show());
  a.clear_window_failures();
  EXPECT_TRUE((*qc)->show());
}

TEST(WindowTest, ShowUnminimizeFocusReachTheExpectedState) {
  testing::RunningApp running(app_with_main());
  ASSERT_TRUE(running.ready());
  auto w = running.app().get_window("main");
  EXPECT_FALSE(w->state().visible);
  ASSERT_TRUE(w->minimize());
  ASSERT_TRUE(w->show());
  // Showing a window doesn't restore it: visible and minimized are separate flags, so code that
  // brings a window forward needs `unminimize` too.
  EXPECT_TRUE(w->state().minimized);
  ASSERT_TRUE(w->unminimize());
  ASSERT_TRUE(w->set_focus());
  const auto s = w->state();
  EXPECT_TRUE(s.visible);
  EXPECT_FALSE(s.minimized);
  EXPECT_TRUE(s.focused);
  ASSERT_TRUE(w->set_titlebar_attribute("caption-color", "#202020"));
  EXPECT_EQ(w->state().titlebar_attributes.at("caption-color"), "#202020");
}

TEST(WindowTest, ClosingDestroysTheWindowAndFreesItsLabel) {
  testing::RunningApp running(app_with_main());
  ASSERT_TRUE(running.ready());
  App& a = running.app();
  auto w = a.get_window("main");
  std::vector<WindowEventKind> seen;
  w->on_window_event([&](Window&, const WindowEvent& e) { seen.push_back(e.kind); });
  w->report_event(WindowEventKind::Moved);
  w->report_event(WindowEventKind::CloseRequested);  // closable: the window goes
  // The order matters: handlers see the request while it can still be refused, and the destruction
  // last.
  EXPECT_EQ(seen,
            (std::vector<WindowEventKind>{WindowEventKind::Moved, WindowEventKind::CloseRequested,
                                          WindowEventKind::Destroyed}));
  EXPECT_TRUE(w->state().destroyed);
  // The app no longer finds the window, but `w` keeps the object alive, so calling it gives an
  // error and not a dangling access.
  EXPECT_EQ(a.get_window("main"), nullptr);
  auto again = w->show();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ShellError::Kind::WindowNotFound);
  // The record can be built again under the same label: a new, hidden window.
  auto rebuilt = a.build_window(*a.window_config("main"));
  ASSERT_TRUE(rebuilt);
  // Comparing addresses is meaningful because `w` still holds the old window, so its memory can't
  // have been reused.
  EXPECT_NE(rebuilt->get(), w.get());
  EXPECT_FALSE((*rebuilt)->state().visible);
  // A label can have one live window at a time; the build above worked only because the old window
  // was gone.
  EXPECT_FALSE(a.build_window(*a.window_config("main"))) << "label already live";
}

TEST(WindowTest, AHandlerCanRefuseACloseRequest) {
  testing::RunningApp running(app_with_main());
  ASSERT_TRUE(running.ready());
  auto w = running.app().get_window("main");
  ASSERT_TRUE(w->show());
  bool refuse = true;
  // `refuse` is captured by reference, so one handler first blocks the close and later lets it
  // through.
  w->on_window_event([&](Window&, const WindowEvent& e) {
    if (e.kind == WindowEventKind::CloseRequested && refuse) e.prevent_close();
  });
  w->report_event(WindowEventKind::CloseRequested);
  EXPECT_FALSE(w->state().destroyed);
  EXPECT_TRUE(w->state().visible);
  // The same object is still registered, not a replacement under the same label.
  EXPECT_EQ(running.app().get_window("main"), w);
  refuse = false;
  w->report_event(WindowEventKind::CloseRequested);
  EXPECT_TRUE(w->state().destroyed);
}

TEST(WindowTest, WindowsOutliveTheirAppSafely) {
  std::shared_ptr<Window> kept;
  {
    testing::RunningApp running(app_with_main());
    ASSERT_TRUE(running.ready());
    kept = running.app().get_window("main");
  }
  // The app ended with the block above. The window must notice that and answer as if it had been
  // closed, without reaching into the destroyed app.
  auto after = kept->show();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ShellError::Kind::WindowNotFound);
}

}  // namespace
}  // namespace orbel::shell
