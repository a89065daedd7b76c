/*
 * Finds, opens and installs workspace profiles for the flows that change the active one. A change
 * opens first and installs last: open_profile_repository brings a database and its source files
 * into order, activate_profile adds the profile-state row, and install_workspace_profile then
 * replaces the repository, the source root and the active profile together under their locks. A
 * failure before that last step leaves the previous profile in place.
 */
#include "workspace_profiles/sign_in_switch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "diagnostics/diagnosed_error.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "sources/source_files.hpp"
#include "workspace_profiles/managed_files_internal.hpp"
#include "workspace_profiles/profile_switch.hpp"
#include "workspace_profiles/rotation_internal.hpp"
#include "workspace_profiles/startup.hpp"

namespace orbel::desktop::workspace_profiles {

using RepositorySlot = core::MutexGuard<storage::DocumentRepository>;

// The store lock stays held until return, so no other holder of it can change the directory
// between recovery, check and open. Recovery comes first because a pending transition may still
// change which profiles exist; if it fails, the lookup fails too instead of answering "no
// profile".
ProfileResult<std::optional<WorkspaceProfile>> find_account_profile(const ProfileStore& store,
                                                                    const std::string& hash) {
  auto lock = ORBEL_TRY(lock_profile_store(*store.fs, store.root));
  ORBEL_TRY(recover_profile_transitions(store));
  const std::string path = account_profile_path(store.profiles_directory, hash);
  struct stat info {};
  // lstat looks at the entry itself, so a dangling symbolic link counts as existing and goes on to
  // open_profile; stat would report ENOENT and make it look like a device without this account.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<WorkspaceProfile>();
    return std::unexpected(ProfileError::of_kind(ProfileError::Kind::Io,
                                                 "inspect " + path + ": " + std::strerror(errno)));
  }
  auto opened = ORBEL_TRY(open_profile(path, hash));
  return std::optional<WorkspaceProfile>(std::move(opened));
}

commands::Result<WorkspaceProfile> active_workspace_profile_snapshot(ActiveProfileState& profiles) {
  auto guard = ORBEL_TRY(commands::lock_state_mutex(profiles.active_profile));
  return *guard;
}

commands::Result<storage::DocumentRepository> open_profile_repository(
    const WorkspaceProfile& profile, const core::Clock& clock,
    const storage::WorkspaceMaintenance& maintenance) {
  // Without a worker (its thread could not be started) SQLite's own checkpoint keeps the log
  // bounded, as it does for the repository the start opened.
  auto repository = ORBEL_TRY_AS(storage::open_active_workspace_database(
                                     profile.database_path, clock, maintenance.copies_back()),
                                 commands::map_storage_error);
  const std::string& sources_directory = profile.sources_directory;
  if (auto recovered = sources::recover_source_files(repository, sources_directory); !recovered) {
    return std::unexpected(commands::command_error_with_diagnostic_text(
        "PROFILE_SOURCE_RECOVERY_FAILED", "工作区资料恢复失败", "profile_source_recovery",
        sources::source_recovery_error_reason(recovered.error())));
  }
  if (auto purged = sources::purge_source_file(repository, sources_directory); !purged) {
    return std::unexpected(commands::command_error_with_diagnostic_text(
        "PROFILE_REMOVED_SOURCE_CLEANUP_FAILED", "已移除资料清理失败",
        "profile_removed_source_cleanup", purged.error().code));
  }
  // The outcome is not consulted, so leftovers at this step do not keep the profile from opening,
  // unlike the two steps above.
  sources::run_startup_cleanup(repository, sources_directory);
  return repository;
}

commands::Result<void> install_workspace_profile(commands::AppState& state,
                                                 ActiveProfileState& profiles, RepositorySlot& slot,
                                                 WorkspaceProfile profile,
                                                 storage::DocumentRepository repository) {
  // Both guards are taken before the first assignment, and nothing after them returns an error, so
  // the three values cannot end up naming different profiles. `sources_directory` is copied out
  // before `profile` is moved from; the opposite order would read a moved-from string.
  auto source_root = ORBEL_TRY(commands::lock_state_mutex(state.source_root));
  auto active = ORBEL_TRY(commands::lock_state_mutex(profiles.active_profile));
  *slot = std::move(repository);
  *source_root = profile.sources_directory;
  *active = std::move(profile);
  return {};
}

commands::Result<void> activate_profile(commands::AppState& state, ActiveProfileState& profiles,
                                        RepositorySlot& slot, WorkspaceProfile profile) {
  // The new database is opened while the old one still sits in `slot`, so a failed open costs the
  // caller nothing.
  auto repository =
      ORBEL_TRY(open_profile_repository(profile, *profiles.store().clock, state.maintenance));
  // Has to precede the install: once the repository is in `slot`, other holders of that lock may
  // read the profile state through it.
  ORBEL_TRY_AS(storage::ensure_profile_state(repository), commands::map_storage_error);
  return install_workspace_profile(state, profiles, slot, std::move(profile),
                                   std::move(repository));
}

commands::Result<void> restore_active_profile(commands::AppState& state,
                                              ActiveProfileState& profiles, RepositorySlot& slot) {
  // The answer is the guest whichever profile was active before. The store lock is released when
  // this call returns, so it is not held while the database is opened.
  auto guest =
      ORBEL_TRY_AS(resolve_active_profile(profiles.store()), workspace_profile_command_error);
  return activate_profile(state, profiles, slot, std::move(guest));
}

}  // namespace orbel::desktop::workspace_profiles
