/*
 * Wraps single storage operations in the workspace guard, so each one runs under the locks and
 * against the identity the round started with. The results are values that outlive the locks,
 * which lets a round use them during network calls. Storage errors are converted to `SyncError`
 * inside the body, while guard errors pass through unchanged.
 */
#include "workspace_sync/workspace_steps.hpp"

#include <utility>

#include "orbel/storage/sync/push_receipts.hpp"
#include "workspace_sync/pull_apply.hpp"
#include "workspace_sync/sync_steps.hpp"

namespace orbel::desktop::workspace_sync {

SyncResult<storage::SyncDeviceState> with_sync_workspace_device_state(
    const SyncWorkspaceAccess& access, const SyncIdentity& identity) {
  return with_sync_workspace<storage::SyncDeviceState>(
      access, identity,
      [](storage::DocumentRepository& repository) -> SyncResult<storage::SyncDeviceState> {
        return ORBEL_TRY_AS(storage::get_sync_device_state(repository), SyncError);
      });
}

SyncResult<std::optional<std::int64_t>> with_sync_workspace_apply_pulled_page(
    const SyncWorkspaceAccess& access, const SyncIdentity& identity,
    std::vector<DecryptedPulledChange> page, std::int64_t requested_after,
    SyncCycleReport& report) {
  // Capturing by reference is fine because the guard runs the body before it returns, and at most
  // once, so `page` can be moved from. If the guard refuses, the page is discarded and `report`
  // stays untouched.
  return with_sync_workspace<std::optional<std::int64_t>>(
      access, identity, [&](storage::DocumentRepository& repository) {
        return apply_pulled_page(repository, std::move(page), requested_after, report);
      });
}

SyncResult<std::vector<storage::SyncOutboxEntry>> with_sync_workspace_stage_outbox(
    const SyncWorkspaceAccess& access, const SyncIdentity& identity) {
  return with_sync_workspace<std::vector<storage::SyncOutboxEntry>>(
      access, identity,
      [](storage::DocumentRepository& repository)
          -> SyncResult<std::vector<storage::SyncOutboxEntry>> {
        // Staging is capped at 100 entries per call, which bounds how long the locks are held;
        // with 250 due entries, one call returns no more than 100.
        return ORBEL_TRY_AS(storage::stage_sync_outbox(repository, kRoundStageLimit), SyncError);
      });
}

SyncResult<storage::SyncDeviceState> with_sync_workspace_ack_server_seq(
    const SyncWorkspaceAccess& access, const SyncIdentity& identity, std::int64_t server_seq) {
  return with_sync_workspace<storage::SyncDeviceState>(
      access, identity,
      [server_seq](storage::DocumentRepository& repository)
          -> SyncResult<storage::SyncDeviceState> {
        return ORBEL_TRY_AS(storage::record_sync_ack(repository, server_seq), SyncError);
      });
}

SyncResult<void> with_sync_workspace_mark_claim_synced(const SyncWorkspaceAccess& access,
                                                       const SyncIdentity& identity) {
  return with_sync_workspace<void>(access, identity,
                                   [](storage::DocumentRepository& repository) -> SyncResult<void> {
                                     // This call returns nothing, so the step answers success even
                                     // when some claims could not be marked.
                                     reconcile_claim_journal(repository);
                                     return {};
                                   });
}

}  // namespace orbel::desktop::workspace_sync
