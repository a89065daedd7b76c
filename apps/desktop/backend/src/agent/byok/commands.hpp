#pragma once
// The three provider-settings commands (get_byok_settings, validate_and_save_byok_settings,
// delete_byok_settings): each runs on the blocking pool, for a signed-in account working in its
// own profile, against that profile's directory.

#include <functional>
#include <memory>
#include <string>

#include "account/runtime.hpp"
#include "agent/byok/settings_file_internal.hpp"
#include "agent/byok/settings_record_internal.hpp"
#include "command/app_state.hpp"
#include "command/command_call.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::agent {

// The managed state of the commands.
struct ByokCommandState {
  std::shared_ptr<ByokProviderRuntime> runtime;
  // Run after the settings were deleted, with the active profile's quota key, so that the next
  // model call tries the gateway first again. Empty: nothing to clear.
  std::function<void(const std::string& quota_key)> settings_deleted;
};

struct ByokWorkspace {
  std::string settings_dir;  // the active profile's directory
  std::string quota_key;     // the active profile's id
};

// Runs `body` for the signed-in account's own, unlocked profile, with the account's state and
// "workspace profile transition" held for reading so the profile cannot switch meanwhile.
// ACCOUNT_LOGIN_REQUIRED without a usable session; ACCOUNT_SESSION_CHANGED "账号工作区已发生变化，
// 请重试。" when the active profile is not that account's.
commands::Result<std::string> with_account_workspace(
    account::AccountRuntime& account, commands::AppState& state,
    workspace_profiles::ActiveProfileState& profiles,
    const std::function<commands::Result<std::string>(const ByokWorkspace&)>& body);

commands::Result<std::string> get_byok_settings_blocking(ByokProviderRuntime& runtime,
                                                         const ByokWorkspace& workspace);
commands::Result<std::string> validate_and_save_byok_settings_blocking(
    ByokProviderRuntime& runtime, const ByokWorkspace& workspace, ByokSettingsInput input);
commands::Result<std::string> delete_byok_settings_blocking(ByokCommandState& state,
                                                            const ByokWorkspace& workspace);

void bind_get_byok_settings(commands::CommandCall& call);
void bind_validate_and_save_byok_settings(commands::CommandCall& call);
void bind_delete_byok_settings(commands::CommandCall& call);

}  // namespace orbel::desktop::agent
