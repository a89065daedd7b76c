#pragma once
// The pull step of a sync cycle: fetch, page by page, the changes the sync service holds after
// this device's last pulled server sequence, open every change of a page before any of it is
// applied, check each against its own metadata, and apply it by kind in a transaction of its own
// that also stores its receipt and moves the last pulled server sequence. An interrupted pull
// therefore resumes right after the last change applied.
//
// Pages hold at most 500 changes and their server sequences must follow the last pulled one
// without a gap or a repeat. A pull step asks for at most 32 pages; a backlog beyond them is
// left for the next cycle (the step still succeeds, so the push is not held back by it). When
// the last pulled sequence moved while a page was in flight, the page is dropped and asked for
// again from the new position.
//
// Two forms with the same rules: the locked form runs its two database steps (reading the
// device state, applying a page) through `with_sync_workspace`, the requests and the decryption
// without application-state locks; the direct form works on a repository the caller holds.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/storage_error.hpp"
#include "workspace_sync/inbound_change.hpp"
#include "workspace_sync/sync_client.hpp"
#include "workspace_sync/sync_workspace.hpp"

namespace orbel::desktop::workspace_sync {

inline constexpr std::uint64_t kPullPageLimit = 500;
inline constexpr int kPullPageCap = 32;

// Tests make both small; the cycle uses the defaults.
struct PullLimits {
  std::uint64_t page_limit = kPullPageLimit;
  int page_cap = kPullPageCap;
};

// AlreadyExists, ChangeIdCollision, RevisionConflict and Domain are Conflict with `change_id`;
// every other kind is Storage carrying `error`.
SyncError map_pulled_apply_error(storage::StorageError error, std::string_view change_id);

// Applies one opened change: its receipt looked up (another server sequence is Protocol), its
// payload checked against its metadata (Protocol, nothing written), a snapshot of a purged
// document only recorded, then the storing operation of its kind. A change set of a purged
// document is stored like any other: the store keeps what it carries as a conflict copy, as
// every device does (this device's own change, or a bare deletion, is only received). Counts it
// as skipped when it had a receipt already, was a snapshot of a purged document, or was a Murlo
// change that changed nothing; else as applied.
SyncResult<void> apply_pulled_changes(storage::DocumentRepository& repository,
                                      DecryptedPulledChange change, SyncCycleReport& report);

// Applies a page in order when the last pulled server sequence is still `requested_after`, and
// gives the sequence after it; nothing (the page dropped) when it moved. The first failing
// change ends the page; those before it stay applied.
SyncResult<std::optional<std::int64_t>> apply_pulled_page(storage::DocumentRepository& repository,
                                                          std::vector<DecryptedPulledChange> page,
                                                          std::int64_t requested_after,
                                                          SyncCycleReport& report);

// The locked form.
SyncResult<void> pull_remote_changes(const SyncWorkspaceAccess& access,
                                     const SyncIdentity& identity,
                                     const SyncServiceConnection& connection,
                                     std::string_view remote_workspace_id, const WorkspaceKey& key,
                                     SyncCycleReport& report, const PullLimits& limits = {});

// The direct form, on a repository the caller holds for itself.
SyncResult<void> pull_and_apply_changes(storage::DocumentRepository& repository,
                                        const SyncServiceConnection& connection,
                                        std::string_view remote_workspace_id,
                                        const WorkspaceKey& key, SyncCycleReport& report,
                                        const PullLimits& limits = {});

}  // namespace orbel::desktop::workspace_sync
