#pragma once
// Start-up failure reports. The set-up hook guards five phases; the first failure in any of them
// ends start-up in one way: a diagnostic event whose component is the phase and whose event code
// is a snake_case reason, and the start-up error "Kez Orbel 启动失败（诊断编号：{id}）" carrying
// that event's id and nothing else (neither phase, nor reason, nor the failure itself).
//
// Phases, in the order the set-up hook runs them: "startup_filesystem" (the app data directory),
// "startup_profile", "startup_storage" (the workspace database and its profile-state row),
// "startup_source_recovery" and "startup_removed_source_cleanup".

#include <string>
#include <string_view>

#include "orbel/storage/storage_error.hpp"

namespace orbel::desktop::app {

inline constexpr std::string_view kStartupFilesystemPhase = "startup_filesystem";
inline constexpr std::string_view kStartupStoragePhase = "startup_storage";

// The set-up hook's error value: its text is the start-up message.
struct StartupError {
  std::string text;
};

// Records the event (component `phase`, event code `reason`, category native_background,
// severity error, no context) and answers the start-up error with its id. Cannot fail: an id
// comes back also before the diagnostics store is open (the event then goes to standard error).
StartupError startup_failure_error(std::string_view phase, std::string_view reason);

// Phase "startup_storage" with the storage reason of `error`.
StartupError startup_storage_failure(const storage::StorageError& error);

}  // namespace orbel::desktop::app
