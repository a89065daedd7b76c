#pragma once
// The main window's reveal and recreation.
//
// The main window (label "main") is created hidden. It is shown, restored and focused once its
// page is ready, which two signals report in either order: the page-load event "finished" of the
// main window and the command `main_startup_shell_ready`. Whichever comes first takes the one
// pending reveal; the other finds nothing to do. A second start of the program shows the window
// again or, when it was closed, rebuilds it from its configuration record (next generation) and
// leaves the reveal pending until the new page is ready.
//
// `MainWindowStartupState` is locked only while its fields are read or written, never across a
// window operation. Its lock is taken over even when a panic left it poisoned: every
// intermediate form of the three fields is usable.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "command/command_error.hpp"
#include "orbel/core/base/locks.hpp"
#include "orbel/shell/app.hpp"
#include "orbel/shell/window.hpp"

namespace orbel::desktop::app {

inline constexpr std::string_view kMainWindowLabel = "main";

struct MainWindowStartup {
  // The window generation whose page last reported ready.
  std::optional<std::uint64_t> ready_generation;
  // The generation of the current main window; advanced (saturating) at every rebuild.
  std::uint64_t window_generation = 1;
  // A reveal waits for the page to become ready.
  bool reveal_pending = true;
};

// Managed state (registered fourth at start-up).
struct MainWindowStartupState {
  core::NamedMutex<MainWindowStartup> startup{"main window startup"};

  // A copy of the fields. For tests and diagnostics.
  MainWindowStartup snapshot();
};

// Shows, unminimizes and focuses `window`, stopping at the first failure with "main window could
// not be shown", "... unminimized" or "... focused" (the shell's own error is dropped).
std::expected<void, std::string> show_main_window(shell::Window& window);

// Takes the pending reveal: marks the current generation ready and clears the pending flag; when
// a reveal was pending, shows `window`, putting the flag back when that fails.
std::expected<void, std::string> reveal_main_window_after_page_load(MainWindowStartupState& state,
                                                                    shell::Window& window);

// The page-load handler: for a finished load of the window labelled "main" only, takes the reveal;
// a failure is recorded as "startup_window" / "main_window_page_load_reveal_failed".
void on_main_window_page_load(shell::App& app, shell::Window& webview,
                              const shell::PageLoadEvent& event);

// The command body: MAIN_STARTUP_FORBIDDEN "当前窗口不能控制主窗口启动状态" from any window but
// "main" (state untouched); otherwise takes the reveal with `window`, answering
// MAIN_STARTUP_UNAVAILABLE "主窗口暂时无法显示" when showing failed. Neither records a diagnostic.
commands::Result<void> main_startup_shell_ready(
    shell::Window& window, MainWindowStartupState& state);

// The second-start path: when no window "main" lives, advances the generation, clears the ready
// mark, sets the reveal pending and rebuilds the window hidden from the configuration's first
// record labelled "main" ("main window could not be found or recreated" when there is none or
// the build fails). Then shows it at once only when its current generation's page is ready;
// otherwise leaves the reveal pending for the page-load handler.
std::expected<void, std::string> find_or_recreate_main_window(shell::App& app,
                                                              MainWindowStartupState& state);

}  // namespace orbel::desktop::app
