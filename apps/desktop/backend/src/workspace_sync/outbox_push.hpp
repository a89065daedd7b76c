#pragma once
// The push step of a sync cycle: stage the due outbox entries (at most 100), seal them, send
// them as one batch under an idempotency key derived from the batch itself, check every receipt
// of the reply before recording any, then record each receipt in its own transaction, which
// takes its entry out of the outbox.
//
// A batch also stays within a byte budget below the service's 16 MiB request limit, measured on
// the encoded push changes; it always holds at least one entry, and the entries that do not fit
// wait for a later cycle. An entry that alone can never fit a request is set aside in the
// outbox when it is first met (`set_aside_oversized_outbox_entry`) and told then, once, with a
// diagnostic of its own ("sync_push_change_too_large"): it keeps its stored form, no later batch
// lists it, so it holds back none of the entries behind it, and it no longer counts as work
// waiting for the worker. Setting aside is the one change the step makes before a receipt.
//
// Apart from that, nothing is changed before a receipt is recorded: a failure up to the send
// leaves the outbox as it was, and the next cycle seals the same entries into the same bytes under the same key, so
// a push whose reply was lost is answered by the service from its first answer.
//
// Two forms with the same rules: the locked form runs each database step through
// `with_sync_workspace` (sealing and the request run without application-state locks); the
// direct form runs them on a repository the caller holds (claim, merge, sign-in).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orbel/storage/database/repository.hpp"
#include "workspace_sync/envelope.hpp"
#include "workspace_sync/outbound_change.hpp"
#include "workspace_sync/sync_client.hpp"
#include "workspace_sync/sync_workspace.hpp"

namespace orbel::desktop::workspace_sync {

inline constexpr std::uint64_t kPushStageLimit = 100;
// The whole request body stays within this; an entry that does not fit with the next goes in a
// later batch.
inline constexpr std::size_t kPushBatchByteBudget = 15 * 1024 * 1024;
// The authorized transport's request limit; an entry whose request alone exceeds it can never
// be sent.
inline constexpr std::size_t kPushRequestByteLimit = 16 * 1024 * 1024;

// Tests make the two sizes small; the cycle uses the defaults.
struct PushLimits {
  std::size_t batch_byte_budget = kPushBatchByteBudget;
  std::size_t request_byte_limit = kPushRequestByteLimit;
};

// Change id -> server sequence, from one checked push reply.
using PushReceiptMap = std::unordered_map<std::string, std::int64_t>;

// "sync-push-" and the lowercase hex SHA-256 over "kez-orbel-sync-push-v1\0" and, per change in
// order, its changeId, "\0", its deviceSequence as 8 bytes big-endian, its ciphertextHash, "\0".
std::string sync_push_request_id(const std::vector<PreparedPushChange>& changes);

std::optional<std::int64_t> max_receipt_server_seq(const PushReceiptMap& receipts);

// Records the receipt of each prepared change, in push order, each in its own transaction, and
// counts it. A change without a receipt stops with Protocol, a receipt operation's failure with
// Storage; the receipts recorded before stay recorded.
SyncResult<void> apply_push_receipts(storage::DocumentRepository& repository,
                                     const std::vector<PreparedPushChange>& changes,
                                     const PushReceiptMap& receipts,
                                     const SyncServiceConnection& connection,
                                     SyncCycleReport& report);

// The locked form.
SyncResult<void> push_outbox(const SyncWorkspaceAccess& access, const SyncIdentity& identity,
                             const SyncServiceConnection& connection,
                             std::string_view remote_workspace_id, const WorkspaceKey& key,
                             SyncCycleReport& report, const PushLimits& limits = {});

// The direct form, on a repository the caller holds for itself.
SyncResult<void> push_outbox(storage::DocumentRepository& repository,
                             const SyncServiceConnection& connection,
                             std::string_view remote_workspace_id, const WorkspaceKey& key,
                             SyncCycleReport& report, const PushLimits& limits = {});

}  // namespace orbel::desktop::workspace_sync
