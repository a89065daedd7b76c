#pragma once
// The five Murlo calls of the sync service (link, sync, status, preference, revoke), each one
// request whose reply is checked strictly before anyone sees it: a reply that contradicts itself
// is a protocol error, never shown. The imported documents themselves arrive later through sync.

#include <string>

#include "account/runtime.hpp"
#include "command/command_error.hpp"
#include "workspace_sync/sync_client.hpp"
#include "workspace_sync/sync_operations.hpp"

namespace orbel::desktop::murlo {

using workspace_sync::MurloLinkResult;
using workspace_sync::MurloRevokeResult;
using workspace_sync::MurloStatusResult;
using workspace_sync::MurloSyncResult;
using workspace_sync::SyncResult;

// Counts a reply may carry.
inline constexpr std::uint64_t kMurloMaxCount = 10'000'000;
inline constexpr std::size_t kMurloMaxGrantBytes = 8192;

// The status and preference replies: the common checks, then "importedTasks" at most
// 10,000,000 and "active" only when linked, "unlinked" or "revoked" only when not.
SyncResult<void> check_murlo_status_result(const MurloStatusResult& result);

// Each makes its one client call and checks the reply; Protocol for a reply that fails a check.
// The grant is checked before anything is sent (at most 8,192 bytes, not blank, no control
// character) and wiped on every path.
SyncResult<MurloLinkResult> call_murlo_link(workspace_sync::SyncServiceClient& client,
                                            std::string grant);
SyncResult<MurloSyncResult> call_murlo_sync(workspace_sync::SyncServiceClient& client);
SyncResult<MurloRevokeResult> call_murlo_revoke(workspace_sync::SyncServiceClient& client);
SyncResult<MurloStatusResult> call_murlo_status(workspace_sync::SyncServiceClient& client);
SyncResult<MurloStatusResult> call_murlo_preference(workspace_sync::SyncServiceClient& client,
                                                    bool enabled);

// The bodies the commands run with the signed-in account's sync context: connect, one call,
// the sync error mapped (`map_sync_error`).
commands::Result<MurloLinkResult> request_murlo_link(const account::AccountSyncContext& context,
                                                     std::string grant);
commands::Result<MurloSyncResult> request_murlo_sync(const account::AccountSyncContext& context);
commands::Result<MurloRevokeResult> request_murlo_revoke(
    const account::AccountSyncContext& context);
commands::Result<MurloStatusResult> request_murlo_status(
    const account::AccountSyncContext& context);
commands::Result<MurloStatusResult> request_murlo_preference(
    const account::AccountSyncContext& context, bool enabled);

}  // namespace orbel::desktop::murlo
