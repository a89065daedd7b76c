#pragma once
// The set-up hook: what the shell runs once, on the event-loop thread, when its loop is ready and
// before it serves any command. It turns an empty process into a running application, in this
// order:
//   1. find the app data directory ($XDG_DATA_HOME/com.kez.orbel, else
//      ~/.local/share/com.kez.orbel): "startup_filesystem" / "app_data_path_unavailable";
//   2. create it with its missing parents, hold it (an exclusive lock on its
//      "data-directory.lock" for the life of the process; see hold_app_data_directory) and make
//      it and everything in it the user's alone (ensure_private_directory, then a walk that
//      tightens what is ours and names what is not): "startup_filesystem" /
//      "app_data_directory_create_failed", or the lock's own line;
//   3. open the diagnostics store and start its uploader (never stops start-up: without a store
//      diagnostics go to standard error);
//   4. read the client debug settings and install the process's client debug state (a missing
//      or invalid file leaves debug off, silently);
//   5. open the profile store (installation identity, legacy and transition recoveries, the
//      guest profile): "startup_profile" with the profile error's reason code;
//   6. resolve the active profile (the guest): "startup_profile" as above;
//   7. open that profile's workspace database with the restart recovery: "startup_storage";
//   8. make sure its profile-state row exists: "startup_storage";
//   then manage AppState (the database and the profile's sources directory) and the profile
//   state (the store and the active profile).
// The source recovery, account runtime, sync and usage-report workers, quick-capture shortcut
// and title-bar steps follow these as their subsystems arrive. A guarded failure records its start-up diagnostic and returns the start-up
// error; nothing after it runs.

#include <expected>
#include <memory>
#include <string>

#include "app/startup_failure.hpp"
#include "orbel/core/base/fs.hpp"
#include "orbel/shell/app.hpp"
#include "orbel/storage/database/repository.hpp"
#include "workspace_profiles/profile_error.hpp"
#include "workspace_profiles/profile_store.hpp"

namespace orbel::desktop::agent {
class ByokCredentialStore;
}  // namespace orbel::desktop::agent

namespace orbel::desktop::app {

// The application identifier: names the app data and runtime directories.
inline constexpr std::string_view kAppIdentifier = "com.kez.orbel";

// Steps 1 and 2 without the lock: the app data directory, created 0700 or made private.
// Another user's entry that could be read as data stops start-up with a line on standard error
// naming it.
std::expected<std::string, StartupError> prepare_app_data_directory();

// The lock file of the data directory: one program at a time uses a data directory.
inline constexpr std::string_view kDataDirectoryLockFile = "data-directory.lock";

// Steps 1 and 2 with the lock, in the order: create the directory, lock it, make it private. The
// lock is kept until the process ends (a killed process loses it with its descriptors; children
// never inherit it), and the profile store's own ".workspace-profiles.lock" relies on it: that
// one excludes only the threads of this process. A later call in the same process answers the
// held directory at once. A directory held by another process stops start-up with a start-up
// error whose text is the one line naming the directory, and one whose lock file cannot be made
// (a read-only or full disk that holds none yet) or locked with a line naming the error; neither records a
// diagnostic, which would open the diagnostics store, and neither looks inside the directory.
std::expected<std::string, StartupError> hold_app_data_directory();

inline constexpr std::string_view kStartupProfilePhase = "startup_profile";

// Phase "startup_profile" with the reason code of `error`'s kind.
StartupError startup_profile_failure(const workspace_profiles::ProfileError& error);

// What steps 5 to 8 hand over: the opened store, the active profile and its open database.
struct ActiveWorkspace {
  workspace_profiles::ProfileStore store;
  workspace_profiles::WorkspaceProfile profile;
  storage::DocumentRepository repository;
};

// Steps 5 to 8 on the app data directory `directory` (absolute, existing). Profile changes go
// through `fs`; every database opened carries `clock`. Both must outlive the returned store and
// repository.
std::expected<ActiveWorkspace, StartupError> open_active_workspace(core::Fs& fs,
                                                                   const core::Clock& clock,
                                                                   const std::string& directory);

// The whole hook, for `shell::Builder::setup`.
// What end-to-end tests may change of the set-up; the defaults are the application's.
struct SetupOptions {
  // A PEM file of authorities the account runtime's and the diagnostics uploader's HTTP clients
  // trust instead of the system's, for a test build that runs against a TLS fake. Never set by
  // the application.
  std::string account_ca_file;
  // The same for the HTTP client of the user's own model provider.
  std::string byok_ca_file;
  // Replaces this platform's provider-key store (which holds nothing), for a test build that
  // saves and uses provider settings end to end. Never set by the application.
  std::shared_ptr<agent::ByokCredentialStore> byok_credentials;
};

std::expected<void, StartupError> setup_app(shell::App& app);
std::expected<void, StartupError> setup_app_with(shell::App& app, const SetupOptions& options);

}  // namespace orbel::desktop::app
