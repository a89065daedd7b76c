/*
 * Swaps the active profile, its repository and its sources directory under guards that arrive by
 * value in the ProfileSwitch, after first setting the lock status in an account profile's old
 * database.
 */
#include "workspace_profiles/active_profile.hpp"

#include <utility>

#include "diagnostics/recording.hpp"
#include "orbel/storage/database/profile_state.hpp"

namespace orbel::desktop::workspace_profiles {
namespace {

// Ends the life of a guard now.
template <class Guard>
void release(Guard& guard) {
  // The local takes over the guard, so its destructor runs at this function's closing brace.
  Guard released = std::move(guard);
}

}  // namespace

ActiveProfileState::ActiveProfileState(ProfileStore store, WorkspaceProfile active)
    : active_profile(std::string(kActiveProfileLockName), std::move(active)),
      store_(std::move(store)) {}

void install_profile_repository(ProfileSwitch change) {
  if (!change.active_profile->is_guest()) {
    // Account data left behind stays on disk, locked until that account signs in again.
    auto state = storage::get_profile_state(*change.document_repository);
    // This must come before the assignments below, which replace the repository being marked.
    if (state && state->profile_kind == storage::StoredProfileKind::Account) {
      if (!storage::set_profile_lock_status(*change.document_repository, true)) {
        diagnostics::record_background_diagnostic("workspace_profile",
                                                  "account_cache_lock_failed_on_logout");
      }
    }
  }
  *change.document_repository = std::move(change.repository);
  *change.source_root = change.profile.sources_directory;
  *change.active_profile = std::move(change.profile);

  // Without these calls the guards would go in reverse member order, the transition guard last.
  release(change.transition);
  release(change.document_repository);
  release(change.source_root);
  release(change.active_profile);
}

}  // namespace orbel::desktop::workspace_profiles
