#pragma once
// The background sync worker: one detached thread, "kez-orbel-personal-sync", that keeps the
// account workspace in sync without the user asking. Every 2 s it wakes and decides whether a
// sync round is due:
//   - after the wall clock jumped (went backwards, or forwards by more than 9 whole seconds in
//     one tick: suspend and resume, a clock set by hand) it waits 15 s before anything else;
//   - after consecutive failed rounds it waits 5, 10, 20, 40, 80, 160 and then 300 s;
//   - a round runs at once when local sync work is pending, else when 60 s (the main window has
//     the input focus) or 300 s (otherwise) have passed since the last attempt ended.
// A round that changed the workspace (also one that failed afterwards) is followed by the event
// "workspace-sync-updated" (payload null). Guests never sync: their rounds are quiet no-ops, so
// the backoff never builds up before the first sign-in, and signing in needs no signal here.
//
// The schedule runs on injected clocks, sleeper and round so that it can be driven alone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "workspace_sync/sync_round.hpp"
#include "workspace_sync/sync_workspace.hpp"

namespace orbel::shell {
class App;
}

namespace orbel::desktop::workspace_sync {

inline constexpr std::string_view kSyncWorkerThreadName = "kez-orbel-personal-sync";
inline constexpr std::string_view kWorkspaceSyncUpdatedEvent = "workspace-sync-updated";

inline constexpr std::chrono::seconds kSyncTick{2};
inline constexpr std::chrono::seconds kWallClockJump{9};
inline constexpr std::chrono::seconds kSettleAfterJump{15};
inline constexpr std::chrono::seconds kFocusedRoundInterval{60};
inline constexpr std::chrono::seconds kIdleRoundInterval{300};

// The wait after the `failures_before`-th consecutive failure, counted from 0:
// 5 x 2^min(n, 6) seconds, at most 300.
std::chrono::seconds sync_failure_backoff(std::uint32_t failures_before) noexcept;

// What the loop runs on.
struct SyncWorkerHooks {
  std::function<std::chrono::steady_clock::time_point()> monotonic_now;
  std::function<std::chrono::system_clock::time_point()> wall_now;
  // Sleeps one tick; false ends the loop (only tests end it).
  std::function<bool(std::chrono::seconds)> sleep;
  // Whether the main window has the input focus; false without one or when the question fails.
  std::function<bool()> main_window_focused;
  // Whether local sync work is pending (`background_sync_dirty`).
  std::function<bool()> dirty;
  std::function<SyncRoundOutcome()> round;
  std::function<void()> emit_updated;
};

// The thread's body: runs until `hooks.sleep` answers false, which the application never does.
void background_sync_loop(const SyncWorkerHooks& hooks);

// A round as the worker runs it: a guest profile (or a poisoned "active workspace profile") is
// a quiet success with nothing changed; a failed round is recorded once more as
// "background_sync_round_failed".
SyncRoundOutcome sync_round_on_worker(const SyncRoundContext& context);

// Whether the account workspace has local sync work pending; false for a guest. A failure on
// the way is recorded ("background_sync_dirty_check_failed") and counts as no work.
bool background_sync_dirty(const SyncWorkspaceAccess& access);

// Emits "workspace-sync-updated" with the payload null; a failure is only recorded
// ("workspace_sync_event_emit_failed").
void emit_workspace_sync_updated(shell::App& app);

// Starts the worker on the application's managed states (called once by the set-up hook once
// they are managed). A thread that cannot start is recorded
// ("background_sync_worker_start_failed") and the application goes on without sync.
void start_personal_sync_worker(shell::App& app);

}  // namespace orbel::desktop::workspace_sync
