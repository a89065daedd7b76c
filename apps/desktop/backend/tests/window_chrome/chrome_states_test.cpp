#include "window_chrome/chrome_states.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "shared/commands_test_support.hpp"

namespace orbel::desktop::window_chrome {
namespace {

using commands::command_error;
using testing::RunningTestApp;

shell::InvokeAnswer call(shell::App& app, std::string key, std::string args,
                         std::string label = "main") {
  shell::InvokeRequest request;
  request.key = std::move(key);
  request.window_label = label;
  request.webview_label = std::move(label);
  request.payload = shell::JsonArgs{std::move(args), {}};
  auto answer = app.invoke(std::move(request));
  if (answer.wait_for(testing::kWait) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return answer.get();
}

std::vector<std::string> appearance_events(shell::App& app) {
  std::vector<std::string> payloads;
  for (const auto& e : app.events().log()) {
    if (e.event == kAppearanceChangedEvent) {
      EXPECT_FALSE(e.target) << "announced to every window";
      payloads.push_back(e.payload_json);
    }
  }
  return payloads;
}

class Chrome : public ::testing::Test {
 protected:
  Chrome() { EXPECT_TRUE(app().build_window(*app().window_config("quick-capture"))); }
  shell::App& app() { return running_.app(); }
  RunningTestApp running_;
};

TEST_F(Chrome, TheMainWindowSeedsTheAppearanceAndOthersFollow) {
  const std::string dark = R"({"snapshot":{"preference":"dark","persisted":true}})";
  EXPECT_EQ(call(app(), "initialize_appearance_session_snapshot", dark, "quick-capture").json,
            "null");
  EXPECT_TRUE(appearance_events(app()).empty());
  EXPECT_EQ(call(app(), "initialize_appearance_session_snapshot", dark).json,
            R"({"preference":"dark","persisted":true,"revision":1})");
  // A second initialisation answers what is stored and ignores its argument.
  EXPECT_EQ(
      call(app(), "initialize_appearance_session_snapshot", R"({"snapshot":["light",false]})").json,
      R"({"preference":"dark","persisted":true,"revision":1})");
  EXPECT_EQ(call(app(), "set_appearance_session_snapshot", dark).json, "null");
  EXPECT_EQ(call(app(), "set_appearance_session_snapshot",
                 R"({"snapshot":{"preference":"light","persisted":true}})")
                .json,
            "null");
  EXPECT_EQ(call(app(), "set_appearance_session_snapshot", dark).json, "null");
  EXPECT_EQ(appearance_events(app()),
            (std::vector<std::string>{R"({"preference":"dark","persisted":true,"revision":1})",
                                      R"({"preference":"light","persisted":true,"revision":2})",
                                      R"({"preference":"dark","persisted":true,"revision":3})"}));
  EXPECT_EQ(call(app(), "initialize_appearance_session_snapshot", dark, "quick-capture").json,
            R"({"preference":"dark","persisted":true,"revision":3})");

  for (const char* bad : {R"({"snapshot":{"preference":"dark"}})",
                          R"({"snapshot":{"preference":"Dark","persisted":true}})",
                          R"({"snapshot":{"preference":"dark","persisted":true,"x":1}})",
                          R"({"snapshot":["dark"]})", R"({"snapshot":["dark",true,1]})"}) {
    EXPECT_EQ(call(app(), "set_appearance_session_snapshot", bad).shell_error,
              shell::ShellError::Kind::InvalidArgument)
        << bad;
  }
  EXPECT_EQ(appearance_events(app()).size(), 3u);
}

TEST(AppearanceSession, FailuresAreBareTexts) {
  shell::EventBus events;
  AppearanceSessionState state;
  const AppearanceSessionSnapshot light{AppearancePreference::Light, false};
  const AppearanceSessionSnapshot dark{AppearancePreference::Dark, false};
  // A change before any initialisation is stored with revision 1.
  ASSERT_TRUE(set_appearance_session_snapshot(events, state, light));
  EXPECT_EQ(state.session.lock_ignoring_poison()->revision, 1u);

  events.fail_emits(1);
  EXPECT_EQ(set_appearance_session_snapshot(events, state, dark).error(),
            "appearance_session_emit_failed");
  EXPECT_EQ(state.session.lock_ignoring_poison()->revision, 2u) << "stored all the same";

  state.session.lock_ignoring_poison()->revision = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(set_appearance_session_snapshot(events, state, light).error(),
            "appearance_session_revision_exhausted");
  EXPECT_TRUE(set_appearance_session_snapshot(events, state, dark)) << "no change is no change";

  state.session.poison_for_testing();
  EXPECT_EQ(set_appearance_session_snapshot(events, state, light).error(),
            "appearance_session_unavailable");
  EXPECT_EQ(initialize_appearance_session_snapshot("main", events, state, light).error(),
            "appearance_session_unavailable");
}

TEST_F(Chrome, AppearanceFailuresReachThePageAsStrings) {
  auto* state = app().try_state<AppearanceSessionState>();
  ASSERT_NE(state, nullptr);
  state->session.poison_for_testing();
  const auto answer = call(app(), "set_appearance_session_snapshot",
                           R"({"snapshot":{"preference":"dark","persisted":true}})");
  EXPECT_FALSE(answer.ok());
  EXPECT_EQ(answer.json, "\"appearance_session_unavailable\"");
}

TEST_F(Chrome, TheTitleBarLayoutFollowsTheZoom) {
  auto* state = app().try_state<TitlebarRuntimeState>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(call(app(), "sync_main_window_traffic_lights", R"({"zoomFactor":1.25})").json, "null");
  EXPECT_EQ(**state->layout.lock_ignoring_poison(), (std::array<double, 3>{22.5, 35.0, 25.0}));
  for (const char* accepted : {"0.8", "1.5", "1"}) {
    EXPECT_TRUE(call(app(), "sync_main_window_traffic_lights",
                     std::string("{\"zoomFactor\":") + accepted + "}")
                    .ok())
        << accepted;
  }
  for (const char* refused : {"0.79", "1.51", "-1"}) {
    EXPECT_EQ(call(app(), "sync_main_window_traffic_lights",
                   std::string("{\"zoomFactor\":") + refused + "}")
                  .json,
              R"({"code":"INVALID_ZOOM_FACTOR","message":"无法同步窗口标题栏位置。"})")
        << refused;
  }
  EXPECT_EQ(sync_main_window_traffic_lights("main", *state, std::nan("")).error(),
            command_error("INVALID_ZOOM_FACTOR", "无法同步窗口标题栏位置。"));
  EXPECT_EQ(
      call(app(), "sync_main_window_traffic_lights", R"({"zoomFactor":1.0})", "quick-capture").json,
      R"({"code":"INVALID_WINDOW","message":"只有主窗口可以调整标题栏位置。"})");
  EXPECT_EQ(call(app(), "sync_main_window_traffic_lights", R"({"zoomFactor":"1.0"})").shell_error,
            shell::ShellError::Kind::InvalidArgument);
  EXPECT_EQ(**state->layout.lock_ignoring_poison(), (std::array<double, 3>{18.0, 28.0, 20.0}));

  // The handler: only resizes, moves, scale changes and focus gains re-apply a layout.
  const struct {
    shell::WindowEventKind kind;
    bool applies;
  } events[] = {{shell::WindowEventKind::Resized, true},
                {shell::WindowEventKind::Moved, true},
                {shell::WindowEventKind::ScaleFactorChanged, true},
                {shell::WindowEventKind::Focused, true},
                {shell::WindowEventKind::Blurred, false},
                {shell::WindowEventKind::CloseRequested, false}};
  for (const auto& e : events) {
    EXPECT_EQ(on_main_window_event(app(), *state, {e.kind}), e.applies);
  }
  TitlebarRuntimeState empty;
  EXPECT_FALSE(on_main_window_event(app(), empty, {shell::WindowEventKind::Resized}));
  state->layout.poison_for_testing();
  EXPECT_EQ(sync_main_window_traffic_lights("main", *state, 1.0).error(),
            command_error("TITLEBAR_STATE_UNAVAILABLE", "无法保存窗口标题栏位置。"));
  EXPECT_FALSE(on_main_window_event(app(), *state, {shell::WindowEventKind::Resized}));
}

TEST_F(Chrome, SamplingChecksTheWindowThenHasNoSession) {
  auto main = app().get_window("main");
  auto quick = app().get_window("quick-capture");
  const auto error = [](const char* message) {
    return std::string(R"({"code":"PERFORMANCE_SAMPLER_ERROR","message":")") + message + "\"}";
  };
  EXPECT_EQ(call(app(), "performance_sampler_status", "{}").json,
            R"({"enabled":false,"mode":null})");
  EXPECT_EQ(call(app(), "performance_sampler_status", "{}", "quick-capture").json,
            R"({"enabled":false,"mode":null})");
  // The main window is hidden: the window check comes before the session check.
  EXPECT_EQ(
      call(app(), "performance_sampler_record", R"({"metric":"autosave","durationMs":12})").json,
      error("采样窗口尚未可交互"));
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->set_focus());
  EXPECT_EQ(
      call(app(), "performance_sampler_record", R"({"metric":"autosave","durationMs":12})").json,
      "null");
  EXPECT_EQ(call(app(), "performance_sampler_ready", R"({"milestone":"startupFirstContent"})").json,
            "null");
  ASSERT_TRUE(main->minimize());
  EXPECT_EQ(call(app(), "performance_sampler_ready", R"({"milestone":"warmStartReady"})").json,
            error("采样窗口尚未可交互"));

  EXPECT_EQ(call(app(), "performance_sampler_ready", R"({"milestone":"quickCaptureReady"})").json,
            error("当前窗口不能写入该性能样本"));
  EXPECT_EQ(call(app(), "performance_sampler_ready", R"({"milestone":"startupFirstContent"})",
                 "quick-capture")
                .json,
            error("当前窗口不能写入该性能样本"));
  EXPECT_EQ(call(app(), "performance_sampler_record", R"({"metric":"autosave","durationMs":1})",
                 "quick-capture")
                .json,
            error("当前窗口不能写入该性能样本"));
  ASSERT_TRUE(quick->show());
  ASSERT_TRUE(quick->set_focus());
  EXPECT_EQ(call(app(), "performance_sampler_ready", R"({"milestone":"quickCaptureReady"})",
                 "quick-capture")
                .json,
            "null");
  EXPECT_EQ(call(app(), "performance_sampler_record", R"({"metric":"autosave","durationMs":"12"})")
                .shell_error,
            shell::ShellError::Kind::InvalidArgument);
  EXPECT_EQ(call(app(), "performance_sampler_record", R"({"metric":"typing","durationMs":1})")
                .shell_error,
            shell::ShellError::Kind::InvalidArgument);
}

}  // namespace
}  // namespace orbel::desktop::window_chrome
