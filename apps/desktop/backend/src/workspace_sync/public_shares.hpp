#pragma once
// Public shares on the sync service: the plan and the checked call of a publish, and the
// operations that bring the service and the local share rows back into agreement after a
// publish or revoke whose outcome this device does not know (the answer was lost, the
// application stopped, another device published or revoked in between).
//
// Every remote write names the generation and operation id it expects; every one is guarded by
// a journal row written before the request (orbel/storage/documents/shares.hpp), so a row left
// behind can be settled later, by the next publish of the document or by the sync round's share
// step. The caller holds "document share operations" throughout; each storage step takes the
// workspace locks for itself under the share operation's identity (a changed workspace answers
// ACCOUNT_SESSION_CHANGED "账号工作区已发生变化，请重试。" without a diagnostic), and no lock
// but the share lock is held while a request runs.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "command/command_error.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/shares.hpp"
#include "workspace_sync/sync_client.hpp"
#include "workspace_sync/sync_error.hpp"
#include "workspace_sync/sync_operations.hpp"
#include "workspace_sync/sync_workspace.hpp"

namespace orbel::desktop::workspace_sync {

// What a publish claims about the share's versions.
struct SharePublishPlan {
  // The generation the publish replaces: present only while the service's share is active.
  std::optional<std::int64_t> expected_generation;
  std::int64_t generation = 1;  // the share's generation after the publish
  std::string operation_id;     // a new version-7 UUID for this attempt
};

// Reads the service's share: none gives generation 1; a share of generation G gives G + 1 and,
// while it is active, expected generation G (Protocol at the largest generation).
SyncResult<SharePublishPlan> plan_share_publish(const SyncServiceConnection& connection,
                                                std::string_view document_id);

// The checks a publish request must pass before it is sent, Protocol otherwise: ids of the id
// alphabet, a revision not negative, Markdown not empty, a generation of at least 1 that is one
// above the expected generation when there is one.
SyncResult<void> check_share_publish_request(std::string_view workspace_id,
                                             std::string_view document_id,
                                             std::int64_t published_revision,
                                             std::string_view markdown,
                                             const SharePublishPlan& plan);

// Publishes after `check_share_publish_request`; the token is dropped when no share is active.
// The reply is accepted only as the active snapshot this publish made (its revision, generation
// and operation id) with a share URL of the share URL rule; otherwise Protocol.
SyncResult<PublicSharePublishResult> publish_share_remote(
    const SyncServiceConnection& connection, std::string_view workspace_id,
    std::string_view document_id, std::int64_t published_revision, std::string markdown,
    std::optional<std::string> capability_token, const SharePublishPlan& plan);

// A share URL the service may answer: an absolute http or https URL with a host and neither a
// query nor a fragment.
bool is_share_url(std::string_view url);

// Whether the service finally refused a publish, or the publish provably never left this
// device, so that its intent may go: the client's configuration and upgrade failures, a body
// the transport refused as too large or a URL it refused before sending, and rejections with
// one of the service's final share codes (compared exactly).
bool is_definitive_share_rejection(const SyncError& error);

// One storage step of a share operation: `body` on the active repository when the workspace is
// still the operation's (an unlocked account profile of the same user, remote workspace and
// generation).
using ShareStorageBody = std::function<commands::Result<void>(storage::DocumentRepository&)>;
commands::Result<void> run_share_storage_step(const SyncWorkspaceAccess& access,
                                              const SyncIdentity& identity,
                                              const ShareStorageBody& body);

// Takes the document's share down at the service and marks it revoked here, rewriting the
// revoke intent with the share the service shows at each of at most three attempts. After
// success the service holds no active share of the document, the local share row (if any) is
// revoked and no journal row is left. Three refused attempts in a row are SHARE_UPDATE_CONFLICT
// "共享状态正在其他设备更新，请稍后重试。" and keep the last intent.
commands::Result<void> revoke_share_for_document(const SyncWorkspaceAccess& access,
                                                 const SyncServiceConnection& connection,
                                                 const SyncIdentity& identity,
                                                 std::string_view document_id,
                                                 std::string_view workspace_id);

// Settles one journal row by a conditional revoke of the snapshot it names. True when another
// device changed the share (the row becomes remote_unknown and the local share revoked). A
// snapshot that is still the one this device committed (the local active share's id, revision
// and publish time) is this device's own: the stale row goes and the share stays active.
commands::Result<bool> resolve_pending_share_revoke(const SyncWorkspaceAccess& access,
                                                    const SyncServiceConnection& connection,
                                                    const SyncIdentity& identity,
                                                    const storage::PendingShareOperation& row);

// The sync round's share step: every journal row of the workspace in journal order, the first
// failure ending the pass. True when at least one row was handled; a remote_unknown row whose
// share is unchanged is left alone and not counted. No request when the journal is empty.
commands::Result<bool> recover_pending_shares(const SyncWorkspaceAccess& access,
                                              const SyncServiceConnection& connection,
                                              const SyncIdentity& identity);

}  // namespace orbel::desktop::workspace_sync
