#pragma once
// One sync round: brings the active account workspace in line with the sync service. In order:
// the account check, the sync context and connection, the "workspace sync round" lock (held to
// the end, across every request, so rounds never overlap), the pending guest claims of the
// workspace, the identity check, the share recovery step, the device registration, one sync
// cycle, and the marking of finished claims. Every database step takes the profile locks only
// for itself and checks the identity again, so a profile switch meanwhile ends the round with
// ACCOUNT_SESSION_CHANGED instead of writing into another workspace.

#include <functional>
#include <optional>
#include <vector>

#include "command/command_error.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/sync/sync_storage.hpp"
#include "workspace_sync/sync_client.hpp"
#include "workspace_sync/sync_workspace.hpp"

namespace orbel::desktop::account {
class AccountRuntime;
}

namespace orbel::desktop::workspace_sync {

// The result of a round. `changed`: the round applied a remote change or the share step changed
// something; on a failure, whether something had changed (or the share step had failed) before
// it stopped. Failures before the share step always carry false.
struct SyncRoundOutcome {
  std::optional<commands::CommandError> error;  // set on failure
  bool changed = false;

  bool succeeded() const noexcept { return !error.has_value(); }
  static SyncRoundOutcome success(bool changed) { return {std::nullopt, changed}; }
  static SyncRoundOutcome failure(commands::CommandError error, bool changed) {
    return {std::move(error), changed};
  }
};

// The round's share step: settles pending public-share operations under "document share
// operations"; whether it changed something. Tests may put another in its place.
using ShareRecoveryStep = std::function<commands::Result<bool>(
    const SyncWorkspaceAccess&, const SyncServiceConnection&, const SyncIdentity&)>;

// The share step the worker runs: `recover_pending_shares` (public_shares.hpp).
commands::Result<bool> run_share_recovery_round(const SyncWorkspaceAccess& access,
                                                const SyncServiceConnection& connection,
                                                const SyncIdentity& identity);

struct SyncRoundContext {
  SyncWorkspaceAccess access;
  account::AccountRuntime& account;
  ShareRecoveryStep share_recovery;  // empty: `run_share_recovery_round`
};

SyncRoundOutcome run_workspace_sync_round(const SyncRoundContext& context);

// The claim journal rows that are not synced, oldest first. A row listed but gone is
// WORKSPACE_CLAIM_ERROR "本地确权恢复记录缺失。" ("pending_claim_journal_missing").
commands::Result<std::vector<storage::ClaimJournalEntry>> load_unsynced_claim_entries(
    storage::DocumentRepository& repository);

}  // namespace orbel::desktop::workspace_sync
