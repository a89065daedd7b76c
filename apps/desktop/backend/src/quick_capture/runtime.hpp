#pragma once
// Quick capture: a small always-on-top window, summoned by the global shortcut
// "CommandOrControl+Shift+Space" over any application, that appends a paragraph or a to-do to
// the workspace's Inbox ("快速记录").
//
// A session binds a capture to the workspace profile that was active when the window was
// summoned (its profile key: "guest:{profileId}" or "account:{profileId}:{subjectHash}"); a save
// under another active profile is refused and the session stays open, so a draft typed for one
// workspace never lands in another. A save closes the session and records the capture as the
// last one, so a retry of the same capture id (whose answer the front end lost) is answered
// again from the log even after the session closed. The saved capture is handed to the main
// window as a pending update ("quick-capture-saved" tells it to peek), which it acknowledges.
//
// The account-profile lease keeps quick capture apart from account operations that may switch
// the profile: while a lease is live no session opens, and while a session is open no lease is
// granted. A lease expires by itself 600 s (monotonic) after it was taken. A transition lease
// carries a token, and only the guard holding that token releases it, so an operation whose
// lease expired cannot release a newer operation's lease.
//
// Lock order: "workspace profile transition" (read), "active workspace profile" (released
// again), the session lock, then the window-flags lock. The session lock is never held while
// the pending-update lock is taken, and never while waiting on the event loop. The runtime's
// mutexes are taken over when poisoned: their data are plain flags, valid at every step.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/core/base/locks.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::quick_capture {

inline constexpr std::string_view kQuickCaptureShortcut = "CommandOrControl+Shift+Space";
inline constexpr std::string_view kQuickCaptureShortcutLabel = "Ctrl+Shift+Space";
inline constexpr std::string_view kQuickCaptureWindow = "quick-capture";
inline constexpr std::chrono::seconds kLeaseLifetime{600};

using MonotonicTime = std::chrono::steady_clock::time_point;

enum class QuickCaptureWindowPhase : std::uint8_t { Absent, Creating, Created, RendererReady };

struct LastQuickCapture {
  std::string capture_id;  // exactly as the save received it
  std::string profile_key;
  std::string source_application;  // as stored with the capture
};

struct AccountProfileLease {
  enum class Kind : std::uint8_t { Transition, LoginFlow };
  Kind kind = Kind::Transition;
  std::string flow_id;      // for LoginFlow
  std::uint64_t token = 0;  // for Transition: which guard may release it
  MonotonicTime expires_at;
};

struct QuickCaptureSession {
  bool active = false;
  std::optional<std::string> profile_key;
  std::optional<std::string> source_application;
  std::optional<LastQuickCapture> last_capture;
  std::optional<AccountProfileLease> lease;
};

struct QuickCaptureWindowFlags {
  bool show_pending = false;
  QuickCaptureWindowPhase phase = QuickCaptureWindowPhase::Absent;
};

// The hand-over of a saved capture to the main window.
struct QuickCaptureUpdate {
  std::string document_id;
  std::uint64_t document_revision = 0;
  std::optional<std::string> latest_undoable_change_id;  // written as null when absent
  friend bool operator==(const QuickCaptureUpdate&, const QuickCaptureUpdate&) = default;
};

// The managed state, one per process (made managed by `register_quick_capture_shortcut`).
class QuickCaptureRuntimeState {
 public:
  using Now = std::function<MonotonicTime()>;
  // `now` is the monotonic clock of the leases (steady_clock by default; tests move it).
  explicit QuickCaptureRuntimeState(Now now = {});
  QuickCaptureRuntimeState(const QuickCaptureRuntimeState&) = delete;
  QuickCaptureRuntimeState& operator=(const QuickCaptureRuntimeState&) = delete;

  core::NamedMutex<std::optional<QuickCaptureUpdate>> pending_update{"quick capture update"};
  core::NamedMutex<QuickCaptureSession> session{"quick capture session"};
  core::NamedMutex<QuickCaptureWindowFlags> window{"quick capture window"};
  std::atomic<bool> shortcut_registered{false};

  MonotonicTime now() const { return now_(); }
  std::uint64_t next_lease_token() { return ++lease_tokens_; }

 private:
  Now now_;
  std::atomic<std::uint64_t> lease_tokens_{0};
};

// The profile key of a profile: "guest:{id}" without an account subject hash, else
// "account:{id}:{hash}".
std::string profile_key_of(const workspace_profiles::WorkspaceProfile& profile);

// A copy of the active profile under "active workspace profile" (a poisoned lock is
// LOCAL_STATE_UNAVAILABLE with its diagnostic).
commands::Result<workspace_profiles::WorkspaceProfile> active_workspace_profile_snapshot(
    workspace_profiles::ActiveProfileState& profiles);

// Opens a session for the active profile: true when newly started, false when one was open
// already (its profile key stays). ACCOUNT_PROFILE_TRANSITION_ACTIVE
// "账户状态正在切换，请稍后再打开快速记录。" while a lease is live; refusals of the locks and of
// the profile snapshot are passed on.
commands::Result<bool> start_quick_capture_session(
    QuickCaptureRuntimeState& runtime, commands::AppState& state,
    workspace_profiles::ActiveProfileState& profiles,
    std::optional<std::string> source_application = std::nullopt);

// Closes the session unless `preserve`: not active, profile key and source application
// emptied; the last capture and the lease stay.
void end_quick_capture_session(QuickCaptureRuntimeState& runtime, bool preserve = false);

// --- the account-profile lease ---

// Held by an account operation for its whole run; released with
// `release_account_profile_transition` (also on failure).
struct AccountProfileTransitionGuard {
  QuickCaptureRuntimeState* runtime = nullptr;
  std::uint64_t token = 0;
};

// ACCOUNT_PROFILE_TRANSITION_ACTIVE "账户状态正在切换，请稍后重试。" while a live lease exists;
// QUICK_CAPTURE_DRAFT_PENDING "快速记录中仍有未保存内容，请先保存或放弃后再切换账户状态。"
// while a session is open; otherwise a transition lease until now + 600 s.
commands::Result<AccountProfileTransitionGuard> begin_account_profile_transition(
    QuickCaptureRuntimeState& runtime);
// Removes the lease only when it is the transition lease this guard took.
void release_account_profile_transition(const AccountProfileTransitionGuard& guard);
// As begin, with a login-flow lease carrying `flow_id`.
commands::Result<void> begin_login_flow_lease(QuickCaptureRuntimeState& runtime,
                                              std::string_view flow_id);
// Success while the live lease is the login-flow lease of exactly `flow_id`; else
// ACCOUNT_LOGIN_FLOW_EXPIRED "登录流程已过期，请重新开始。". Does not extend the lease.
commands::Result<void> check_login_flow_lease(QuickCaptureRuntimeState& runtime,
                                              std::string_view flow_id);
// `check_login_flow_lease`, then removes the lease.
commands::Result<void> take_login_flow_lease(QuickCaptureRuntimeState& runtime,
                                             std::string_view flow_id);

}  // namespace orbel::desktop::quick_capture

namespace orbel::core {
ORBEL_DECLARE_JSON_CODEC(desktop::quick_capture::QuickCaptureUpdate)
}  // namespace orbel::core
