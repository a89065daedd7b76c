/*
 * Prepares a switch of the active profile and hands it back uninstalled. The slow, fallible work
 * on the new profile comes first, under the transition lock alone; the three state locks follow,
 * and everything moves into one ProfileSwitch, so that the caller holds the repository and its
 * guards together.
 */
#include "workspace_profiles/profile_switch.hpp"

#include <utility>

#include "diagnostics/diagnosed_error.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "workspace_profiles/sign_in_switch.hpp"
#include "workspace_profiles/startup.hpp"

namespace orbel::desktop::workspace_profiles {

commands::CommandError workspace_profile_command_error(const ProfileError& error) {
  // Only the reason code goes into the diagnostic; the error's own text and any file-system detail
  // are dropped here.
  return commands::command_error_with_diagnostic_text("WORKSPACE_PROFILE_ERROR",
                                                      "本地工作区切换未完成，请重试。",
                                                      "workspace_profile", error.reason_code());
}

commands::Result<ProfileSwitch> switch_account_workspace_profile(commands::AppState& state,
                                                                 ActiveProfileState& profiles) {
  auto transition = ORBEL_TRY(commands::write_profile_transition(state));
  auto profile =
      ORBEL_TRY_AS(resolve_active_profile(profiles.store()), workspace_profile_command_error);
  auto repository =
      ORBEL_TRY(open_profile_repository(profile, *profiles.store().clock, state.maintenance));
  ORBEL_TRY_AS(storage::ensure_profile_state(repository), commands::map_storage_error);
  // These locks are taken in this order after the database is ready. Code that holds several of
  // them must keep the same order, or two threads could wait for each other.
  auto document_repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  auto source_root = ORBEL_TRY(commands::lock_state_mutex(state.source_root));
  auto active = ORBEL_TRY(commands::lock_state_mutex(profiles.active_profile));
  return ProfileSwitch{std::move(profile),     std::move(repository),
                       std::move(transition),  std::move(document_repository),
                       std::move(source_root), std::move(active)};
}

}  // namespace orbel::desktop::workspace_profiles
