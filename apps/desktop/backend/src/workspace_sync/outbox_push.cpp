/*
 * Runs one push: stage the due entries, seal each, choose a batch by size, send it and record the
 * receipts. run_push holds that order for both forms of push_outbox, which differ only in the
 * database steps they hand it through PushSteps. Oversized entries are set aside before the send.
 * The reply passes check_receipts as a whole before the record step sees it. The batch outlives
 * the request, because recording needs the outbox id and kind that the request does not carry.
 */
#include "workspace_sync/outbox_push.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>
#include <utility>

#include "diagnostics/recording.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "orbel/storage/sync/push_receipts.hpp"
#include "workspace_sync/reply_records.hpp"
#include "workspace_sync/sync_operations.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

// Hashed first into every push id. Changing it changes the id of an unchanged batch, so a retry
// would no longer carry the key of its first attempt.
constexpr std::string_view kPushIdTag = "kez-orbel-sync-push-v1";

// The database steps, in either form.
struct PushSteps {
  std::function<SyncResult<std::vector<storage::SyncOutboxEntry>>()> stage;
  // Answers which of the entries were set aside by this call.
  std::function<SyncResult<std::vector<std::string>>(const std::vector<std::string>&)> set_aside;
  // The batch supplies order, outbox id and kind; the map supplies the server sequences.
  std::function<SyncResult<void>(const std::vector<PreparedPushChange>&, const PushReceiptMap&)>
      record;
};

// The bytes of the request body around its changes: {"workspaceId":..,"changes":[]}.
std::size_t request_frame_size(std::string_view workspace_id) {
  // The id is written through the JSON writer so that quotes and escapes are counted. For the id
  // w1 the parts are 15, 4 and 14 bytes, together 33.
  std::string frame = "{\"workspaceId\":";
  core::write_json(frame, std::string(workspace_id));
  frame += ",\"changes\":[]}";
  return frame.size();
}

// The prepared changes that go in this batch, in order: as many as fit the budget (at least
// one). Those whose request alone passes the limit are left out and their outbox ids added to
// `oversized`.
std::vector<PreparedPushChange> fill_batch(std::vector<PreparedPushChange> prepared,
                                           std::string_view workspace_id,
                                           const PushLimits& limits,
                                           std::vector<std::string>& oversized) {
  const std::size_t frame = request_frame_size(workspace_id);
  std::vector<PreparedPushChange> batch;
  std::size_t body = frame;
  for (PreparedPushChange& change : prepared) {
    const std::size_t size = write_push_change_json(change.change).size();
    // Measured as if the change were alone, so the verdict does not depend on what the batch
    // already holds. Skipping with continue lets the entries behind it still go out.
    if (frame + size > limits.request_byte_limit) {
      oversized.push_back(change.outbox_id);
      continue;
    }
    // The extra byte is the comma between two changes. With a frame of 33, a budget of 130 and
    // sizes 40, 50 and 30, the body grows to 73, then 124; the third would make 155 and waits.
    const std::size_t with = body + size + (batch.empty() ? 0 : 1);
    // Stops instead of looking for a smaller change further on, which would overtake this one. The
    // first change is exempt from the budget, so one between the budget and the request limit
    // still goes, without others beside it.
    if (!batch.empty() && with > limits.batch_byte_budget) break;
    batch.push_back(std::move(change));
    body = with;
  }
  return batch;
}

// Sets the entries aside in the outbox, so that no later batch meets them again and they no
// longer count as work waiting, and tells of each once, when it is set aside.
SyncResult<void> set_aside_oversized(const PushSteps& steps,
                                     const std::vector<std::string>& oversized) {
  // Spares a database step when there is nothing to set aside.
  if (oversized.empty()) return {};
  const auto set_aside = ORBEL_TRY(steps.set_aside(oversized));
  // Counts the entries this call really set aside, not those found oversized. A diagnostic that
  // cannot be recorded does not stop the push.
  for (std::size_t i = 0; i < set_aside.size(); ++i) {
    (void)diagnostics::record_background_diagnostic("workspace_sync",
                                                    "sync_push_change_too_large");
  }
  return {};
}

SyncResult<std::vector<std::string>> set_aside_entries(storage::DocumentRepository& repository,
                                                       const std::vector<std::string>& outbox_ids) {
  std::vector<std::string> set_aside;
  for (const std::string& outbox_id : outbox_ids) {
    // A false answer leaves the id out of the list, and so out of the diagnostics.
    if (ORBEL_TRY_AS(storage::set_aside_oversized_outbox_entry(repository, outbox_id),
                     SyncError)) {
      set_aside.push_back(outbox_id);
    }
  }
  return set_aside;
}

// Every receipt checked before any is recorded: ids of the alphabet, sequences from 1, neither
// repeated, one per change sent, and the reported latest sequence not behind any receipt.
SyncResult<PushReceiptMap> check_receipts(const PushResponse& response, std::size_t sent) {
  PushReceiptMap map;
  std::unordered_set<std::int64_t> sequences;
  for (const auto& receipt : response.receipts) {
    // A failed insert means a repeat, of the sequence in the set or of the change id in the map.
    if (!is_sync_id(receipt.change_id) || receipt.server_seq < 1 ||
        !sequences.insert(receipt.server_seq).second ||
        !map.emplace(receipt.change_id, receipt.server_seq).second) {
      return std::unexpected(SyncError::protocol());
    }
  }
  // Compares counts only. As the ids are distinct, a foreign id here means some sent change has no
  // receipt, which apply_push_receipts refuses when it reaches that change.
  if (map.size() != sent) return std::unexpected(SyncError::protocol());
  // Equal is accepted: with a highest receipt of 12, a latest sequence of 12 passes and 11 is
  // refused.
  if (auto highest = max_receipt_server_seq(map);
      highest && response.latest_server_seq < *highest) {
    return std::unexpected(SyncError::protocol());
  }
  return map;
}

SyncResult<void> run_push(const PushSteps& steps, const SyncServiceConnection& connection,
                          std::string_view remote_workspace_id, const WorkspaceKey& key,
                          const PushLimits& limits) {
  const auto entries = ORBEL_TRY(steps.stage());
  if (entries.empty()) return {};
  std::vector<PreparedPushChange> prepared;
  prepared.reserve(entries.size());
  for (const storage::SyncOutboxEntry& entry : entries) {
    // One entry that cannot be read or sealed ends the push here, before anything is set aside or
    // sent.
    prepared.push_back(ORBEL_TRY(build_push_change_payload(
        entry, connection.user_id, remote_workspace_id, connection.device_id, key)));
  }
  std::vector<std::string> oversized;
  std::vector<PreparedPushChange> batch =
      fill_batch(std::move(prepared), remote_workspace_id, limits, oversized);
  // Done before the request, so the entries stay set aside even when the send fails.
  ORBEL_TRY(set_aside_oversized(steps, oversized));
  if (batch.empty()) return {};  // every due entry was too large; the rest goes next time

  // Taken over the chosen batch, not over all staged entries, since it has to identify exactly
  // what is sent.
  const std::string push_id = sync_push_request_id(batch);
  PushChangesRequest request{std::string(remote_workspace_id), {}};
  request.changes.reserve(batch.size());
  // Copies, because the request is moved into the client while the batch is still needed for the
  // receipts.
  for (const PreparedPushChange& change : batch) request.changes.push_back(change.change);
  const auto response =
      ORBEL_TRY(connection.client->push_changes(connection.device_id, push_id, std::move(request)));
  const PushReceiptMap receipts = ORBEL_TRY(check_receipts(response, batch.size()));
  return steps.record(batch, receipts);
}

SyncResult<std::vector<storage::SyncOutboxEntry>> stage(storage::DocumentRepository& repository) {
  return ORBEL_TRY_AS(storage::stage_sync_outbox_batch(repository, kPushStageLimit), SyncError);
}

}  // namespace

// The order of the changes counts: the same changes in another order give another id. The zero
// bytes end the texts of varying length, so neighbouring fields cannot run together; the sequence
// has a fixed width and needs none.
std::string sync_push_request_id(const std::vector<PreparedPushChange>& changes) {
  core::Sha256 hash;
  hash.update(kPushIdTag);
  // The length is given because a view built from the literal alone would stop at the zero byte
  // and be empty.
  hash.update(std::string_view("\0", 1));
  for (const PreparedPushChange& prepared : changes) {
    const PushChange& change = prepared.change;
    hash.update(change.change_id);
    hash.update(std::string_view("\0", 1));
    std::array<std::uint8_t, 8> sequence{};
    const auto bits = static_cast<std::uint64_t>(change.device_sequence);
    // Highest byte first on any machine: sequence 258 gives six zero bytes, then 1 and 2. Sealed
    // changes have sequences from 1, so the unsigned cast keeps their value.
    for (std::size_t i = 0; i < sequence.size(); ++i) {
      sequence[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    }
    hash.update(sequence);
    hash.update(change.ciphertext_hash);
    hash.update(std::string_view("\0", 1));
  }
  const auto digest = hash.finish();
  return "sync-push-" + core::hex_lower(digest);
}

// An empty map gives no value rather than 0, so the caller can tell the two apart.
std::optional<std::int64_t> max_receipt_server_seq(const PushReceiptMap& receipts) {
  std::optional<std::int64_t> highest;
  for (const auto& [change_id, server_seq] : receipts) {
    if (!highest || server_seq > *highest) highest = server_seq;
  }
  return highest;
}

SyncResult<void> apply_push_receipts(storage::DocumentRepository& repository,
                                     const std::vector<PreparedPushChange>& changes,
                                     const PushReceiptMap& receipts,
                                     const SyncServiceConnection& connection,
                                     SyncCycleReport& report) {
  // Walks the changes and looks each up, because the unordered map has no push order to follow.
  for (const PreparedPushChange& prepared : changes) {
    const auto found = receipts.find(prepared.change.change_id);
    if (found == receipts.end()) return std::unexpected(SyncError::protocol());
    const storage::PushReceipt receipt{prepared.outbox_id, prepared.change.change_id, found->second,
                                       connection.device_id};
    // A new kind needs its own case: without one the change would be counted below with nothing
    // recorded.
    switch (prepared.kind) {
      case PushObjectKind::ChangeSet:
        ORBEL_TRY(storage::apply_changeset_receipt(repository, receipt));
        break;
      case PushObjectKind::Snapshot:
        ORBEL_TRY(storage::apply_snapshot_receipt(repository, receipt));
        break;
      case PushObjectKind::Notebook:
        ORBEL_TRY(storage::apply_notebook_receipt(repository, receipt));
        break;
      case PushObjectKind::Tombstone:
        ORBEL_TRY(storage::apply_purge_receipt(repository, receipt));
        break;
    }
    // Reached only after the receipt was recorded, so the count stays right when a later one
    // fails.
    ++report.pushed;
  }
  return {};
}

SyncResult<void> push_outbox(const SyncWorkspaceAccess& access, const SyncIdentity& identity,
                             const SyncServiceConnection& connection,
                             std::string_view remote_workspace_id, const WorkspaceKey& key,
                             SyncCycleReport& report, const PushLimits& limits) {
  // The lambdas hold references to this call's arguments, so the steps must not outlive it. Each
  // enters the workspace on its own, and all receipts of a batch are recorded within one such
  // entry.
  PushSteps steps{
      [&] {
        return with_sync_workspace<std::vector<storage::SyncOutboxEntry>>(access, identity, stage);
      },
      [&](const std::vector<std::string>& outbox_ids) {
        return with_sync_workspace<std::vector<std::string>>(
            access, identity, [&](storage::DocumentRepository& repository) {
              return set_aside_entries(repository, outbox_ids);
            });
      },
      [&](const std::vector<PreparedPushChange>& batch, const PushReceiptMap& receipts) {
        return with_sync_workspace<void>(
            access, identity, [&](storage::DocumentRepository& repository) {
              return apply_push_receipts(repository, batch, receipts, connection, report);
            });
      }};
  return run_push(steps, connection, remote_workspace_id, key, limits);
}

SyncResult<void> push_outbox(storage::DocumentRepository& repository,
                             const SyncServiceConnection& connection,
                             std::string_view remote_workspace_id, const WorkspaceKey& key,
                             SyncCycleReport& report, const PushLimits& limits) {
  // All three steps use the caller's repository directly; run_push cannot tell this form from the
  // other.
  PushSteps steps{
      [&] { return stage(repository); },
      [&](const std::vector<std::string>& outbox_ids) {
        return set_aside_entries(repository, outbox_ids);
      },
      [&](const std::vector<PreparedPushChange>& batch, const PushReceiptMap& receipts) {
        return apply_push_receipts(repository, batch, receipts, connection, report);
      }};
  return run_push(steps, connection, remote_workspace_id, key, limits);
}

}  // namespace orbel::desktop::workspace_sync
