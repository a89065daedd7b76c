/*
 * Keeps the appearance session and the title-bar layout behind named mutexes and answers the
 * sampling commands from window checks alone. An appearance change is compared, numbered and
 * stored under the lock, then announced after the lock is released, so the stored state is always
 * ahead of the event. The title-bar command stores a layout that later window events read back;
 * until one has been stored those events do nothing. The sampling functions never touch their
 * state object: a call that passes the checks succeeds without recording anything.
 */
#include "window_chrome/chrome_states.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

using desktop::window_chrome::AppearanceSessionSnapshot;
using desktop::window_chrome::PerformanceMetric;
using desktop::window_chrome::PerformanceMilestone;
using desktop::window_chrome::PerformanceSamplerStatus;

namespace {

const JsonRecord<AppearanceSessionSnapshot>& snapshot_record() {
  using namespace json;
  using R = AppearanceSessionSnapshot;
  // Unknown members are refused, so a session record, which also carries "revision", cannot be
  // sent back unchanged as a snapshot.
  static const JsonRecord<R> record{"AppearanceSessionSnapshot",
                                    required("preference", &R::preference),
                                    required("persisted", &R::persisted), deny_unknown_fields};
  return record;
}

const JsonEnum<PerformanceMetric>& metric_enum() {
  // Matched to the enumerators by position, so this order must follow the declaration of
  // PerformanceMetric.
  static const JsonEnum<PerformanceMetric> names(
      {"editorInput", "autosave", "quickCapture", "agentFirstProgress"});
  return names;
}

const JsonEnum<PerformanceMilestone>& milestone_enum() {
  static const JsonEnum<PerformanceMilestone> names(
      {"startupFirstContent", "warmStartReady", "quickCaptureReady"});
  return names;
}

const JsonRecord<PerformanceSamplerStatus>& status_record() {
  using namespace json;
  using R = PerformanceSamplerStatus;
  static const JsonRecord<R> record{"PerformanceSamplerStatus", required("enabled", &R::enabled),
                                    optional_null("mode", &R::mode)};
  return record;
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(AppearanceSessionSnapshot, snapshot_record)
ORBEL_DEFINE_JSON_CODEC(PerformanceMetric, metric_enum)
ORBEL_DEFINE_JSON_CODEC(PerformanceMilestone, milestone_enum)
ORBEL_DEFINE_JSON_CODEC(PerformanceSamplerStatus, status_record)

}  // namespace orbel::core

namespace orbel::desktop::window_chrome {
namespace {

using commands::command_error;

constexpr std::string_view kMainWindow = "main";
constexpr std::string_view kQuickCaptureWindow = "quick-capture";
// Appearance errors travel as string views, so their texts must outlive the call; these constants
// refer to literals, which last as long as the program.
constexpr std::string_view kUnavailable = "appearance_session_unavailable";
constexpr std::string_view kRevisionExhausted = "appearance_session_revision_exhausted";
constexpr std::string_view kEmitFailed = "appearance_session_emit_failed";

AppearanceSessionRecord view_of(const AppearanceSessionSnapshot& snapshot, std::uint64_t revision) {
  return {snapshot.preference, snapshot.persisted, revision};
}

bool announce(shell::EventBus& events, const AppearanceSessionRecord& view) {
  return events.emit(kAppearanceChangedEvent, core::to_json_string(view)).has_value();
}

commands::CommandError sampler_error(std::string_view message) {
  return command_error("PERFORMANCE_SAMPLER_ERROR", message);
}

// The window must be visible, focused and not minimised for a sample to mean anything.
commands::Result<void> check_sampling_window(const shell::Window& window) {
  const shell::WindowState state = window.state();
  // Tested first so that a window that is gone gets its own message instead of the one for a
  // window that is not interactive yet.
  if (state.destroyed) return std::unexpected(sampler_error("无法确认采样窗口状态"));
  if (!state.visible || state.minimized || !state.focused) {
    return std::unexpected(sampler_error("采样窗口尚未可交互"));
  }
  return {};
}

}  // namespace

AppearanceResult<std::optional<AppearanceSessionRecord>> initialize_appearance_session_snapshot(
    std::string_view window_label, shell::EventBus& events, AppearanceSessionState& state,
    const AppearanceSessionSnapshot& snapshot) {
  AppearanceSessionRecord view;
  {
    auto session = state.session.lock();
    if (!session) return std::unexpected(kUnavailable);
    // A stored snapshot wins over the argument for every window, "main" included, so a repeated
    // call returns the current view without a new revision or an event.
    if ((*session)->snapshot) return view_of(*(*session)->snapshot, (*session)->revision);
    // Only the main window owns the choice; the others learn it from the event.
    if (window_label != kMainWindow) return std::nullopt;
    (*session)->revision = 1;
    (*session)->snapshot = snapshot;
    view = view_of(snapshot, 1);
  }
  // A failed announcement does not undo the store: the session keeps revision 1, and a later
  // initialize call returns that view as a success.
  if (!announce(events, view)) return std::unexpected(kEmitFailed);
  return view;
}

AppearanceResult<void> set_appearance_session_snapshot(shell::EventBus& events,
                                                       AppearanceSessionState& state,
                                                       const AppearanceSessionSnapshot& snapshot) {
  AppearanceSessionRecord view;
  {
    auto session = state.session.lock();
    if (!session) return std::unexpected(kUnavailable);
    AppearanceSession& current = **session;
    // Comes before the exhaustion test, so repeating the stored snapshot succeeds even at the
    // highest revision.
    if (current.snapshot && *current.snapshot == snapshot) return {};
    // Adding one to the largest value would wrap to 0, and windows that compare revisions would
    // take the newest change for an old one.
    if (current.snapshot && current.revision == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(kRevisionExhausted);
    }
    // A set may come before any initialize and then seeds the session itself. For example, a first
    // dark snapshot gets revision 1, a light one 2, and light again returns above and stays at 2.
    current.revision = current.snapshot ? current.revision + 1 : 1;
    current.snapshot = snapshot;
    view = view_of(snapshot, current.revision);
  }
  // With the lock released, two concurrent changes may be announced in either order; the revision
  // in each view tells receivers which is newer.
  if (!announce(events, view)) return std::unexpected(kEmitFailed);
  return {};
}

// Each successful call replaces the whole layout. A zoom factor of 1.5 stores {27, 42, 30}, and 1
// stores {18, 28, 20}.
commands::Result<void> sync_main_window_traffic_lights(std::string_view window_label,
                                                       TitlebarRuntimeState& state,
                                                       double zoom_factor) {
  if (window_label != kMainWindow) {
    return std::unexpected(command_error("INVALID_WINDOW", "只有主窗口可以调整标题栏位置。"));
  }
  // NaN compares false with both bounds and would pass the range test alone, hence the finite
  // check. Both 0.8 and 1.5 are accepted.
  if (!std::isfinite(zoom_factor) || zoom_factor < 0.8 || zoom_factor > 1.5) {
    return std::unexpected(command_error("INVALID_ZOOM_FACTOR", "无法同步窗口标题栏位置。"));
  }
  auto layout = state.layout.lock();
  if (!layout) {
    return std::unexpected(command_error("TITLEBAR_STATE_UNAVAILABLE", "无法保存窗口标题栏位置。"));
  }
  **layout = std::array<double, 3>{18 * zoom_factor, 28 * zoom_factor, 20 * zoom_factor};
  return {};
}

bool on_main_window_event(shell::App& app, TitlebarRuntimeState& state,
                          const shell::WindowEvent& event) {
  switch (event.kind) {
    case shell::WindowEventKind::Resized:
    case shell::WindowEventKind::Moved:
    case shell::WindowEventKind::ScaleFactorChanged:
    case shell::WindowEventKind::Focused:
      break;
    // Other event kinds leave before the lock is taken.
    default:
      return false;
  }
  std::optional<std::array<double, 3>> layout;
  {
    auto guard = state.layout.lock();
    if (!guard) return false;  // a poisoned state counts as no layout
    // Copied out so that the lock is no longer held during the window look-up below.
    layout = **guard;
  }
  if (!layout) return false;
  // The windows of this platform cannot move their system buttons: applying the layout ends
  // with finding the window.
  (void)app.get_window(kMainWindow);
  return true;
}

void watch_main_window_titlebar(shell::App& app) {
  auto main = app.get_window(kMainWindow);
  auto* state = app.try_state<TitlebarRuntimeState>();
  if (!main || state == nullptr) return;
  // The handler keeps a reference to the app and a bare pointer to the state, so both must outlive
  // its registration on the window.
  main->on_window_event([&app, state](shell::Window&, const shell::WindowEvent& event) {
    (void)on_main_window_event(app, *state, event);
  });
}

void mark_quick_capture_started(PerformanceSamplerState&) {}
void clear_quick_capture_mark(PerformanceSamplerState&) {}

commands::Result<void> performance_sampler_ready(const shell::Window& window,
                                                 PerformanceSamplerState&,
                                                 PerformanceMilestone milestone) {
  // Only QuickCaptureReady is expected from "quick-capture"; the two start-up milestones must come
  // from "main". The label is checked before the window state, so a wrong window gets the label
  // message even when it is hidden.
  const std::string_view expected =
      milestone == PerformanceMilestone::QuickCaptureReady ? kQuickCaptureWindow : kMainWindow;
  if (window.label() != expected) {
    return std::unexpected(sampler_error("当前窗口不能写入该性能样本"));
  }
  ORBEL_TRY(check_sampling_window(window));
  return {};  // no session: nothing is written
}

// The metric and the duration are ignored, so no value of either is refused here. Even the
// QuickCapture metric must be reported by "main".
commands::Result<void> performance_sampler_record(const shell::Window& window,
                                                  PerformanceSamplerState&, PerformanceMetric,
                                                  double) {
  if (window.label() != kMainWindow) {
    return std::unexpected(sampler_error("当前窗口不能写入该性能样本"));
  }
  ORBEL_TRY(check_sampling_window(window));
  return {};  // no session: nothing is written
}

commands::Result<PerformanceSamplerStatus> performance_sampler_status(
    std::string_view window_label, const PerformanceSamplerState&) {
  if (window_label != kMainWindow && window_label != kQuickCaptureWindow) {
    return std::unexpected(sampler_error("当前窗口不能写入该性能样本"));
  }
  // The defaults are the answer: sampling disabled and no mode.
  return PerformanceSamplerStatus{};
}

}  // namespace orbel::desktop::window_chrome
