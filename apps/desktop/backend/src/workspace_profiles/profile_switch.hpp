#pragma once
// Preparing a change of the active profile: the profile that must now be active is resolved and
// opened (with the start-up source steps run on its database) before any workspace lock but the
// transition lock is taken, so a failure leaves the running workspace untouched.

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::workspace_profiles {

// Write-locks "workspace profile transition", resolves the profile that must be active (the
// guest profile, created when missing: the flows that make an account profile active are the
// sign-in and claim flows), opens its database with the restart recovery flag, recovers its
// stored source files, purges removed sources whose time came and clears unnamed files, makes
// sure its profile-state row exists, then locks "document repository", "source root" and
// "active workspace profile". Answers the switch holding all four guards; dropping it unused
// releases them and changes nothing, `install_profile_repository` installs it. Errors:
// WORKSPACE_PROFILE_ERROR for profile failures, PROFILE_SOURCE_RECOVERY_FAILED and
// PROFILE_REMOVED_SOURCE_CLEANUP_FAILED for the source steps, the storage mapping for database
// failures, LOCAL_STATE_UNAVAILABLE for poisoned locks; every lock taken is released.
commands::Result<ProfileSwitch> switch_account_workspace_profile(commands::AppState& state,
                                                                 ActiveProfileState& profiles);

// The profile error as the command layer answers it, with its diagnostic recorded.
commands::CommandError workspace_profile_command_error(const ProfileError& error);

}  // namespace orbel::desktop::workspace_profiles
