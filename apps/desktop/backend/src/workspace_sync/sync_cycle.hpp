#pragma once
// One sync cycle: one complete exchange between the workspace database and the sync service for
// one remote workspace. It fetches the workspace key, pulls the remote changes, pushes this
// device's own, pulls again (the service's copies of the pushed changes come back and are
// skipped), and acknowledges the last pulled server sequence. The first failing step ends the
// cycle; what finished steps stored stays stored, and a later cycle carries on from there.
//
// The key lives only in this cycle's memory and is wiped when the cycle ends, on every path. The
// cycle records no diagnostic; its callers do.
//
// Two forms with the same steps: the locked form, for the active account workspace of a sync
// round, runs each database step under the round's identity (`with_sync_workspace`); the direct
// form runs on a repository the caller holds (claim, merge, sign-in), and its counters are
// dropped.

#include <string_view>

#include "orbel/storage/database/repository.hpp"
#include "workspace_sync/envelope.hpp"
#include "workspace_sync/sync_client.hpp"
#include "workspace_sync/sync_workspace.hpp"

namespace orbel::desktop::workspace_sync {

struct RecoveryKeyResponse;

// The key of a recovery-key reply, which is consumed: "AES-256-GCM" exactly, a key version other
// than 0, and the canonical standard Base64 text of exactly 32 bytes; anything else is Protocol.
// Every copy of the key text and of the decoded bytes is wiped before this returns.
SyncResult<WorkspaceKey> read_workspace_key(RecoveryKeyResponse reply);

// The locked form; the report's sequences are the device state's after the acknowledgement.
// `report` is reset first and keeps the counters of the steps that finished when a later step
// fails, so that a round whose first pull applied changes knows it even when its push fails.
SyncResult<void> sync_push_pull_cycle(const SyncWorkspaceAccess& access,
                                      const SyncIdentity& identity,
                                      const SyncServiceConnection& connection,
                                      std::string_view remote_workspace_id,
                                      SyncCycleReport& report);

// The same with the report as its result.
SyncResult<SyncCycleReport> sync_push_pull_cycle(const SyncWorkspaceAccess& access,
                                                 const SyncIdentity& identity,
                                                 const SyncServiceConnection& connection,
                                                 std::string_view remote_workspace_id);

// The direct form.
SyncResult<void> run_sync_cycle_on_repository(const SyncServiceConnection& connection,
                                              storage::DocumentRepository& repository,
                                              std::string_view remote_workspace_id);

}  // namespace orbel::desktop::workspace_sync
