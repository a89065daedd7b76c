/*
 * Keeps the open capture session and the account-profile lease in one record behind one lock,
 * which is how each can refuse the other without a gap between check and change. Opening a session
 * stores the active profile's key; closing it clears that key but not the last capture. Both kinds
 * of lease pass through the same gate and end by release, by being taken, or by expiry. No timer
 * runs: an expired lease is dropped the next time a function looks for a live one.
 */
#include "quick_capture/runtime.hpp"

#include <utility>

#include "diagnostics/state_locks.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

using desktop::quick_capture::QuickCaptureUpdate;

namespace {

const JsonRecord<QuickCaptureUpdate>& update_record() {
  using namespace json;
  using R = QuickCaptureUpdate;
  static const JsonRecord<R> record{
      "QuickCaptureUpdate", required("documentId", &R::document_id),
      required("documentRevision", &R::document_revision),
      optional_null("latestUndoableChangeId", &R::latest_undoable_change_id)};
  return record;
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(QuickCaptureUpdate, update_record)

}  // namespace orbel::core

namespace orbel::desktop::quick_capture {
namespace {

using commands::command_error;
using commands::CommandError;

CommandError transition_active() {
  return command_error("ACCOUNT_PROFILE_TRANSITION_ACTIVE", "账户状态正在切换，请稍后重试。");
}

CommandError login_flow_expired() {
  return command_error("ACCOUNT_LOGIN_FLOW_EXPIRED", "登录流程已过期，请重新开始。");
}

// Removes a lease whose expiry has come; answers whether a live one remains.
bool has_live_lease(QuickCaptureSession& session, MonotonicTime now) {
  // The end of the lifetime is already expired: a lease taken at second 100 is live at 699 and
  // removed at 700.
  if (session.lease && now >= session.lease->expires_at) session.lease.reset();
  return session.lease.has_value();
}

// Steps 1 to 3 of asking for a lease, under the session lock.
commands::Result<void> may_take_lease(QuickCaptureSession& session, MonotonicTime now) {
  // An expired lease is cleared by this check, so it does not stand in the way of the new one.
  if (has_live_lease(session, now)) return std::unexpected(transition_active());
  if (session.active) {
    return std::unexpected(
        command_error("QUICK_CAPTURE_DRAFT_PENDING",
                      "快速记录中仍有未保存内容，请先保存或放弃后再切换账户状态。"));
  }
  return {};
}

}  // namespace

// An empty `std::function` throws when called, so it is replaced here by the steady clock and
// `now()` can call it unconditionally.
QuickCaptureRuntimeState::QuickCaptureRuntimeState(Now now)
    : now_(now ? std::move(now) : Now([] { return std::chrono::steady_clock::now(); })) {}

std::string profile_key_of(const workspace_profiles::WorkspaceProfile& profile) {
  // The prefix and the hash keep keys apart that share a profile id: "p1" gives "guest:p1" without
  // an account and "account:p1:h" with hash "h", so signing in changes the key.
  if (!profile.account_subject_hash) return "guest:" + profile.profile_id;
  return "account:" + profile.profile_id + ":" + *profile.account_subject_hash;
}

commands::Result<workspace_profiles::WorkspaceProfile> active_workspace_profile_snapshot(
    workspace_profiles::ActiveProfileState& profiles) {
  // The lock ends with this function, so callers go on to the session lock with only a copy in
  // hand.
  auto guard = ORBEL_TRY(commands::lock_state_mutex(profiles.active_profile));
  return *guard;
}

commands::Result<bool> start_quick_capture_session(QuickCaptureRuntimeState& runtime,
                                                   commands::AppState& state,
                                                   workspace_profiles::ActiveProfileState& profiles,
                                                   std::optional<std::string> source_application) {
  // Stays held until the function returns, so the key computed below still belongs to the active
  // profile when the session stores it.
  auto transition = ORBEL_TRY(commands::read_state_rwlock(state.profile_transition));
  auto profile = ORBEL_TRY(active_workspace_profile_snapshot(profiles));
  std::string key = profile_key_of(profile);

  auto session = runtime.session.lock_ignoring_poison();
  // Checked under the same lock that sets `active`, so no lease can be granted between the two.
  if (has_live_lease(*session, runtime.now())) {
    return std::unexpected(command_error("ACCOUNT_PROFILE_TRANSITION_ACTIVE",
                                         "账户状态正在切换，请稍后再打开快速记录。"));
  }
  // The open session keeps its own key and source name; the new values are dropped. Callers use
  // the false to avoid closing a session they did not start.
  if (session->active) return false;
  session->active = true;
  session->profile_key = std::move(key);
  session->source_application = std::move(source_application);
  return true;
}

void end_quick_capture_session(QuickCaptureRuntimeState& runtime, bool preserve) {
  if (preserve) return;
  auto session = runtime.session.lock_ignoring_poison();
  session->active = false;
  session->profile_key.reset();
  session->source_application.reset();
}

commands::Result<AccountProfileTransitionGuard> begin_account_profile_transition(
    QuickCaptureRuntimeState& runtime) {
  auto session = runtime.session.lock_ignoring_poison();
  const MonotonicTime now = runtime.now();
  ORBEL_TRY(may_take_lease(*session, now));
  // Tokens start at 1 because the counter is incremented before it is read, so a default guard's 0
  // matches no transition lease made here.
  const std::uint64_t token = runtime.next_lease_token();
  session->lease =
      AccountProfileLease{AccountProfileLease::Kind::Transition, {}, token, now + kLeaseLifetime};
  return AccountProfileTransitionGuard{&runtime, token};
}

void release_account_profile_transition(const AccountProfileTransitionGuard& guard) {
  // A default-made guard holds nothing, and releasing it does nothing.
  if (guard.runtime == nullptr) return;
  auto session = guard.runtime->session.lock_ignoring_poison();
  // The kind is compared as well because login-flow leases sit in the same slot. A second release
  // with the same guard finds no lease or another token and changes nothing.
  if (session->lease && session->lease->kind == AccountProfileLease::Kind::Transition &&
      session->lease->token == guard.token) {
    session->lease.reset();
  }
}

commands::Result<void> begin_login_flow_lease(QuickCaptureRuntimeState& runtime,
                                              std::string_view flow_id) {
  auto session = runtime.session.lock_ignoring_poison();
  const MonotonicTime now = runtime.now();
  ORBEL_TRY(may_take_lease(*session, now));
  // No guard is handed out for this kind, so the token stays 0 and the flow id alone identifies
  // the lease.
  session->lease = AccountProfileLease{AccountProfileLease::Kind::LoginFlow, std::string(flow_id),
                                       0, now + kLeaseLifetime};
  return {};
}

commands::Result<void> check_login_flow_lease(QuickCaptureRuntimeState& runtime,
                                              std::string_view flow_id) {
  auto session = runtime.session.lock_ignoring_poison();
  // The live check comes first because the other two conditions dereference the lease.
  if (!has_live_lease(*session, runtime.now()) ||
      session->lease->kind != AccountProfileLease::Kind::LoginFlow ||
      session->lease->flow_id != flow_id) {
    return std::unexpected(login_flow_expired());
  }
  return {};
}

commands::Result<void> take_login_flow_lease(QuickCaptureRuntimeState& runtime,
                                             std::string_view flow_id) {
  ORBEL_TRY(check_login_flow_lease(runtime, flow_id));
  auto session = runtime.session.lock_ignoring_poison();
  session->lease.reset();
  return {};
}

}  // namespace orbel::desktop::quick_capture
