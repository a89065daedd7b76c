/*
 * Publishes, revokes and recovers public document shares, and brings the local share records in
 * line with what the service reports. A publish is planned from the service's current generation,
 * checked, sent and its reply compared with the plan, without touching storage here. A revoke
 * records its intent locally before the remote call, so an interrupted one stays on record.
 * Recovery lists the pending rows and then settles them one after another with further service
 * calls and storage steps. Storage is reached only through short steps that recheck the workspace,
 * and no service call is made inside one.
 */
#include "workspace_sync/public_shares.hpp"

#include <array>
#include <limits>
#include <utility>

#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/net/url.hpp"
#include "orbel/storage/database/profile_state.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using storage::PendingShareOperation;
using Kind = storage::PendingShareOperationKind;

// Each pass fetches the share anew, so two passes may lose to a change from another device; if the
// third does too, the conflict is reported.
constexpr int kRevokeAttempts = 3;

// The service's final answers to a publish; a code differing only in letter case is not one.
constexpr std::array<std::string_view, 17> kDefinitiveShareCodes = {
    "INVALID_REQUEST",
    "SHARE_TOO_LARGE",
    "REQUEST_TOO_LARGE",
    "INVALID_SHARE_TOKEN",
    "WORKSPACE_NOT_FOUND",
    "SHARE_TOKEN_MISMATCH",
    "ACCOUNT_TOKEN_INVALID",
    "PUBLIC_SHARE_DISABLED",
    "DOCUMENT_NOT_SHAREABLE",
    "INVALID_SHARE_MARKDOWN",
    "UNSUPPORTED_MEDIA_TYPE",
    "CLIENT_UPGRADE_REQUIRED",
    "SHARE_REVISION_CONFLICT",
    "SHARE_SNAPSHOT_CONFLICT",
    "SHARE_OPERATION_CANCELLED",
    "SHARE_OPERATION_ID_REUSED",
    "PUBLIC_SHARE_UPGRADE_REQUIRED",
};

commands::CommandError protocol_error() { return map_sync_error(SyncError::protocol()); }

// Also refuses ids made only of dots, such as "." and "..", which as a URL path segment would mean
// the current or the parent level. An id like "a.b" is not affected by the extra test.
bool is_share_path_id(std::string_view id) {
  return is_sync_id(id) && id.find_first_not_of('.') != std::string_view::npos;
}

// Two kinds are taken out of the general mapping: a changed profile gets the code that asks the
// user to retry, and a storage failure hands over the storage error it carries.
commands::CommandError step_error(SyncError error) {
  switch (error.kind) {
    case SyncError::Kind::ProfileChanged:
      return commands::command_error("ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。");
    case SyncError::Kind::Storage:
      return commands::map_storage_error(std::move(error.storage));
    default:
      return map_sync_error(std::move(error));
  }
}

// The body has run by the time this returns, so the lambdas passed in may capture the caller's
// locals by reference.
template <class F>
commands::Result<void> step(const SyncWorkspaceAccess& access, const SyncIdentity& identity,
                            F&& body) {
  return run_share_storage_step(access, identity, ShareStorageBody(std::forward<F>(body)));
}

// Changes the local side only. Callers come here once the service has accepted the revoke or shows
// no active share.
commands::Result<void> mark_revoked(const SyncWorkspaceAccess& access, const SyncIdentity& identity,
                                    const std::string& document_id) {
  return step(access, identity,
              [&](storage::DocumentRepository& repository) -> commands::Result<void> {
                ORBEL_TRY_AS(storage::finish_share_revoke(repository, document_id),
                             commands::map_storage_error);
                return {};
              });
}

// Stores the generation and operation id the service reports now, not those of the row being
// handled, so the new record names the share that is really out there.
commands::Result<void> mark_remote_unknown(const SyncWorkspaceAccess& access,
                                           const SyncIdentity& identity,
                                           const std::string& document_id,
                                           const std::string& workspace_id,
                                           const PublicShareMetadata& share) {
  return step(
      access, identity, [&](storage::DocumentRepository& repository) -> commands::Result<void> {
        ORBEL_TRY_AS(storage::queue_pending_share_revoke(repository, document_id, workspace_id,
                                                         share.generation, share.operation_id),
                     commands::map_storage_error);
        return {};
      });
}

commands::Result<std::optional<PublicShareMetadata>> fetch_share(
    const SyncServiceConnection& connection, std::string_view document_id) {
  return ORBEL_TRY_AS(fetch_public_share(connection, document_id), map_sync_error);
}

// A missing share and one with any other status count alike: nothing is public.
bool is_active(const std::optional<PublicShareMetadata>& share) {
  return share && share->status == "active";
}

// Whether the service's active snapshot is the one this device committed last: the local share
// row is active and names the same share, revision and publish time (stored to the
// millisecond). A republish whose request never arrived leaves exactly that snapshot behind.
commands::Result<bool> is_committed_here(const SyncWorkspaceAccess& access,
                                         const SyncIdentity& identity,
                                         const PublicShareMetadata& share) {
  // Filled in by the step below; it is read only when that step succeeded.
  bool ours = false;
  ORBEL_TRY(step(
      access, identity, [&](storage::DocumentRepository& repository) -> commands::Result<void> {
        auto local =
            ORBEL_TRY_AS(storage::load_document_share_record(repository, share.document_id),
                         commands::map_storage_error);
        // A publish time that cannot be parsed makes the answer false rather than an error.
        auto published_at = core::parse_rfc3339(share.published_at);
        // Both times are formatted to milliseconds before comparing, so a service time ending in
        // .123400 matches a stored one ending in .123.
        ours = local && local->status == "active" && local->share_id == share.share_id &&
               local->published_revision == share.published_revision && published_at &&
               core::format_rfc3339_millis(local->published_at) ==
                   core::format_rfc3339_millis(*published_at);
        return {};
      }));
  return ours;
}

}  // namespace

SyncResult<SharePublishPlan> plan_share_publish(const SyncServiceConnection& connection,
                                                std::string_view document_id) {
  auto share = ORBEL_TRY(fetch_public_share(connection, document_id));
  SharePublishPlan plan;
  // The id is made once per plan, so sending the same plan again repeats the same operation id.
  plan.operation_id = core::new_uuid_v7_string();
  if (!share) return plan;
  // Adding one to the largest value would overflow a signed integer, which is undefined behaviour,
  // so the plan is refused.
  if (share->generation == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(SyncError::protocol());
  }
  plan.generation = share->generation + 1;
  // Set only when an active share is being replaced. An active share at generation 4 gives
  // generation 5 and expected 4; an inactive one at 4 gives 5 with nothing expected.
  if (share->status == "active") plan.expected_generation = share->generation;
  return plan;
}

SyncResult<void> check_share_publish_request(std::string_view workspace_id,
                                             std::string_view document_id,
                                             std::int64_t published_revision,
                                             std::string_view markdown,
                                             const SharePublishPlan& plan) {
  const bool ids =
      is_sync_id(workspace_id) && is_share_path_id(document_id) && is_sync_id(plan.operation_id);
  // The limit is tested before the addition, so the sum cannot overflow. Generation 5 passes with
  // expected 4 or with none, and fails with expected 5.
  const bool generations = plan.generation >= 1 &&
                           (!plan.expected_generation ||
                            (*plan.expected_generation < std::numeric_limits<std::int64_t>::max() &&
                             *plan.expected_generation + 1 == plan.generation));
  // Revision 0 is accepted; empty markdown is not.
  if (!ids || published_revision < 0 || markdown.empty() || !generations) {
    return std::unexpected(SyncError::protocol());
  }
  return {};
}

// Applied to the link in a publish reply. One that does not parse or that carries a query or
// fragment turns the whole reply into a protocol error.
bool is_share_url(std::string_view url) {
  auto parsed = net::parse_url(url);
  // parse_url knows only http and https, and both always have a host.
  return parsed && !parsed->host.empty() && !parsed->query && !parsed->fragment;
}

SyncResult<PublicSharePublishResult> publish_share_remote(
    const SyncServiceConnection& connection, std::string_view workspace_id,
    std::string_view document_id, std::int64_t published_revision, std::string markdown,
    std::optional<std::string> capability_token, const SharePublishPlan& plan) {
  // Runs before the request is built, so a bad argument or an inconsistent plan never reaches the
  // service.
  ORBEL_TRY(
      check_share_publish_request(workspace_id, document_id, published_revision, markdown, plan));
  PublishPublicShareRequest request;
  request.workspace_id = std::string(workspace_id);
  request.published_revision = published_revision;
  request.markdown = std::move(markdown);
  request.operation_id = plan.operation_id;
  // The token goes along only when an active share is replaced; for any other publish a token
  // passed in is dropped.
  if (plan.expected_generation) request.capability_token = std::move(capability_token);
  request.expected_generation = plan.expected_generation;
  auto reply = ORBEL_TRY(connection.client->publish_public_share(document_id, std::move(request)));
  ORBEL_TRY(check_public_share_metadata(reply.share, document_id));
  // The reply must repeat the revision, generation and operation id that were sent, so an answer
  // describing some other publish is not taken for this one.
  if (reply.share.status != "active" || reply.share.published_revision != published_revision ||
      reply.share.generation != plan.generation || reply.share.operation_id != plan.operation_id ||
      !is_share_url(reply.url)) {
    return std::unexpected(SyncError::protocol());
  }
  return reply;
}

// True means the publish is known to have been turned down. False leaves the outcome open, as
// after a lost reply, when the share may exist on the service.
bool is_definitive_share_rejection(const SyncError& error) {
  switch (error.kind) {
    case SyncError::Kind::Configuration:
    case SyncError::Kind::UpgradeRequired:
      return true;
    case SyncError::Kind::AccountUnavailable:
      // The transport refuses these before anything is sent.
      return error.account_kind == account::AccountErrorKind::RequestTooLarge ||
             error.account_kind == account::AccountErrorKind::NotConfigured;
    case SyncError::Kind::RemoteRejected:
      // Codes must match exactly; one that is not in the list leaves the outcome open.
      for (std::string_view code : kDefinitiveShareCodes) {
        if (error.remote_code == code) return true;
      }
      return false;
    default:
      return false;
  }
}

commands::Result<void> run_share_storage_step(const SyncWorkspaceAccess& access,
                                              const SyncIdentity& identity,
                                              const ShareStorageBody& body) {
  // Two results are kept apart: `ran` tells whether the body was allowed to run, and `outcome`
  // holds what the body itself answered.
  std::optional<commands::Result<void>> outcome;
  auto ran = run_with_sync_workspace(
      access, identity, [&](storage::DocumentRepository& repository) -> SyncResult<void> {
        // A locked account profile is not the workspace the operation started on.
        auto state = ORBEL_TRY(storage::get_profile_state(repository));
        // Tested in the same callback just before the body, so the body does not start on a locked
        // profile.
        if (state.lock_status != storage::ProfileLockStatus::Unlocked) {
          return std::unexpected(SyncError::profile_changed());
        }
        // The body's error is stored instead of returned, because the callback answers with a
        // SyncError and the command error would lose its own code on the way.
        outcome.emplace(body(repository));
        return {};
      });
  if (!ran) return std::unexpected(step_error(std::move(ran.error())));
  // The callback has no successful way out that leaves `outcome` empty, so it can be read here.
  return std::move(*outcome);
}

commands::Result<void> revoke_share_for_document(const SyncWorkspaceAccess& access,
                                                 const SyncServiceConnection& connection,
                                                 const SyncIdentity& identity,
                                                 std::string_view document_id_in,
                                                 std::string_view workspace_id_in) {
  const std::string document_id(document_id_in);
  const std::string workspace_id(workspace_id_in);
  for (int attempt = 0; attempt < kRevokeAttempts; ++attempt) {
    // Fetched on every pass, because the revoke must name the current generation and operation id,
    // and another device may have changed them since the last one.
    auto share = ORBEL_TRY(fetch_share(connection, document_id));
    // With nothing active on the service only the local record is left to close, so revoking a
    // second time succeeds.
    if (!is_active(share)) return mark_revoked(access, identity, document_id);
    // Written before the remote call: if that call fails or the program stops, the wish to revoke
    // is still recorded together with the share it was meant for.
    ORBEL_TRY(step(
        access, identity, [&](storage::DocumentRepository& repository) -> commands::Result<void> {
          ORBEL_TRY_AS(storage::record_share_revoke_intent(repository, document_id, workspace_id,
                                                           share->generation, share->operation_id),
                       commands::map_storage_error);
          return {};
        }));
    // These values come from the service. A refusal here does not withdraw the intent recorded
    // above.
    if (!is_share_path_id(document_id) || !is_sync_id(share->operation_id) ||
        share->generation <= 0) {
      return std::unexpected(protocol_error());
    }
    const bool revoked = ORBEL_TRY_AS(connection.client->revoke_public_share_remote(
                                          document_id, share->generation, share->operation_id),
                                      map_sync_error);
    // A false answer is no error but leads to another pass. If generation 4 was fetched and
    // another device has published 5 meanwhile, the next pass fetches 5 and tries to revoke that.
    if (revoked) return mark_revoked(access, identity, document_id);
  }
  return std::unexpected(
      commands::command_error("SHARE_UPDATE_CONFLICT", "共享状态正在其他设备更新，请稍后重试。"));
}

// Answers true when an active share remains that this row does not explain and that has been
// queued for later, and false when the row is settled. Errors leave this function before the row
// is settled.
commands::Result<bool> resolve_pending_share_revoke(const SyncWorkspaceAccess& access,
                                                    const SyncServiceConnection& connection,
                                                    const SyncIdentity& identity,
                                                    const PendingShareOperation& row) {
  // Without a generation and an operation id the row cannot say which publish to take back, so
  // nothing is sent.
  if (!row.expected_generation) {
    return std::unexpected(
        commands::command_error("SHARE_RECOVERY_REQUIRED", "共享恢复记录缺少版本信息。"));
  }
  if (!row.operation_id) {
    return std::unexpected(
        commands::command_error("SHARE_RECOVERY_REQUIRED", "共享恢复记录缺少操作标识。"));
  }
  const std::int64_t generation = *row.expected_generation;
  const std::string& operation_id = *row.operation_id;
  if (!is_share_path_id(row.document_id) || !is_sync_id(operation_id) || generation <= 0) {
    return std::unexpected(protocol_error());
  }
  // Names exactly the publish this row guarded, not whatever is active now, so a newer share from
  // another device is not the target.
  const bool revoked = ORBEL_TRY_AS(
      connection.client->revoke_public_share_remote(row.document_id, generation, operation_id),
      map_sync_error);
  if (revoked) {
    ORBEL_TRY(mark_revoked(access, identity, row.document_id));
    return false;
  }
  // The service did not revoke that operation, so its current share decides what the row means.
  auto share = ORBEL_TRY(fetch_share(connection, row.document_id));
  if (!is_active(share)) {
    ORBEL_TRY(mark_revoked(access, identity, row.document_id));
    return false;
  }
  // The service still shows the very operation it just declined to revoke. That is treated as an
  // update in progress, and the row is kept for another try.
  if (share->generation == generation && share->operation_id == operation_id) {
    return std::unexpected(
        commands::command_error("SHARE_UPDATE_CONFLICT", "共享状态正在更新，请稍后重试。"));
  }
  // Say this device committed generation 4 and its republish as 5 never arrived. Revoking 5 is
  // declined, the service still shows 4, and 4 matches the local record, so the row is deleted and
  // the share stays public.
  if (ORBEL_TRY(is_committed_here(access, identity, *share))) {
    // The operation this row guarded never replaced our snapshot: only the row is stale.
    ORBEL_TRY(step(
        access, identity, [&](storage::DocumentRepository& repository) -> commands::Result<void> {
          (void)ORBEL_TRY_AS(storage::delete_pending_share_operation(
                                 repository, row.document_id, row.kind, generation, operation_id),
                             commands::map_storage_error);
          return {};
        }));
    return false;
  }
  // The active share is neither the row's operation nor this device's last commit, so it is
  // recorded as it stands and not revoked here.
  ORBEL_TRY(mark_remote_unknown(access, identity, row.document_id, row.workspace_id, *share));
  return true;
}

commands::Result<bool> recover_pending_shares(const SyncWorkspaceAccess& access,
                                              const SyncServiceConnection& connection,
                                              const SyncIdentity& identity) {
  // Copied out of the storage step, so the repository is not held during the service calls below.
  // The first error ends the run and leaves the rows after it for the next one.
  std::vector<PendingShareOperation> rows;
  ORBEL_TRY(step(
      access, identity, [&](storage::DocumentRepository& repository) -> commands::Result<void> {
        rows = ORBEL_TRY_AS(
            storage::list_pending_share_operations(repository, repository.default_workspace_id()),
            commands::map_storage_error);
        return {};
      }));
  bool handled = false;
  for (const PendingShareOperation& row : rows) {
    switch (row.kind) {
      case Kind::PublishCleanup:
        // The answer is not used: the row counts as handled whether it was settled or queued
        // again.
        ORBEL_TRY(resolve_pending_share_revoke(access, connection, identity, row));
        break;
      case Kind::Revoke:
        // Starts a full revoke that fetches the current share, so the generation stored in the row
        // is not needed.
        ORBEL_TRY(revoke_share_for_document(access, connection, identity, row.document_id,
                                            row.workspace_id));
        break;
      case Kind::Legacy:
      // Both kinds look at the service first, but only a RemoteUnknown row can be left as it is. A
      // Legacy row with an active share is always recorded anew with the share's generation and
      // operation id.
      case Kind::RemoteUnknown: {
        auto share = ORBEL_TRY(fetch_share(connection, row.document_id));
        if (!is_active(share)) {
          ORBEL_TRY(mark_revoked(access, identity, row.document_id));
        } else if (row.kind == Kind::RemoteUnknown && row.expected_generation && row.operation_id &&
                   *row.expected_generation == share->generation &&
                   *row.operation_id == share->operation_id) {
          continue;  // still the share this row names: nothing to do, nothing counted
        } else {
          ORBEL_TRY(
              mark_remote_unknown(access, identity, row.document_id, row.workspace_id, *share));
        }
        break;
      }
    }
    // Skipped by the `continue` above, so the function answers true only if at least one row was
    // acted on.
    handled = true;
  }
  return handled;
}

}  // namespace orbel::desktop::workspace_sync
