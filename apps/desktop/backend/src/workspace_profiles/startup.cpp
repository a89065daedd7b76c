#include "workspace_profiles/startup.hpp"

#include <utility>

#include "orbel/core/base/ids.hpp"
#include "workspace_profiles/bookkeeping_internal.hpp"
#include "workspace_profiles/legacy_recovery_internal.hpp"
#include "workspace_profiles/managed_access_internal.hpp"
#include "workspace_profiles/rotation_internal.hpp"

namespace orbel::desktop::workspace_profiles {
namespace {

// ---------------------------------------------------------------------------------------------
// Recovery steps of the start-up sequence. Each is one call, so that the recoveries can be
// plugged in here as their modules join the build; until then a store holds no legacy
// workspace and no pending transition that this build could act on.

// Moves a workspace of the legacy single-database layout into a profile.
ProfileStatus run_legacy_workspace_recovery(const ProfileStore& store) {
  return recover_legacy_workspace(store);
}

// Carries a pending claim or merged-guest rotation to its end.
ProfileStatus run_profile_transition_recovery(const ProfileStore& store) {
  return recover_profile_transitions(store);
}

// ---------------------------------------------------------------------------------------------

// Creates "installation.json" when it is missing, or adopts the one another process published
// first.
ProfileResult<InstallationIdentity> create_installation_identity(core::Fs& fs,
                                                                 const std::string& root) {
  const std::string path = join_path(root, kInstallationFile);
  InstallationIdentity identity{1, core::new_uuid_v7_string()};
  const std::string bytes = encode_installation_identity(identity);
  const std::string temporary = metadata_temporary_path(path, core::new_uuid_v7_string());
  ORBEL_TRY(write_new_file(fs, temporary, bytes));
  auto linked = core::hard_link(fs, temporary, path);
  if (!linked) {
    if (linked.error().kind == core::FsErrorKind::AlreadyExists) {
      ORBEL_TRY(remove_managed_file(fs, temporary));
      return read_installation_identity(path);
    }
    (void)remove_managed_file(fs, temporary);
    return std::unexpected(ProfileError::io_error(std::move(linked.error())));
  }
  ORBEL_TRY(sync_managed_directory(fs, root));
  ORBEL_TRY(remove_managed_file(fs, temporary));
  return identity;
}

ProfileResult<InstallationIdentity> load_installation_identity(core::Fs& fs,
                                                               const std::string& root) {
  const std::string path = join_path(root, kInstallationFile);
  auto exists = ORBEL_TRY(managed_path_exists(path));
  if (exists) return read_installation_identity(path);
  return create_installation_identity(fs, root);
}

}  // namespace

ProfileResult<ProfileStore> open_profile_store(core::Fs& fs, const core::Clock& clock,
                                               const std::string& root) {
  ORBEL_TRY(ensure_managed_directory(fs, root));
  auto lock = ORBEL_TRY(lock_profile_store(fs, root));

  ProfileStore store;
  store.root = root;
  store.profiles_directory = join_path(root, kProfilesDirectory);
  store.fs = &fs;
  store.clock = &clock;
  ORBEL_TRY(ensure_managed_directory(fs, store.profiles_directory));
  auto identity = ORBEL_TRY(load_installation_identity(fs, root));
  store.identity = std::move(identity);

  ORBEL_TRY(run_legacy_workspace_recovery(store));
  ORBEL_TRY(run_profile_transition_recovery(store));
  ORBEL_TRY(ensure_guest_profile(fs, clock, store.profiles_directory));
  return store;
}

ProfileResult<WorkspaceProfile> resolve_active_profile(const ProfileStore& store) {
  auto lock = ORBEL_TRY(lock_profile_store(*store.fs, store.root));
  ORBEL_TRY(run_profile_transition_recovery(store));
  return ensure_guest_profile(*store.fs, *store.clock, store.profiles_directory);
}

}  // namespace orbel::desktop::workspace_profiles
