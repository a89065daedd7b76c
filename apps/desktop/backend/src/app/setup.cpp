#include "app/setup.hpp"

#include <fmt/format.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "account/bindings.hpp"
#include "account/usage_report.hpp"
#include "agent/byok/commands.hpp"
#include "cloud/cloud_client.hpp"
#include "command/app_state.hpp"
#include "diagnostics/client_debug.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/store.hpp"
#include "diagnostics/upload.hpp"
#include "markdown_import/pending_markdown.hpp"
#include "orbel/shell/file_lock.hpp"
#include "orbel/shell/paths.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "quick_capture/window.hpp"
#include "sources/source_files.hpp"
#include "task_runtime/bindings/task_runtime_state.hpp"
#include "task_runtime/scheduler/agent_task_scheduler.hpp"
#include "window_chrome/chrome_states.hpp"
#include "workspace_profiles/active_profile.hpp"
#include "workspace_profiles/profile_switch.hpp"
#include "workspace_profiles/sign_in_switch.hpp"
#include "workspace_profiles/startup.hpp"
#include "workspace_sync/sign_in_switch.hpp"
#include "workspace_sync/sync_worker.hpp"

namespace orbel::desktop::app {

namespace {

// The walk's findings; nftw passes no context of its own.
struct PrivateTreeWalk {
  uid_t owner = 0;
  std::string refused;  // why start-up must stop, naming the entry
};
thread_local PrivateTreeWalk* current_walk = nullptr;

bool ends_with_lock(std::string_view name) { return name.ends_with(".lock"); }

int visit_entry(const char* path, const struct stat* st, int type, FTW* at) {
  auto& walk = *current_walk;
  if (at->level == 0) return FTW_CONTINUE;  // the directory itself is already private
  if (type == FTW_NS) {
    walk.refused = fmt::format("{} cannot be inspected", path);
    return FTW_STOP;
  }
  // A directory that cannot be read (FTW_DNR) is judged like any other entry: refused when it is
  // another user's, else only its mode is tightened (what it holds the program never reads).
  if (st->st_uid != walk.owner) {
    // Planted while the directory was open. A link, a socket or a lock holds nothing of ours and
    // is removed; anything else could be read as our data and is left for the user to judge.
    const std::string_view name = std::string_view(path).substr(static_cast<std::size_t>(at->base));
    const bool disposable = S_ISLNK(st->st_mode) || S_ISSOCK(st->st_mode) ||
                            S_ISFIFO(st->st_mode) || (S_ISREG(st->st_mode) && ends_with_lock(name));
    if (disposable && ::unlink(path) == 0) return FTW_CONTINUE;
    walk.refused = fmt::format(
        "{} belongs to uid {}, not to this user (uid {}); move it out of the data directory",
        path, st->st_uid, walk.owner);
    return FTW_STOP;
  }
  if (S_ISLNK(st->st_mode)) return FTW_CONTINUE;
  if ((st->st_mode & 077) != 0 && (S_ISDIR(st->st_mode) || S_ISREG(st->st_mode)) &&
      ::chmod(path, st->st_mode & 0700) != 0) {
    walk.refused = fmt::format("cannot restrict {} to its owner: {}", path, std::strerror(errno));
    return FTW_STOP;
  }
  return FTW_CONTINUE;
}

// Every entry under `directory` (already ours and 0700) becomes ours alone: a directory or file
// of ours that others could read is tightened, another user's link, socket or lock is removed, and
// any other entry of theirs is named in the answer. Nothing is followed through a link.
std::optional<std::string> make_tree_private(const std::string& directory) {
  PrivateTreeWalk walk{::geteuid(), {}};
  current_walk = &walk;
  const int rc = ::nftw(directory.c_str(), visit_entry, 16, FTW_PHYS | FTW_MOUNT | FTW_ACTIONRETVAL);
  current_walk = nullptr;
  if (!walk.refused.empty()) return walk.refused;
  if (rc != 0) return fmt::format("cannot walk {}: {}", directory, std::strerror(errno));
  return std::nullopt;
}

// The stop of a step-2 refusal: the start-up error carries only a diagnostic id, so the user
// learns here what to move.
StartupError directory_refused(const std::string& refused) {
  std::fprintf(stderr, "kez-orbel: %s\n", refused.c_str());
  return startup_failure_error(kStartupFilesystemPhase, "app_data_directory_create_failed");
}

// Step 1 and the first half of step 2: the directory itself exists, ours and 0700.
std::expected<std::string, StartupError> create_app_data_directory() {
  auto directory = shell::app_data_dir(kAppIdentifier);
  if (!directory) {
    return std::unexpected(
        startup_failure_error(kStartupFilesystemPhase, "app_data_path_unavailable"));
  }
  // Private before anything in it is read or written: another user who could list it would read
  // the diagnostics, rename profiles and plant files.
  if (auto made = shell::ensure_private_directory(*directory); !made) {
    return std::unexpected(directory_refused(made.error().message));
  }
  return std::move(*directory);
}

// The data directory this process holds. Never released: the lock is this process's for its
// whole life (the kernel drops it at exit, or at the exec of a restart), so that nothing still
// running in it at exit shares the databases with a newer start.
struct HeldDataDirectory {
  std::string path;
  shell::FileLock lock;
};
std::mutex held_mutex;
HeldDataDirectory* held_directory = nullptr;

}  // namespace

std::expected<std::string, StartupError> prepare_app_data_directory() {
  auto directory = ORBEL_TRY(create_app_data_directory());
  if (auto refused = make_tree_private(directory)) {
    return std::unexpected(directory_refused(*refused));
  }
  return directory;
}

std::expected<std::string, StartupError> hold_app_data_directory() {
  std::lock_guard guard(held_mutex);
  if (held_directory != nullptr) return held_directory->path;
  auto directory = ORBEL_TRY(create_app_data_directory());
  // Taken before the walk: a start that must give way reads nothing in the directory.
  auto lock = shell::try_lock_file(directory + "/" + std::string(kDataDirectoryLockFile));
  // No diagnostic for these: recording one would open the diagnostics store of a directory this
  // start must keep out of. The line is the whole report.
  if (!lock) {
    return std::unexpected(StartupError{
        fmt::format("cannot lock the data directory {}: {}", directory, lock.error().message)});
  }
  if (!*lock) {
    return std::unexpected(StartupError{fmt::format(
        "the data directory {} is in use by another running Kez Orbel, which listens for later "
        "starts in another runtime directory (XDG_RUNTIME_DIR); this start opened nothing but "
        "its lock files",
        directory)});
  }
  if (auto refused = make_tree_private(directory)) {
    return std::unexpected(directory_refused(*refused));
  }
  held_directory = new HeldDataDirectory{directory, std::move(**lock)};
  return directory;
}

StartupError startup_profile_failure(const workspace_profiles::ProfileError& error) {
  return startup_failure_error(kStartupProfilePhase, error.reason_code());
}

std::expected<ActiveWorkspace, StartupError> open_active_workspace(core::Fs& fs,
                                                                   const core::Clock& clock,
                                                                   const std::string& directory) {
  auto store = ORBEL_TRY_AS(workspace_profiles::open_profile_store(fs, clock, directory),
                            startup_profile_failure);
  auto profile =
      ORBEL_TRY_AS(workspace_profiles::resolve_active_profile(store), startup_profile_failure);
  auto repository =
      ORBEL_TRY_AS(storage::open_active_workspace_database(profile.database_path, clock),
                   startup_storage_failure);
  ORBEL_TRY_AS(storage::ensure_profile_state(repository), startup_storage_failure);
  // Source storage left half done by an earlier run: finish or undo interrupted deletions, purge
  // removed sources whose retention ended, then drop files that no row names.
  const std::string& sources_directory = profile.sources_directory;
  if (auto recovered = sources::recover_source_files(repository, sources_directory); !recovered) {
    return std::unexpected(startup_failure_error(
        "startup_source_recovery", sources::source_recovery_error_reason(recovered.error())));
  }
  if (auto purged = sources::purge_source_file(repository, sources_directory); !purged) {
    return std::unexpected(
        startup_failure_error("startup_removed_source_cleanup", purged.error().code));
  }
  sources::run_startup_cleanup(repository, sources_directory);
  return ActiveWorkspace{std::move(store), std::move(profile), std::move(repository)};
}

namespace {

// Sign-out's way back to the guest workspace: the prepared switch holds the workspace locks
// until the account side installs it, or lets them go when it drops it.
account::WorkspaceSwitch guest_workspace_switch(shell::App& app) {
  return [&app]() -> commands::Result<account::PreparedWorkspace> {
    auto* state = app.try_state<commands::AppState>();
    auto* profiles = app.try_state<workspace_profiles::ActiveProfileState>();
    if (state == nullptr || profiles == nullptr) {
      return std::unexpected(commands::CommandError{
          "LOCAL_STATE_UNAVAILABLE", "workspace profile transition is unavailable", {}});
    }
    {
      // Already on the guest (every sign-in so far stays there): nothing to reopen, and a session
      // view of a signed-out user must not reopen the workspace under the commands using it.
      auto active = ORBEL_TRY(commands::lock_state_mutex(profiles->active_profile));
      if (active->is_guest()) return account::PreparedWorkspace{[] {}};
    }
    auto prepared =
        ORBEL_TRY(workspace_profiles::switch_account_workspace_profile(*state, *profiles));
    auto held = std::make_shared<workspace_profiles::ProfileSwitch>(std::move(prepared));
    return account::PreparedWorkspace{
        [held] { workspace_profiles::install_profile_repository(std::move(*held)); }};
  };
}

// The sign-in side: the signed-in account's own workspace becomes the active one.
account::AccountRuntimeState::WorkspaceStep account_workspace_switch(shell::App& app) {
  return [&app](const std::string& user_id,
                const account::AccountSyncContext& context) -> commands::Result<void> {
    auto* state = app.try_state<commands::AppState>();
    auto* profiles = app.try_state<workspace_profiles::ActiveProfileState>();
    if (state == nullptr || profiles == nullptr) {
      return std::unexpected(commands::CommandError{
          "LOCAL_STATE_UNAVAILABLE", "workspace profile transition is unavailable", {}});
    }
    return workspace_sync::apply_account_session_to_workspace(
        workspace_sync::SyncWorkspaceAccess{*state, *profiles}, user_id, context);
  };
}

}  // namespace

std::expected<void, StartupError> setup_app(shell::App& app) { return setup_app_with(app, {}); }

std::expected<void, StartupError> setup_app_with(shell::App& app, const SetupOptions& options) {
  // A performance session could override the app data directory; on this platform
  // PerformanceSamplerState never holds one, so the shell's directory is always the one. The
  // start has held it since before it listened for later starts, unless it was assembled
  // without that; then it is taken here, still before anything in it is opened.
  auto directory = ORBEL_TRY(hold_app_data_directory());

  // The uploader talks to the same services as the account runtime and trusts what it trusts.
  diagnostics::open_diagnostics_store(
      directory, [ca_file = options.account_ca_file](
                     diagnostics::DiagnosticsWakeReceiver receiver,
                     std::shared_ptr<diagnostics::DiagnosticsRuntime> runtime) {
        diagnostics::diagnostics_uploader_thread(std::move(receiver), std::move(runtime), ca_file);
      });
  diagnostics::read_client_debug_settings(directory);

  // The application's one clock: every repository and profile store stamps time with it.
  app.manage<core::SystemClock>();
  const core::Clock& clock = *app.try_state<core::SystemClock>();
  auto workspace = ORBEL_TRY(open_active_workspace(core::default_fs(), clock, directory));
  std::string source_root = workspace.profile.sources_directory;
  // Built once, after the workspace database is open; never fails (an unusable configuration
  // becomes the error every account command answers).
  account::AccountRuntimeOptions account_options;
  account_options.ca_file = options.account_ca_file;
  auto account_runtime = account::init_account_runtime(workspace.store.identity.device_id,
                                                       directory, std::move(account_options));
  // The uploader learns its target (and the account's token, while one is usable) from here on.
  diagnostics::diagnostics_installation_key(workspace.store.identity.device_id,
                                            account::diagnostics_account(account_runtime));
  account::AccountRuntimeState account_state{std::move(account_runtime),
                                             guest_workspace_switch(app)};
  account_state.apply_session_to_workspace = account_workspace_switch(app);
  app.manage<account::AccountRuntimeState>(std::move(account_state));
  agent::ByokProviderRuntimeOptions byok_options;
  byok_options.ca_file = options.byok_ca_file;
  byok_options.credentials = options.byok_credentials;
  // One provider runtime for the provider-key commands and the task attempts' model clients.
  auto byok_provider = agent::create_byok_provider_runtime(std::move(byok_options));
  auto byok_runtime = std::make_shared<agent::ByokRuntime>(byok_provider);
  // Deleted settings: the next model call of that profile tries the gateway first again.
  auto settings_deleted = [byok_runtime](const std::string& quota_key) {
    byok_runtime->clear_personal_quota_exhausted(quota_key);
  };
  app.manage<agent::ByokCommandState>(
      agent::ByokCommandState{byok_provider, std::move(settings_deleted)});
  // The cloud integration client trusts what the account runtime trusts.
  cloud::CloudClientOptions cloud_options;
  cloud_options.ca_file = options.account_ca_file;
  auto cloud_client = cloud::cloud_integration_http_client(std::move(cloud_options));
  if (auto* managed_account = app.try_state<account::AccountRuntimeState>()) {
    // Before a sign-in's code check or a sign-out (and after an organization switch): provider
    // work of the old session stops (the generation moves on) and no quota exhaustion of it is
    // carried over.
    managed_account->clear_quota_exhaustion_cache = [byok_runtime] {
      byok_runtime->clear_quota_exhaustion_cache();
    };
    // The cloud session of a signed-out account is dropped with it.
    managed_account->session_changed = [cloud_client] {
      cloud::clear_cloud_session_cache(*cloud_client);
    };
  }
  task_runtime::TaskRuntimeState task_runtime_state;
  task_runtime_state.byok = byok_runtime;
  app.manage<task_runtime::TaskRuntimeState>(std::move(task_runtime_state));
  app.manage<task_runtime::AgentTaskSchedulerState>(
      task_runtime::AgentTaskSchedulerState{task_runtime::scheduler_workspace_access(app)});
  app.manage<commands::AppState>(
      commands::AppStateParts{std::move(workspace.repository), std::move(source_root)});
  app.try_state<commands::AppState>()->cloud_client = cloud_client;
  // Without it the log is kept as SQLite keeps it and the full-text indexes merge only at 16
  // segments a level: the application runs all the same. Its idle job merges those segments in
  // small steps, so an edit that meets one waits little.
  auto& state = *app.try_state<commands::AppState>();
  (void)state.maintenance.start(state.maintenance_host, storage::search_index_merge_job());
  app.manage<workspace_profiles::ActiveProfileState>(std::move(workspace.store),
                                                     std::move(workspace.profile));
  if (auto* opens = app.try_state<markdown_import::PendingMarkdownOpenState>()) {
    // Batches of handed-over Markdown files are kept per profile id, which a claim's rename of
    // the profile directory leaves as it is.
    opens->active_profile_id = [&app]() -> commands::Result<std::string> {
      auto& profiles = *app.try_state<workspace_profiles::ActiveProfileState>();
      auto active = ORBEL_TRY(commands::lock_state_mutex(profiles.active_profile));
      return active->profile_id;
    };
  }
  workspace_sync::start_personal_sync_worker(app);
  account::start_client_analytics_scheduler(app);
  quick_capture::register_quick_capture_shortcut(app);
  window_chrome::watch_main_window_titlebar(app);
  return {};
}

}  // namespace orbel::desktop::app
