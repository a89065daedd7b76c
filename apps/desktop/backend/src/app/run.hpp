#pragma once
// The desktop application's start: what the process does once the entry has ruled out the
// command-line modes.
//
// `run`, in this order:
//   1. builds the generated context on a thread of its own with an 8 MiB stack;
//   2. refuses a performance-sampling environment (any KEZ_ORBEL_PERFORMANCE_* variable);
//   3. queues the Markdown files named on the command line (at most 32 wait);
//   4. registers the managed states PerformanceSamplerState, PendingMarkdownOpenState,
//      PdfExportState, MainWindowStartupState, AppearanceSessionState and TitlebarRuntimeState,
//      in this order;
//   5. adds the plugins single-instance (a later start hands its arguments and working directory
//      to this process and exits 0), dialog, process, updater and global-shortcut, in this order;
//      a start that finds no running instance to hand over to holds the app data directory
//      (`hold_app_data_directory`) before it listens for later starts, and one that finds the
//      directory held by another program stops there, before anything of the directory is
//      opened (that program listens in another runtime directory);
//   6. sets the page-load handler (main-window reveal), the set-up hook and the command
//      dispatcher, builds the application and runs its event loop until exit.
// SIGINT and SIGTERM end the loop like an exit request (exit code 0).
//
// A start-up stop ends the process with exit code 101 and shows no window: `run` raises a panic
// carrying the stop's text (which the crash hook records once the diagnostics store is open),
// except for a context creation that itself panicked, which is reported by one line on standard
// error.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "app/startup_states.hpp"
#include "command/app_state.hpp"
#include "orbel/shell/app.hpp"
#include "orbel/shell/dialog.hpp"
#include "orbel/shell/single_instance.hpp"
#include "orbel/shell/updater.hpp"

namespace orbel::desktop::app {

inline constexpr std::string_view kQuickCaptureShortcut = "CommandOrControl+Shift+Space";
inline constexpr std::size_t kContextThreadStackBytes = 0x800000;

// What the built-in configuration gives the application: the shell's context (identity, window
// records, security policy, command access list, assets) and the updater's settings.
struct ApplicationContext {
  shell::Context shell;
  shell::UpdaterConfig updater;
};

struct RunOptions {
  // Builds the built-in configuration; called once, on the context thread. Required.
  std::function<ApplicationContext()> generate_context;
  // The process's arguments (program path first) and working directory; nothing: this process's.
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> cwd;
  // Environment lookups; empty: the process environment.
  EnvLookup env;
  // Where the single-instance lock and socket live and how a later start ends.
  shell::SingleInstanceOptions single_instance;
  // Whether the first start holds the app data directory before it listens for later starts.
  // Off only for tests whose set-up hook opens no data directory; `setup_app` holds it anyway.
  bool hold_data_directory = true;
  // The IPC socket; nothing: no socket (in-process tests).
  std::optional<shell::IpcSocketOptions> ipc_socket = shell::IpcSocketOptions{};
  // Answers native dialogs; null: a client of the IPC socket answers them.
  std::shared_ptr<shell::DialogProvider> dialogs;
  // The set-up hook; empty: `setup_app`.
  std::function<std::expected<void, StartupError>(shell::App&)> setup;
  shell::RuntimeOptions runtime;
};

// Why start-up stopped before the event loop ran.
struct StartupStop {
  std::string text;
  // The context creation panicked: its notice is this text, already past the panic hook.
  bool context_panicked = false;
};

// Steps 1 to 6 up to the built application (the event loop not yet run). A later start of the
// program hands over and ends inside this call (through `single_instance.exit_process`).
std::expected<std::unique_ptr<shell::App>, StartupStop> assemble_application(RunOptions options);

// The single-instance callback: queues the later start's Markdown files (relative to its own
// working directory), then shows the main window or rebuilds it when it was closed; a failure of
// the latter is recorded as "app_instance" / "main_window_restore_failed". Never fails.
void on_second_instance(shell::App& app, std::vector<std::string> args, std::string cwd);

// The exit's step on the workspace, when the exit is requested and before the calls in flight are
// waited for: the running searches stop at once (their calls answer ACCOUNT_SESSION_CHANGED) and
// none begins (`SearchConnections::close`), so that none holds the exit; the workspace
// maintenance ends after its current step (it is waited for when the state goes).
void on_exit_requested(commands::AppState& state);

// The whole application: assembles it, runs the event loop and answers the exit code. A stop
// panics (see above), except a panicked context creation, which answers 101 after its notice.
int run(RunOptions options);

}  // namespace orbel::desktop::app
