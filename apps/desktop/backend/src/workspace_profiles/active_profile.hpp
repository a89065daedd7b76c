#pragma once
// The profile side of the running application: the opened profile store and the active
// profile, and the one way the active profile is replaced (install_profile_repository).
//
// Managed beside AppState: AppState holds the open database ("document repository") and the
// active profile's sources directory ("source root"); this state holds the store and the
// "active workspace profile" lock, which comes last in the lock order, after "source root".

#include <string>

#include "orbel/core/base/locks.hpp"
#include "orbel/storage/database/repository.hpp"
#include "workspace_profiles/profile_store.hpp"

namespace orbel::desktop::workspace_profiles {

inline constexpr std::string_view kActiveProfileLockName = "active workspace profile";

class ActiveProfileState {
 public:
  // Built once, by the set-up hook, from the opened store and the profile it made active.
  ActiveProfileState(ProfileStore store, WorkspaceProfile active);
  ActiveProfileState(const ActiveProfileState&) = delete;
  ActiveProfileState& operator=(const ActiveProfileState&) = delete;

  // Never changes after start-up.
  const ProfileStore& store() const noexcept { return store_; }

  // The active profile; replaced as a whole by install_profile_repository.
  core::NamedMutex<WorkspaceProfile> active_profile;

 private:
  ProfileStore store_;
};

// A prepared change of the active profile: the newly opened profile and its database, and the
// four held guards, taken in this order: "workspace profile transition" for writing, then
// "document repository", "source root" and "active workspace profile".
struct ProfileSwitch {
  WorkspaceProfile profile;
  storage::DocumentRepository repository;
  core::WriteGuard<core::NoData> transition;
  core::MutexGuard<storage::DocumentRepository> document_repository;
  core::MutexGuard<std::string> source_root;
  core::MutexGuard<WorkspaceProfile> active_profile;
};

// Installs the switch's profile: when the profile being left is an account profile whose
// database says so, its profile state is locked first (a failure to lock is recorded as the
// diagnostic "account_cache_lock_failed_on_logout" and does not stop the switch); then the
// repository, the source root and the active profile are replaced together, and the locks are
// released, the transition lock first. Never fails; the old repository is closed.
void install_profile_repository(ProfileSwitch change);

}  // namespace orbel::desktop::workspace_profiles
