/*
 * Makes the Murlo requests to the sync service and lets a reply through only when its fields agree
 * with each other. A `request_` function connects through `on_connection`, which hands the client
 * to the matching `call_` function; there the request is made and `checked` tests the reply. The
 * reply checks begin with `check_common` and then add the rules of their own kind. A refused reply
 * becomes a protocol `SyncError`, mapped to a command error on the way out.
 */
#include "murlo/service_calls.hpp"

#include <optional>
#include <utility>

#include "account/records.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/base/try.hpp"
#include "workspace_sync/murlo_projection.hpp"
#include "workspace_sync/sync_steps.hpp"

namespace orbel::desktop::murlo {
namespace {

using workspace_sync::SyncError;
using workspace_sync::SyncServiceClient;

constexpr std::size_t kMaxGuideBytes = 1000;
constexpr std::size_t kMaxLastSyncedBytes = 64;

// Turns a condition into a result, so that `ORBEL_TRY` ends a check at its first broken rule and
// later lines can rely on the earlier ones.
SyncResult<void> require(bool holds) {
  if (!holds) return std::unexpected(SyncError::protocol());
  return {};
}

// The checks every reply passes first: the disclaimer wording, then the preference block.
struct CommonTail {
  // Apart from `linked`, the members refer into the reply, so a tail must not outlive it; the
  // checks build one just for the call to `check_common`.
  bool linked;
  const std::optional<bool>& sync_enabled;
  const std::optional<bool>& preference_supported;
  const std::optional<bool>& automatic_sync_available;
  const std::optional<std::string>& last_synced_at;
  const std::string& disclaimer;
};

template <class R>
CommonTail tail_of(const R& r) {
  return CommonTail{
      r.linked,         r.sync_enabled, r.preference_supported, r.automatic_sync_available,
      r.last_synced_at, r.disclaimer};
}

SyncResult<void> check_common(const CommonTail& t) {
  ORBEL_TRY(require(workspace_sync::is_murlo_disclaimer(t.disclaimer)));
  // Without `preference_supported` the other three fields must be absent too. When it is present
  // it must be true, so an explicit false is refused while a missing field is accepted.
  if (!t.preference_supported) {
    return require(!t.sync_enabled && !t.automatic_sync_available && !t.last_synced_at);
  }
  ORBEL_TRY(require(*t.preference_supported));
  ORBEL_TRY(require(t.sync_enabled.has_value() && t.automatic_sync_available.has_value()));
  // Refuses sync switched on without a link; linked with sync off passes. The dereference relies
  // on the presence test above.
  ORBEL_TRY(require(!*t.sync_enabled || t.linked));
  if (t.last_synced_at) {
    ORBEL_TRY(require(t.last_synced_at->size() <= kMaxLastSyncedBytes &&
                      core::parse_rfc3339(*t.last_synced_at).has_value()));
  }
  return {};
}

bool is_guide(std::string_view text) {
  return text.size() <= kMaxGuideBytes && !core::is_blank(text) &&
         !workspace_sync::has_murlo_control(text, false);
}

SyncResult<void> check_link(const MurloLinkResult& r) {
  ORBEL_TRY(check_common(tail_of(r)));
  // Two shapes pass: linked with a valid workspace id and no guide, or not linked with a guide and
  // no workspace id. The optionals are tested before they are dereferenced, so the order of the
  // conditions matters.
  if (r.linked) {
    return require(r.status == "active" && r.workspace_id &&
                   workspace_sync::is_sync_id(*r.workspace_id) && !r.guide);
  }
  return require(r.status == "murlo_account_not_found" && !r.workspace_id && r.guide &&
                 is_guide(*r.guide));
}

SyncResult<void> check_sync(const MurloSyncResult& r) {
  ORBEL_TRY(check_common(tail_of(r)));
  // An absent `sync_enabled` passes; only an explicit false is refused. The counts are limited one
  // by one, not as a sum: 10,000,000 imported with 10,000,000 skipped passes.
  return require(r.linked && r.status == "active" && r.sync_enabled != std::optional(false) &&
                 r.imported <= kMurloMaxCount && r.unchanged <= kMurloMaxCount &&
                 r.unavailable <= kMurloMaxCount && r.skipped <= kMurloMaxCount);
}

SyncResult<void> check_revoke(const MurloRevokeResult& r) {
  ORBEL_TRY(check_common(tail_of(r)));
  return require(!r.linked && r.status == "revoked" && r.sync_enabled != std::optional(true));
}

template <class T>
SyncResult<T> checked(SyncResult<T> reply, SyncResult<void> (*check)(const T&)) {
  if (!reply) return reply;
  ORBEL_TRY(check(*reply));
  return reply;
}

// Runs one call on a fresh connection of the context, its error mapped.
template <class T, class Call>
commands::Result<T> on_connection(const account::AccountSyncContext& context, Call call) {
  // Kept in a local so that the connection lasts through the call. A connection error is returned
  // as it is; only the call's own error goes through `map_sync_error`.
  auto connection = ORBEL_TRY(workspace_sync::connect_sync_service(context));
  return ORBEL_TRY_AS(call(*connection.client), workspace_sync::map_sync_error);
}

}  // namespace

SyncResult<void> check_murlo_status_result(const MurloStatusResult& r) {
  ORBEL_TRY(check_common(tail_of(r)));
  ORBEL_TRY(require(r.imported_tasks <= kMurloMaxCount));
  // Status and link flag must agree, and a status not named here is refused. For example,
  // "unlinked" with `linked` true fails.
  if (r.status == "active") return require(r.linked);
  return require((r.status == "unlinked" || r.status == "revoked") && !r.linked);
}

SyncResult<MurloLinkResult> call_murlo_link(SyncServiceClient& client, std::string grant) {
  // A grant of 8,192 bytes passes the size test and one of 8,193 does not. The refusal is the same
  // protocol error that a bad reply gives.
  const bool sendable = grant.size() <= kMurloMaxGrantBytes && !core::is_blank(grant) &&
                        !workspace_sync::has_murlo_control(grant, false);
  if (!sendable) {
    account::wipe_text(grant);
    return std::unexpected(SyncError::protocol());
  }
  return checked(client.link_murlo(std::move(grant)), &check_link);
}

SyncResult<MurloSyncResult> call_murlo_sync(SyncServiceClient& client) {
  return checked(client.sync_murlo(), &check_sync);
}

SyncResult<MurloRevokeResult> call_murlo_revoke(SyncServiceClient& client) {
  return checked(client.revoke_murlo(), &check_revoke);
}

SyncResult<MurloStatusResult> call_murlo_status(SyncServiceClient& client) {
  return checked(client.get_murlo_status(), &check_murlo_status_result);
}

SyncResult<MurloStatusResult> call_murlo_preference(SyncServiceClient& client, bool enabled) {
  return checked(client.set_murlo_preference(enabled), &check_murlo_status_result);
}

commands::Result<MurloLinkResult> request_murlo_link(const account::AccountSyncContext& context,
                                                     std::string grant) {
  // The lambda runs at most once and within this call, so it can capture the grant by reference
  // and move it out.
  return on_connection<MurloLinkResult>(context, [&](SyncServiceClient& client) {
    return call_murlo_link(client, std::move(grant));
  });
}

commands::Result<MurloSyncResult> request_murlo_sync(const account::AccountSyncContext& context) {
  return on_connection<MurloSyncResult>(context, call_murlo_sync);
}

commands::Result<MurloRevokeResult> request_murlo_revoke(
    const account::AccountSyncContext& context) {
  return on_connection<MurloRevokeResult>(context, call_murlo_revoke);
}

commands::Result<MurloStatusResult> request_murlo_status(
    const account::AccountSyncContext& context) {
  return on_connection<MurloStatusResult>(context, call_murlo_status);
}

commands::Result<MurloStatusResult> request_murlo_preference(
    const account::AccountSyncContext& context, bool enabled) {
  return on_connection<MurloStatusResult>(
      context, [&](SyncServiceClient& client) { return call_murlo_preference(client, enabled); });
}

}  // namespace orbel::desktop::murlo
