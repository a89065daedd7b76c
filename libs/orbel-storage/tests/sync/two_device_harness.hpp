#pragma once
// Two devices and an in-memory stand-in for the sync service: what one device stages and settles
// is what the other pulls and applies, through the operations the sync round calls and in the
// order its dispatcher calls them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orbel/core/document/change_set.hpp"
#include "orbel/storage/documents/notebook_mutations.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "orbel/storage/sync/pulled_changes.hpp"
#include "orbel/storage/sync/pulled_notebooks.hpp"
#include "orbel/storage/sync/pulled_purge.hpp"
#include "orbel/storage/sync/push_receipts.hpp"
#include "orbel/storage/sync/sync_records.hpp"
#include "sync_test_fixture.hpp"

namespace orbel::storage::testing {

// The service: hands out server sequences and keeps every change as it was pushed; a change id
// it holds already is answered with its sequence again (a push repeated after a lost receipt).
struct Sequencer {
  struct Change {
    std::int64_t server_seq = 0;
    std::string kind;
    std::string change_id;
    std::string payload;
    std::string source_device_id;
  };
  std::vector<Change> changes;

  std::int64_t take(std::string kind, std::string change_id, std::string payload,
                    std::string device) {
    for (const Change& held : changes) {
      if (held.change_id == change_id) {
        EXPECT_EQ(held.payload, payload) << change_id;
        return held.server_seq;
      }
    }
    const std::int64_t seq = static_cast<std::int64_t>(changes.size()) + 1;
    changes.push_back(
        {seq, std::move(kind), std::move(change_id), std::move(payload), std::move(device)});
    return seq;
  }
};

// Builds the push payload of an entry with its kind's reader and writer, as the sync round
// does, pushes it and settles the entry with the receipt. The payload written again must be the
// stored text byte for byte: other devices compare these texts.
// With `settle` false the receipts are lost on the way back: the service holds the changes, the
// entries stay.
inline void push_and_settle(DocumentRepository& repo, Sequencer& service,
                            const std::vector<SyncOutboxEntry>& due, bool settle_receipts = true) {
  const std::string device = repo.default_device_id();
  for (const SyncOutboxEntry& entry : due) {
    const std::string stored = need(repo.connection().query_one(
        "SELECT payload_json FROM sync_outbox WHERE outbox_id=?1", {entry.outbox_id},
        [](const Row& row) -> StorageResult<std::string> {
          return ORBEL_TRY_AS(row.column_text(0), StorageError);
        }));
    std::string change_id, payload;
    StorageStatus (*settle)(DocumentRepository&, const PushReceipt&) = nullptr;
    if (entry.object_kind == "changeset") {
      auto change = need(read_outbox_change_set(entry));
      change_id = change.id;
      core::serialize_change_set(payload, change);
      settle = apply_changeset_receipt;
    } else if (entry.object_kind == "snapshot") {
      auto pulled = need(read_outbox_document_snapshot(entry));
      change_id = pulled.snapshot.snapshot_id;
      payload = write_pulled_document_snapshot_json(pulled);
      settle = apply_snapshot_receipt;
    } else if (entry.object_kind == "notebook") {
      auto mutation = need(read_outbox_notebook_mutation(entry));
      change_id = mutation.mutation_id;
      payload = serialize_notebook_mutation(mutation);
      settle = apply_notebook_receipt;
    } else {
      auto purge = need(read_outbox_purge(entry));
      change_id = purge.purge_id;
      payload = write_purge_document_json(purge);
      settle = apply_purge_receipt;
    }
    EXPECT_EQ(payload, stored) << entry.object_kind;
    const std::int64_t seq = service.take(entry.object_kind, change_id, payload, device);
    if (!settle_receipts) continue;
    need(settle(repo, PushReceipt{entry.outbox_id, change_id, seq, device}), "receipt");
  }
}

// Applies one pulled change as the round's dispatcher does: a receipt of the same sequence
// does not stop it (the operations are idempotent); a snapshot of a purged document is only
// received.
inline StorageStatus apply_pulled(DocumentRepository& repo, const Sequencer::Change& c) {
  const std::string& device = c.source_device_id;
  if (c.kind == "changeset") {
    auto change = ORBEL_TRY_AS(core::deserialize_change_set(c.payload), StorageError);
    ORBEL_TRY(apply_pulled_change_set(repo, std::move(change), c.server_seq, device));
    return {};
  }
  if (c.kind == "snapshot") {
    auto pulled = ORBEL_TRY(read_pulled_document_snapshot_json(c.payload));
    if (ORBEL_TRY(is_document_purged(repo, pulled.snapshot.document_id))) {
      return record_pulled_receipt(repo, c.change_id, c.server_seq, device);
    }
    ORBEL_TRY(apply_pulled_document_snapshot(repo, std::move(pulled), c.server_seq, device));
    return {};
  }
  if (c.kind == "notebook") {
    auto mutation = ORBEL_TRY_AS(deserialize_notebook_mutation(c.payload), StorageError);
    return apply_pulled_notebook_mutation(repo, std::move(mutation), c.server_seq, device);
  }
  auto purge = ORBEL_TRY(read_purge_document_json(c.payload));
  return apply_pulled_purge(repo, purge, c.server_seq, device);
}

// Applies every change of the service past the device's pull cursor. Answers the kinds applied.
inline std::vector<std::string> pull_into(DocumentRepository& repo, const Sequencer& service) {
  std::vector<std::string> applied;
  for (const Sequencer::Change& c : service.changes) {
    if (c.server_seq <= need(get_sync_device_state(repo)).last_pulled_server_seq) continue;
    auto receipt = need(find_sync_receipt_server_seq(repo, c.change_id));
    EXPECT_TRUE(!receipt || *receipt == c.server_seq) << c.change_id;
    need(apply_pulled(repo, c), c.kind.c_str());
    applied.push_back(c.kind);
  }
  return applied;
}

}  // namespace orbel::storage::testing
