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
  return commands::command_error_with_diagnostic_text("WORKSPACE_PROFILE_ERROR",
                                                      "本地工作区切换未完成，请重试。",
                                                      "workspace_profile", error.reason_code());
}

commands::Result<ProfileSwitch> switch_account_workspace_profile(commands::AppState& state,
                                                                 ActiveProfileState& profiles) {
  auto transition = commands::write_profile_transition(state);
  if (!transition) return std::unexpected(std::move(transition.error()));
  auto profile = resolve_active_profile(profiles.store());
  if (!profile) return std::unexpected(workspace_profile_command_error(profile.error()));
  auto repository = open_profile_repository(*profile, *profiles.store().clock);
  if (!repository) return std::unexpected(std::move(repository.error()));
  if (auto row = storage::ensure_profile_state(*repository); !row) {
    return std::unexpected(commands::map_storage_error(row.error()));
  }
  auto document_repository = commands::lock_state_mutex(state.document_repository);
  if (!document_repository) return std::unexpected(std::move(document_repository.error()));
  auto source_root = commands::lock_state_mutex(state.source_root);
  if (!source_root) return std::unexpected(std::move(source_root.error()));
  auto active = commands::lock_state_mutex(profiles.active_profile);
  if (!active) return std::unexpected(std::move(active.error()));
  return ProfileSwitch{std::move(*profile),     std::move(*repository),
                       std::move(*transition),  std::move(*document_repository),
                       std::move(*source_root), std::move(*active)};
}

}  // namespace orbel::desktop::workspace_profiles
