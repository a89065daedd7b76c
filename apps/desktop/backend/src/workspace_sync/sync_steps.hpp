#pragma once
// The small sync steps that the sync round and the sign-in, claim and merge paths share:
// connecting to the sync service, claiming a guest workspace remotely, registering this device,
// registering and running one direct sync cycle, refreshing the stored key version, and marking
// locally committed claims synced. The last three never fail their callers: a failure is left in
// the diagnostics and the caller goes on.

#include <string>
#include <string_view>

#include "command/command_error.hpp"
#include "orbel/storage/database/repository.hpp"
#include "workspace_sync/sync_client.hpp"
#include "workspace_sync/sync_error.hpp"

namespace orbel::desktop::account {
struct AccountSyncContext;
}

namespace orbel::desktop::workspace_sync {

inline constexpr std::string_view kSyncDeviceName = "Kez Orbel PC";
inline constexpr std::string_view kSyncDevicePlatform = "Windows";

// A connection from a copy of the account's sync context. A construction failure is
// `map_sync_error`'s answer; no service origin at all is "SYNC_NOT_CONFIGURED" without a
// diagnostic.
commands::Result<SyncServiceConnection> connect_sync_service(
    const account::AccountSyncContext& context);

// The remote workspace the service assigned to the claim. Claim and guest workspace ids of the
// id alphabet and a manifest hash of 64 lowercase hex digits, else Protocol and nothing is sent.
// A reply saying the claim is not in effect ("claimed" false) is RemoteRejected
// "WORKSPACE_CLAIM_NOT_IN_EFFECT": nothing may be bound to that workspace, and the claim is
// tried again later.
SyncResult<std::string> claim_remote_workspace(const SyncServiceConnection& connection,
                                               std::string_view claim_id,
                                               std::string_view guest_workspace_id,
                                               std::string_view manifest_hash);
inline constexpr std::string_view kClaimNotInEffect = "WORKSPACE_CLAIM_NOT_IN_EFFECT";

// Registers the connection's device. The name is at most 120 bytes, not blank, without control
// characters; platform and version are 1 to 40 bytes of the id alphabet. Else Protocol and
// nothing is sent.
SyncResult<void> register_sync_device(const SyncServiceConnection& connection,
                                      std::string_view name, std::string_view platform,
                                      std::string_view app_version);

// Registers this device and runs a direct sync cycle on `repository`; a failure of either is
// recorded and dropped. True when both succeeded.
bool register_device_and_push(const SyncServiceConnection& connection,
                              storage::DocumentRepository& repository,
                              std::string_view remote_workspace_id);

// Stores the key version the service answers now in the account binding; the key bytes are
// wiped at once. A failure is recorded; true on success.
bool refresh_workspace_key_version(const SyncServiceConnection& connection,
                                   storage::DocumentRepository& repository,
                                   std::string_view account_user_id,
                                   std::string_view remote_workspace_id);

// Marks every locally committed claim synced; failures are recorded ("workspace_claim").
void reconcile_claim_journal(storage::DocumentRepository& repository);

}  // namespace orbel::desktop::workspace_sync
