#pragma once
// The set-up hook: what the shell runs once, on the event-loop thread, when its loop is ready and
// before it serves any command. It turns an empty process into a running application, in this
// order:
//   1. find the app data directory ($XDG_DATA_HOME/com.kez.orbel, else
//      ~/.local/share/com.kez.orbel): "startup_filesystem" / "app_data_path_unavailable";
//   2. create it with its missing parents: "startup_filesystem" /
//      "app_data_directory_create_failed";
//   3. open the diagnostics store and start its uploader (never stops start-up: without a store
//      diagnostics go to standard error);
//   4. read the client debug settings and install the process's client debug state (a missing
//      or invalid file leaves debug off, silently).
// The profile, workspace database, source recovery, account runtime, application state, sync
// and usage-report workers, quick-capture shortcut and title-bar steps follow these as their
// subsystems arrive. A guarded failure records its start-up diagnostic and returns the start-up
// error; nothing after it runs.

#include <expected>
#include <string>

#include "app/startup_failure.hpp"
#include "orbel/shell/app.hpp"

namespace orbel::desktop::app {

// The application identifier: names the app data and runtime directories.
inline constexpr std::string_view kAppIdentifier = "com.kez.orbel";

// Steps 1 and 2: the app data directory, created (mode 0700 for a new last component).
std::expected<std::string, StartupError> prepare_app_data_directory();

// The whole hook, for `shell::Builder::setup`.
std::expected<void, StartupError> setup_app(shell::App& app);

}  // namespace orbel::desktop::app
