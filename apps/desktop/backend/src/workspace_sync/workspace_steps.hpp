#pragma once
// The database steps of a sync round, each one short `with_sync_workspace` call under the
// round's identity: one storage operation on the active repository, with the locks taken and
// released around it and the workspace checked again first, so a profile switch between two
// steps is answered ProfileChanged by the next one instead of writing into another database.
// No lock is held across a request to the sync service.

#include <cstdint>
#include <optional>
#include <vector>

#include "orbel/storage/sync/outbox.hpp"
#include "workspace_sync/inbound_change.hpp"
#include "workspace_sync/sync_workspace.hpp"

namespace orbel::desktop::workspace_sync {

inline constexpr std::uint64_t kRoundStageLimit = 100;

SyncResult<storage::SyncDeviceState> with_sync_workspace_device_state(
    const SyncWorkspaceAccess& access, const SyncIdentity& identity);

// `apply_pulled_page` on the active repository: the last pulled server sequence after the
// page, or nothing when the page was requested from a position that moved meanwhile.
SyncResult<std::optional<std::int64_t>> with_sync_workspace_apply_pulled_page(
    const SyncWorkspaceAccess& access, const SyncIdentity& identity,
    std::vector<DecryptedPulledChange> page, std::int64_t requested_after,
    SyncCycleReport& report);

// `stage_sync_outbox` with the round's limit: up to 100 due entries in device-sequence order.
SyncResult<std::vector<storage::SyncOutboxEntry>> with_sync_workspace_stage_outbox(
    const SyncWorkspaceAccess& access, const SyncIdentity& identity);

// `record_sync_ack` with `server_seq`: the device state after it, or Storage when the sequence
// lies outside the acknowledged..pulled range.
SyncResult<storage::SyncDeviceState> with_sync_workspace_ack_server_seq(
    const SyncWorkspaceAccess& access, const SyncIdentity& identity, std::int64_t server_seq);

// `reconcile_claim_journal` on the active repository; it records its own failures, so only the
// guard's errors come back.
SyncResult<void> with_sync_workspace_mark_claim_synced(const SyncWorkspaceAccess& access,
                                                       const SyncIdentity& identity);

}  // namespace orbel::desktop::workspace_sync
