/*
 * Guards a storage step: it takes the locks, compares the live workspace with the round's identity
 * and only then runs the body. The transition and repository locks stay held until the body
 * returns, so the checked workspace cannot be switched underneath it by code that takes the
 * transition lock for writing.
 */
#include "workspace_sync/sync_workspace.hpp"

#include "command/app_state.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::workspace_sync {

SyncResult<void> run_with_sync_workspace(const SyncWorkspaceAccess& access,
                                         const SyncIdentity& identity,
                                         const SyncWorkspaceBody& body) {
  auto poisoned = [](auto&&) { return SyncError::local_state_unavailable(); };
  auto transition = ORBEL_TRY_AS(access.state.profile_transition.read(), poisoned);
  auto repository = ORBEL_TRY_AS(access.state.document_repository.lock(), poisoned);
  {
    auto active = ORBEL_TRY_AS(access.profiles.active_profile.lock(), poisoned);
    const auto profile = ORBEL_TRY(storage::get_profile_state(*repository));
    // Both the in-memory profile and the stored state must match. The generation also catches a
    // change that left all the ids equal: a round begun at generation 4 is refused once the
    // database says 5.
    const bool same = active->profile_id == identity.profile_id &&
                      active->account_subject_hash.has_value() &&
                      profile.profile_kind == storage::StoredProfileKind::Account &&
                      profile.account_user_id == identity.account_user_id &&
                      profile.remote_workspace_id == identity.remote_workspace_id &&
                      profile.generation == identity.generation;
    if (!same) return std::unexpected(SyncError::profile_changed());
  }
  return body(*repository);
}

}  // namespace orbel::desktop::workspace_sync
