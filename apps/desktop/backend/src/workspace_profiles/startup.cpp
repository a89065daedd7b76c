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
  if (auto written = write_new_file(fs, temporary, bytes); !written) {
    return std::unexpected(std::move(written.error()));
  }
  auto linked = core::hard_link(fs, temporary, path);
  if (!linked) {
    if (linked.error().kind == core::FsErrorKind::AlreadyExists) {
      if (auto removed = remove_managed_file(fs, temporary); !removed) {
        return std::unexpected(std::move(removed.error()));
      }
      return read_installation_identity(path);
    }
    (void)remove_managed_file(fs, temporary);
    return std::unexpected(ProfileError::io_error(std::move(linked.error())));
  }
  if (auto synced = sync_managed_directory(fs, root); !synced) {
    return std::unexpected(std::move(synced.error()));
  }
  if (auto removed = remove_managed_file(fs, temporary); !removed) {
    return std::unexpected(std::move(removed.error()));
  }
  return identity;
}

ProfileResult<InstallationIdentity> load_installation_identity(core::Fs& fs,
                                                               const std::string& root) {
  const std::string path = join_path(root, kInstallationFile);
  auto exists = managed_path_exists(path);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) return read_installation_identity(path);
  return create_installation_identity(fs, root);
}

}  // namespace

ProfileResult<ProfileStore> open_profile_store(core::Fs& fs, const core::Clock& clock,
                                               const std::string& root) {
  if (auto made = ensure_managed_directory(fs, root); !made) {
    return std::unexpected(std::move(made.error()));
  }
  auto lock = lock_profile_store(fs, root);
  if (!lock) return std::unexpected(std::move(lock.error()));

  ProfileStore store;
  store.root = root;
  store.profiles_directory = join_path(root, kProfilesDirectory);
  store.fs = &fs;
  store.clock = &clock;
  if (auto made = ensure_managed_directory(fs, store.profiles_directory); !made) {
    return std::unexpected(std::move(made.error()));
  }
  auto identity = load_installation_identity(fs, root);
  if (!identity) return std::unexpected(std::move(identity.error()));
  store.identity = std::move(*identity);

  if (auto recovered = run_legacy_workspace_recovery(store); !recovered) {
    return std::unexpected(std::move(recovered.error()));
  }
  if (auto recovered = run_profile_transition_recovery(store); !recovered) {
    return std::unexpected(std::move(recovered.error()));
  }
  if (auto guest = ensure_guest_profile(fs, clock, store.profiles_directory); !guest) {
    return std::unexpected(std::move(guest.error()));
  }
  return store;
}

ProfileResult<WorkspaceProfile> resolve_active_profile(const ProfileStore& store) {
  auto lock = lock_profile_store(*store.fs, store.root);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto recovered = run_profile_transition_recovery(store); !recovered) {
    return std::unexpected(std::move(recovered.error()));
  }
  return ensure_guest_profile(*store.fs, *store.clock, store.profiles_directory);
}

}  // namespace orbel::desktop::workspace_profiles
