#pragma once
// The window-chrome runtime: the appearance session shared by every window, the main window's
// title-bar layout and performance sampling, with their managed states and commands.
//
// Appearance. The main window seeds the session and changes it; every change that differs from
// the stored snapshot gets the next revision (1 for the first) and is announced to every window
// as "appearance-session-changed" {preference, persisted, revision}, so a window can ignore a
// report older than the one it applied. Failures are answered as bare JSON texts:
// "appearance_session_unavailable" (poisoned state), "appearance_session_revision_exhausted"
// and "appearance_session_emit_failed" (the state is already stored).
//
// Title bar. The front end reports its zoom factor (0.8 to 1.5); the layout {18z, 28z, 20z} is
// stored and re-applied on the main window's resize, move, scale and focus-gain events. Windows
// here offer no way to move the system buttons, so re-applying ends after the window look-up.
//
// Performance sampling is not supported on this platform: start-up refuses its environment, so
// no session ever exists and the commands answer as they do without one (after the calling
// window's checks).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command/command_error.hpp"
#include "orbel/core/base/locks.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/shell/app.hpp"
#include "window_chrome/appearance_internal.hpp"

namespace orbel::desktop::window_chrome {

// --- appearance session ---

// The argument `snapshot`: {"preference":..,"persisted":..}, exactly these two members (or the
// array [preference, persisted]).
struct AppearanceSessionSnapshot {
  AppearancePreference preference = AppearancePreference::System;
  bool persisted = false;
  friend bool operator==(const AppearanceSessionSnapshot&,
                         const AppearanceSessionSnapshot&) = default;
};

struct AppearanceSession {
  std::uint64_t revision = 0;
  std::optional<AppearanceSessionSnapshot> snapshot;  // never emptied once set
};

struct AppearanceSessionState {
  core::NamedMutex<AppearanceSession> session{"appearance session"};
};

inline constexpr std::string_view kAppearanceChangedEvent = "appearance-session-changed";

// The view answered and announced: AppearanceSessionRecord {preference, persisted, revision}.
template <class T>
using AppearanceResult = std::expected<T, std::string_view>;

// The stored view when one exists; else, from "main" only, the given snapshot stored with
// revision 1 and announced; else (another window first) null.
AppearanceResult<std::optional<AppearanceSessionRecord>> initialize_appearance_session_snapshot(
    std::string_view window_label, shell::EventBus& events, AppearanceSessionState& state,
    const AppearanceSessionSnapshot& snapshot);

// Stores and announces a change; an unchanged snapshot is no change (no event, same revision).
AppearanceResult<void> set_appearance_session_snapshot(shell::EventBus& events,
                                                       AppearanceSessionState& state,
                                                       const AppearanceSessionSnapshot& snapshot);

// --- title bar ---

struct TitlebarRuntimeState {
  core::NamedMutex<std::optional<std::array<double, 3>>> layout{"title-bar runtime"};
};

// INVALID_WINDOW "只有主窗口可以调整标题栏位置。" from another window; INVALID_ZOOM_FACTOR
// "无法同步窗口标题栏位置。" outside [0.8, 1.5] or not finite; TITLEBAR_STATE_UNAVAILABLE
// "无法保存窗口标题栏位置。" for a poisoned state. Stores {18z, 28z, 20z}.
commands::Result<void> sync_main_window_traffic_lights(std::string_view window_label,
                                                       TitlebarRuntimeState& state,
                                                       double zoom_factor);

// Installs the title-bar handler on the window "main", when it exists (else nothing).
void watch_main_window_titlebar(shell::App& app);

// What the handler does for one event of the main window: answers whether it looked the window
// up to apply a stored layout (resized, moved, scale changed or focus gained, with a layout).
bool on_main_window_event(shell::App& app, TitlebarRuntimeState& state,
                          const shell::WindowEvent& event);

// --- performance sampling ---

enum class PerformanceMetric : std::uint8_t {
  EditorInput,
  Autosave,
  QuickCapture,
  AgentFirstProgress
};
enum class PerformanceMilestone : std::uint8_t {
  StartupFirstContent,
  WarmStartReady,
  QuickCaptureReady
};

// No sampling session exists on this platform.
struct PerformanceSamplerState {};

// The quick-capture latency mark: set on a shortcut press in an interactive session, cleared
// when the window cannot be presented. Without a session both do nothing.
void mark_quick_capture_started(PerformanceSamplerState& state);
void clear_quick_capture_mark(PerformanceSamplerState& state);

// The commands (code PERFORMANCE_SAMPLER_ERROR): the label rule ("当前窗口不能写入该性能样本"),
// then the window state check ("无法确认采样窗口状态" when the window is gone, "采样窗口尚未可交互"
// unless it is visible, focused and not minimised), then, with no session, success.
commands::Result<void> performance_sampler_ready(const shell::Window& window,
                                                 PerformanceSamplerState& state,
                                                 PerformanceMilestone milestone);
commands::Result<void> performance_sampler_record(const shell::Window& window,
                                                  PerformanceSamplerState& state,
                                                  PerformanceMetric metric, double duration_ms);

// {"enabled":false,"mode":null} here; "main" and "quick-capture" only.
struct PerformanceSamplerStatus {
  bool enabled = false;
  std::optional<std::string> mode;
};
commands::Result<PerformanceSamplerStatus> performance_sampler_status(
    std::string_view window_label, const PerformanceSamplerState& state);

}  // namespace orbel::desktop::window_chrome

namespace orbel::core {
ORBEL_DECLARE_JSON_CODEC(desktop::window_chrome::AppearanceSessionSnapshot)
ORBEL_DECLARE_JSON_CODEC(desktop::window_chrome::PerformanceMetric)
ORBEL_DECLARE_JSON_CODEC(desktop::window_chrome::PerformanceMilestone)
ORBEL_DECLARE_JSON_CODEC(desktop::window_chrome::PerformanceSamplerStatus)
}  // namespace orbel::core
