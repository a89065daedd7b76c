#pragma once
// Sealing one due outbox entry for the push: the record it stands for, with this installation's
// sync device id put in, written as the plaintext of its kind and sealed with the workspace key.
// Nothing in the database changes; the entry stays until its receipt is recorded.
//
//   kind        record read                  plaintext kind       schema  changeId / documentId
//   changeset   the change set               "changeSet"          1       its id / its document
//   snapshot    the pulled document snapshot "documentSnapshot"   2 with a notebook id, else 1
//                                                                         snapshot id / document
//   notebook    the notebook mutation        "notebookMutation"   2       mutation id (twice)
//   tombstone   the purge (no device id)     "documentPurge"      3       purge id / document
//
// The nonce depends only on key, associated data and plaintext, so sealing the same entry again
// gives the same push change byte for byte, and a retried push carries the same envelopes.

#include <cstdint>
#include <string>
#include <string_view>

#include "orbel/storage/sync/outbox.hpp"
#include "workspace_sync/envelope.hpp"
#include "workspace_sync/sync_error.hpp"
#include "workspace_sync/sync_operations.hpp"

namespace orbel::desktop::workspace_sync {

// In this order.
enum class PushObjectKind : std::uint8_t { ChangeSet, Snapshot, Notebook, Tombstone };

struct PreparedPushChange {
  std::string outbox_id;
  PushChange change;
  PushObjectKind kind = PushObjectKind::ChangeSet;
};

// Device sequence below 1 or a kind other than the four (a "blob"): Protocol. The stored record
// unreadable or invalid: Storage with the reader's error. A cipher failure: Encryption.
SyncResult<PreparedPushChange> build_push_change_payload(const storage::SyncOutboxEntry& entry,
                                                         std::string_view account_user_id,
                                                         std::string_view remote_workspace_id,
                                                         std::string_view sync_device_id,
                                                         const WorkspaceKey& key);

}  // namespace orbel::desktop::workspace_sync
