/*
 * Brings the hidden main window into view and rebuilds it when it is gone. The page-load handler
 * and the start-up command both go through `reveal_main_window_after_page_load`, a second start
 * through `find_or_recreate_main_window`, and both paths end in `show_main_window`. They decide
 * under the state's lock, release it, then touch the window, and set `reveal_pending` again when
 * showing fails.
 */
#include "app/main_window.hpp"

#include <limits>

#include "diagnostics/recording.hpp"

namespace orbel::desktop::app {
namespace {

constexpr std::string_view kRecreateFailed = "main window could not be found or recreated";

}  // namespace

MainWindowStartup MainWindowStartupState::snapshot() {
  // The copy is made before the temporary lock guard is destroyed, so the three fields belong
  // together.
  return *startup.lock_ignoring_poison();
}

// Steps already done are not undone: if only focusing fails, the window stays visible and a retry
// repeats all three.
std::expected<void, std::string> show_main_window(shell::Window& window) {
  if (!window.show()) return std::unexpected(std::string("main window could not be shown"));
  if (!window.unminimize()) {
    return std::unexpected(std::string("main window could not be unminimized"));
  }
  if (!window.set_focus()) return std::unexpected(std::string("main window could not be focused"));
  return {};
}

std::expected<void, std::string> reveal_main_window_after_page_load(MainWindowStartupState& state,
                                                                    shell::Window& window) {
  bool was_pending = false;
  {
    // The flag is read and cleared under one lock, so two signals cannot both take the reveal. The
    // ready mark is set even when nothing is pending, which lets a later second start show the
    // window at once.
    auto fields = state.startup.lock_ignoring_poison();
    fields->ready_generation = fields->window_generation;
    was_pending = fields->reveal_pending;
    fields->reveal_pending = false;
  }
  // Nothing pending counts as success, so the later of the two signals does not report an error.
  if (!was_pending) return {};
  auto shown = show_main_window(window);
  if (!shown) {
    // The next readiness signal or the next second start tries again.
    state.startup.lock_ignoring_poison()->reveal_pending = true;
    return shown;
  }
  return {};
}

void on_main_window_page_load(shell::App& app, shell::Window& webview,
                              const shell::PageLoadEvent& event) {
  if (webview.label() != kMainWindowLabel || event.kind != shell::PageLoadKind::Finished) return;
  auto window = app.get_window(kMainWindowLabel);
  auto* state = app.try_state<MainWindowStartupState>();
  if (!window || state == nullptr) return;
  if (!reveal_main_window_after_page_load(*state, *window)) {
    (void)diagnostics::record_background_diagnostic("startup_window",
                                                    "main_window_page_load_reveal_failed");
  }
}

commands::Result<void> main_startup_shell_ready(
    shell::Window& window, MainWindowStartupState& state) {
  if (window.label() != kMainWindowLabel) {
    return std::unexpected(
        commands::command_error("MAIN_STARTUP_FORBIDDEN", "当前窗口不能控制主窗口启动状态"));
  }
  if (!reveal_main_window_after_page_load(state, window)) {
    return std::unexpected(
        commands::command_error("MAIN_STARTUP_UNAVAILABLE", "主窗口暂时无法显示"));
  }
  return {};
}

std::expected<void, std::string> find_or_recreate_main_window(shell::App& app,
                                                              MainWindowStartupState& state) {
  auto window = app.get_window(kMainWindowLabel);
  if (!window) {
    {
      // Done before the build, so that a ready signal from the new page counts for the new
      // generation and is not wiped afterwards. For example, generation 1 with ready mark 1
      // becomes generation 2 with no mark.
      auto fields = state.startup.lock_ignoring_poison();
      if (fields->window_generation != std::numeric_limits<std::uint64_t>::max()) {
        ++fields->window_generation;
      }
      // Clearing the mark also covers a generation stuck at its maximum, where an old mark would
      // otherwise still match.
      fields->ready_generation.reset();
      fields->reveal_pending = true;
    }
    const shell::WindowConfig* record = nullptr;
    for (const auto& config : app.context().windows) {
      if (config.label == kMainWindowLabel) {
        record = &config;
        break;
      }
    }
    // On this and the next failure the advanced generation and the pending reveal stay as set.
    if (record == nullptr) return std::unexpected(std::string(kRecreateFailed));
    // The record is used as it stands, so the window comes back hidden with its configured size,
    // URL and title.
    auto built = app.build_window(*record);
    if (!built) return std::unexpected(std::string(kRecreateFailed));
    window = std::move(*built);
  }
  {
    auto fields = state.startup.lock_ignoring_poison();
    // An empty optional differs from every number, so a rebuilt window whose page has not reported
    // lands here. The result is success although nothing is shown yet.
    if (fields->ready_generation != fields->window_generation) {
      // Absent, or the page of an older window: the page-load handler or the command reveals it.
      fields->reveal_pending = true;
      return {};
    }
    // Cleared before showing, so a ready signal arriving meanwhile does not show the window a
    // second time.
    fields->reveal_pending = false;
  }
  auto shown = show_main_window(*window);
  if (!shown) {
    state.startup.lock_ignoring_poison()->reveal_pending = true;
    return shown;
  }
  return {};
}

}  // namespace orbel::desktop::app
