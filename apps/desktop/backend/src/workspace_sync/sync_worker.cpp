#include "workspace_sync/sync_worker.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "account/bindings.hpp"
#include "command/app_state.hpp"
#include "diagnostics/recording.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/base/thread.hpp"
#include "orbel/shell/app.hpp"
#include "orbel/shell/event_loop.hpp"
#include "orbel/shell/events.hpp"
#include "orbel/shell/window.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "workspace_profiles/active_profile.hpp"
#include "workspace_profiles/sign_in_switch.hpp"

namespace orbel::desktop::workspace_sync {

namespace {

using Monotonic = std::chrono::steady_clock::time_point;
using std::chrono::duration_cast;
using std::chrono::seconds;

constexpr std::string_view kComponent = "workspace_sync";

bool wall_clock_jumped(std::chrono::system_clock::time_point previous,
                       std::chrono::system_clock::time_point now) {
  if (now < previous) return true;
  return duration_cast<seconds>(now - previous) > kWallClockJump;
}

// The window "main" answers on the event-loop thread; from any other thread the question is
// posted there and this waits for the answer.
bool main_window_has_focus(shell::App& app) {
  auto window = app.get_window("main");
  if (!window) return false;
  bool focused = false;
  try {
    app.loop().run_sync([&] { focused = window->state().focused; });
  } catch (...) {
    return false;
  }
  return focused;
}

}  // namespace

std::chrono::seconds sync_failure_backoff(std::uint32_t failures_before) noexcept {
  const std::uint32_t doublings = std::min<std::uint32_t>(failures_before, 6);
  return std::min(seconds(5LL << doublings), kIdleRoundInterval);
}

void background_sync_loop(const SyncWorkerHooks& hooks) {
  Monotonic last_round = hooks.monotonic_now();
  auto previous_wall = hooks.wall_now();
  // Monotonic::min() is "no deadline": every tick is at or after it. (Not std::optional: GCC 12
  // at -O2 warns that its payload may be read uninitialized here.)
  constexpr Monotonic kNoDeadline = Monotonic::min();
  Monotonic settle_deadline = kNoDeadline;
  Monotonic backoff_deadline = kNoDeadline;
  std::uint32_t failures = 0;

  while (true) {
    settle_deadline = kNoDeadline;
    Monotonic now;
    // Wait for a tick at which neither a clock jump nor a failure holds the round back.
    while (true) {
      if (!hooks.sleep(kSyncTick)) return;
      now = hooks.monotonic_now();
      const auto wall = hooks.wall_now();
      const bool jumped = wall_clock_jumped(previous_wall, wall);
      previous_wall = wall;
      if (jumped) {
        if (settle_deadline == kNoDeadline) {
          settle_deadline = now + kSettleAfterJump;
          continue;
        }
        if (now < settle_deadline) continue;
      } else if (now < settle_deadline) {
        continue;
      }
      if (backoff_deadline != kNoDeadline) {
        settle_deadline = kNoDeadline;
        if (now < backoff_deadline) continue;
      }
      break;
    }

    const seconds interval =
        hooks.main_window_focused() ? kFocusedRoundInterval : kIdleRoundInterval;
    if (!hooks.dirty() && duration_cast<seconds>(now - last_round) < interval) continue;

    const SyncRoundOutcome outcome = hooks.round();
    if (outcome.succeeded()) {
      backoff_deadline = kNoDeadline;
      failures = 0;
    } else {
      backoff_deadline = hooks.monotonic_now() + sync_failure_backoff(failures);
      if (failures != UINT32_MAX) ++failures;
    }
    if (outcome.changed) hooks.emit_updated();
    last_round = hooks.monotonic_now();
  }
}

SyncRoundOutcome sync_round_on_worker(const SyncRoundContext& context) {
  {
    // Directly, not through the lock helper: a poisoned lock only makes the worker skip, it is
    // not worth a diagnostic every two seconds.
    auto active = context.access.profiles.active_profile.lock();
    if (!active || (**active).is_guest()) return SyncRoundOutcome::success(false);
  }
  SyncRoundOutcome outcome = run_workspace_sync_round(context);
  if (!outcome.succeeded()) {
    (void)diagnostics::record_background_diagnostic(kComponent, "background_sync_round_failed");
  }
  return outcome;
}

bool background_sync_dirty(const SyncWorkspaceAccess& access) {
  auto check = [&]() -> commands::Result<bool> {
    auto transition = ORBEL_TRY(commands::read_state_rwlock(access.state.profile_transition));
    auto active = ORBEL_TRY(workspace_profiles::active_workspace_profile_snapshot(access.profiles));
    if (active.is_guest()) return false;
    auto repository = ORBEL_TRY(commands::lock_state_mutex(access.state.document_repository));
    return ORBEL_TRY_AS(storage::has_pending_sync_work(*repository), commands::map_storage_error);
  };
  auto dirty = check();
  if (!dirty) {
    (void)diagnostics::record_background_diagnostic(kComponent,
                                                    "background_sync_dirty_check_failed");
    return false;
  }
  return *dirty;
}

void emit_workspace_sync_updated(shell::App& app) {
  if (!app.events().emit(kWorkspaceSyncUpdatedEvent, "null")) {
    (void)diagnostics::record_background_diagnostic(kComponent,
                                                    "workspace_sync_event_emit_failed");
  }
}

namespace {

// The worker's hold on the application: the application's states die with it, and the thread,
// detached, must not outlive them. The gate is closed by the managed state's destruction; the
// worker does each tick's work under the gate's lock and ends once it finds it closed.
struct WorkerGate {
  std::mutex mutex;
  bool open = true;
};

struct PersonalSyncWorkerState {
  explicit PersonalSyncWorkerState(std::shared_ptr<WorkerGate> gate_in) : gate(std::move(gate_in)) {}
  PersonalSyncWorkerState(const PersonalSyncWorkerState&) = delete;
  PersonalSyncWorkerState& operator=(const PersonalSyncWorkerState&) = delete;
  ~PersonalSyncWorkerState() {
    std::lock_guard lock(gate->mutex);
    gate->open = false;
  }
  std::shared_ptr<WorkerGate> gate;
};

}  // namespace

void start_personal_sync_worker(shell::App& app) {
  auto gate = std::make_shared<WorkerGate>();
  if (!app.manage<PersonalSyncWorkerState>(gate)) return;  // started already
  auto body = [&app, gate] {
    std::unique_lock held(gate->mutex);
    if (!gate->open) return;
    // The set-up hook manages these before it starts the worker; they live as long as the app.
    auto* state = app.try_state<commands::AppState>();
    auto* profiles = app.try_state<workspace_profiles::ActiveProfileState>();
    auto* account = app.try_state<account::AccountRuntimeState>();
    if (state == nullptr || profiles == nullptr || account == nullptr || !account->runtime) {
      return;
    }
    const SyncRoundContext context{SyncWorkspaceAccess{*state, *profiles}, *account->runtime, {}};
    SyncWorkerHooks hooks;
    hooks.monotonic_now = [] { return std::chrono::steady_clock::now(); };
    hooks.wall_now = [] { return std::chrono::system_clock::now(); };
    hooks.sleep = [&](seconds tick) {
      held.unlock();
      std::this_thread::sleep_for(tick);
      held.lock();
      return gate->open;
    };
    hooks.main_window_focused = [&app] { return main_window_has_focus(app); };
    hooks.dirty = [&context] { return background_sync_dirty(context.access); };
    hooks.round = [&context] { return sync_round_on_worker(context); };
    hooks.emit_updated = [&app] { emit_workspace_sync_updated(app); };
    background_sync_loop(hooks);
  };
  auto started = core::spawn_named_thread(core::ThreadOptions{std::string(kSyncWorkerThreadName)},
                                          std::move(body));
  if (!started) {
    (void)diagnostics::record_background_diagnostic(kComponent,
                                                    "background_sync_worker_start_failed");
    return;
  }
  started->detach();
}

}  // namespace orbel::desktop::workspace_sync
