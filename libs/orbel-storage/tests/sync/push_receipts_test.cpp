/*
 * Checks how a push receipt settles a staged outbox entry: the entry goes, its source row becomes
 * synced and a receipt is stored, or nothing changes at all. The fixture stages one entry of each
 * kind, builds matching receipts from them, and the tests bend those receipts or the database to
 * provoke refusals. Row counts taken before and after a call show whether a refused receipt left
 * anything behind. The last test covers the acknowledgement cursor, which may only move forward
 * and not past what was pulled.
 */
#include "orbel/storage/sync/push_receipts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/document/change_set.hpp"
#include "orbel/storage/documents/notebooks.hpp"
#include "orbel/storage/documents/purges.hpp"
#include "orbel/storage/sync/sync_records.hpp"
#include "sync_test_fixture.hpp"

namespace orbel::storage {
namespace {

using testing::paragraph;

// Everything a receipt may touch, to show that a refused one changed nothing.
struct Touched {
  std::int64_t outbox = 0;
  std::int64_t receipts = 0;
  std::int64_t synced_changes = 0;
  std::int64_t synced_documents = 0;
  std::int64_t synced_mutations = 0;
  std::int64_t synced_purges = 0;
  friend bool operator==(const Touched&, const Touched&) = default;
};

class PushReceiptTest : public testing::SyncFixture {
 protected:
  // The values are matched to the fields of Touched by position, so the queries must stay in the
  // order of its members.
  Touched touched() {
    return {count("SELECT COUNT(*) FROM sync_outbox"),
            count("SELECT COUNT(*) FROM sync_receipts"),
            count("SELECT COUNT(*) FROM changesets WHERE sync_status='synced'"),
            count("SELECT COUNT(*) FROM documents WHERE sync_status='synced'"),
            count("SELECT COUNT(*) FROM notebook_mutations WHERE sync_status='synced'"),
            count("SELECT COUNT(*) FROM purged_documents WHERE sync_status='synced'")};
  }

  // One staged entry of each kind: the Inbox's snapshot, a notebook creation, a change set of a
  // synced document and a purge.
  void stage_one_of_each() {
    core::Document kept = store_document({paragraph("kept")});
    core::Document gone = store_document({paragraph("gone")});
    gone = commit(change_of(gone, {core::SetDocumentStatus{core::DocumentStatus::Active,
                                                           core::DocumentStatus::Deleted}}))
               .document;
    // Leaves the Inbox as the only document still due as a snapshot. The other documents count as
    // already pushed, so a later edit of one is staged as a change set.
    exec("UPDATE documents SET sync_status='synced' WHERE id<>?1", {repo().inbox_document_id()});
    // Must run before the edit below: it settles the changes made so far, the deletion of gone
    // included, and leaves that one edit as the only change set to stage.
    exec("UPDATE changesets SET sync_status='synced'");
    edit(kept, 1);
    ASSERT_TRUE(create_notebook_tx(repo(), "Work"));
    auto purged = purge_document_batch(repo(), std::vector{gone.id});
    ASSERT_TRUE(purged) << purged.error().to_string();
    // Sorts the staged entries by kind. If two entries shared a kind, the later would replace the
    // earlier, which is why the setup above aims at one of each.
    for (const SyncOutboxEntry& e : stage()) {
      if (e.object_kind == "changeset") changeset = e;
      if (e.object_kind == "snapshot") snapshot = e;
      if (e.object_kind == "notebook") notebook = e;
      if (e.object_kind == "tombstone") tombstone = e;
    }
    purged_document = gone.id;
    // A failed ASSERT ends only this helper, not the test that called it. It still marks the test
    // as failed.
    ASSERT_FALSE(changeset.outbox_id.empty());
    ASSERT_FALSE(snapshot.outbox_id.empty());
    ASSERT_FALSE(notebook.outbox_id.empty());
    ASSERT_FALSE(tombstone.outbox_id.empty());
  }

  // Builds the receipt the service would return for an entry. A snapshot's entry is filed under
  // its document's ID, while its receipt names the snapshot's own ID, which has to be read from
  // the payload. The payload must therefore still decode when this is called.
  PushReceipt receipt_for(const SyncOutboxEntry& entry, std::int64_t seq) {
    std::string change_id = entry.object_id;
    if (entry.object_kind == "snapshot") {
      change_id = read_outbox_document_snapshot(entry)->snapshot.snapshot_id;
    }
    return {entry.outbox_id, change_id, seq, device()};
  }

  // Copies of the staged entries, empty until stage_one_of_each has run. They stay usable after
  // the rows themselves are settled or deleted.
  SyncOutboxEntry changeset, snapshot, notebook, tombstone;
  std::string purged_document;
};

using Apply = StorageStatus (*)(DocumentRepository&, const PushReceipt&);

// Reduces a status to one string that a table can hold. Refusals by our own checks keep their
// message, a missing row becomes, for example, "not found sync_outbox" and its ID, and other
// errors give only their kind, such as "Sqlite", so that no test depends on the wording of a
// database message.
std::string outcome(const StorageStatus& status) {
  if (status) return "ok";
  const StorageError& e = status.error();
  if (e.kind == StorageError::Kind::InvalidData) return e.message;
  if (e.kind == StorageError::Kind::NotFound) return "not found " + e.entity + " " + e.id;
  return std::string(storage_error_kind_name(e.kind));
}

TEST_F(PushReceiptTest, EachKindSettlesItsEntryAndSource) {
  stage_one_of_each();
  // Each receipt gets its own sequence, because the receipt table does not accept one twice.
  const PushReceipt receipts[] = {receipt_for(snapshot, 1), receipt_for(notebook, 2),
                                  receipt_for(changeset, 3), receipt_for(tombstone, 4)};
  ASSERT_EQ(outcome(apply_snapshot_receipt(repo(), receipts[0])), "ok");
  ASSERT_EQ(outcome(apply_notebook_receipt(repo(), receipts[1])), "ok");
  ASSERT_EQ(outcome(apply_changeset_receipt(repo(), receipts[2])), "ok");
  ASSERT_EQ(outcome(apply_purge_receipt(repo(), receipts[3])), "ok");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_outbox"), 0);
  EXPECT_EQ(sync_status_of("documents", repo().inbox_document_id()), "synced");
  EXPECT_EQ(sync_status_of("notebook_mutations", notebook.object_id), "synced");
  EXPECT_EQ(sync_status_of("changesets", changeset.object_id), "synced");
  // A purge also keeps the sequence in its own row; the tombstone's receipt carries 4, hence
  // "synced/4".
  EXPECT_EQ(text("SELECT sync_status || '/' || server_seq FROM purged_documents "
                 "WHERE document_id=?1",
                 {purged_document}),
            "synced/4");
  for (const PushReceipt& r : receipts) {
    EXPECT_TRUE(*sync_receipt_exists(conn(), r.change_id, r.server_seq, device()));
  }
  EXPECT_FALSE(pending());

  // Applying them again: only the change set's is accepted, and nothing changes.
  const Touched before = touched();
  // A repeated change set receipt is accepted although its entry is gone. The other three kinds
  // need the entry, and the notebook one reports its absence as a mismatch, not as a missing row.
  EXPECT_EQ(outcome(apply_changeset_receipt(repo(), receipts[2])), "ok");
  EXPECT_EQ(outcome(apply_snapshot_receipt(repo(), receipts[0])),
            "not found sync_outbox " + snapshot.outbox_id);
  EXPECT_EQ(outcome(apply_notebook_receipt(repo(), receipts[1])),
            "notebook outbox receipt mismatch");
  EXPECT_EQ(outcome(apply_purge_receipt(repo(), receipts[3])),
            "not found sync_outbox " + tombstone.outbox_id);
  EXPECT_EQ(touched(), before);
}

TEST_F(PushReceiptTest, RefusedReceiptsChangeNothing) {
  stage_one_of_each();
  // Takes the receipt by value, so each case alters its own copy of an otherwise valid receipt and
  // differs from it in a single field.
  const auto with = [](PushReceipt r, auto change) {
    change(r);
    return r;
  };
  // Lets a later case pair the change set's entry with a real snapshot ID, so that it is the kind
  // of the entry that does not fit.
  const std::string snapshot_id = receipt_for(snapshot, 1).change_id;
  const struct {
    std::string name;
    Apply apply;
    PushReceipt receipt;
    std::string expected;
  } cases[] = {
      {"change set at sequence 0", apply_changeset_receipt,
       receipt_for(changeset, 0), "invalid sync receipt"},
      {"snapshot from a blank device", apply_snapshot_receipt,
       with(receipt_for(snapshot, 1), [](PushReceipt& r) { r.source_device_id = " \t"; }),
       "invalid sync receipt"},
      {"notebook at sequence -1", apply_notebook_receipt, receipt_for(notebook, -1),
       "invalid sync receipt"},
      {"purge at sequence 0", apply_purge_receipt, receipt_for(tombstone, 0),
       "invalid purge receipt"},
      {"change set under another id", apply_changeset_receipt,
       with(receipt_for(changeset, 1), [](PushReceipt& r) { r.change_id = "other"; }),
       "outbox receipt mismatch"},
      {"snapshot under the document id", apply_snapshot_receipt,
       with(receipt_for(snapshot, 1), [&](PushReceipt& r) { r.change_id = snapshot.object_id; }),
       "snapshot outbox receipt mismatch"},
      {"snapshot receipt for a change set entry", apply_snapshot_receipt,
       with(receipt_for(changeset, 1), [&](PushReceipt& r) { r.change_id = snapshot_id; }),
       "not found sync_outbox " + changeset.outbox_id},
      {"notebook under another id", apply_notebook_receipt,
       with(receipt_for(notebook, 1), [](PushReceipt& r) { r.change_id = "other"; }),
       "notebook outbox receipt mismatch"},
      {"notebook entry gone", apply_notebook_receipt,
       with(receipt_for(notebook, 1), [](PushReceipt& r) { r.outbox_id = "gone"; }),
       "notebook outbox receipt mismatch"},
      {"purge under another id", apply_purge_receipt,
       with(receipt_for(tombstone, 1), [](PushReceipt& r) { r.change_id = "other"; }),
       "not found sync_outbox " + tombstone.outbox_id},
  };
  // One staging serves the whole table. This works only because a refusal leaves everything as it
  // was, which is checked after each case.
  const Touched before = touched();
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.apply(repo(), c.receipt)), c.expected) << c.name;
    EXPECT_EQ(touched(), before) << c.name;
  }
  // The purge's device is not looked at.
  EXPECT_EQ(outcome(apply_purge_receipt(
                repo(), with(receipt_for(tombstone, 1),
                             [](PushReceipt& r) { r.source_device_id = ""; }))),
            "Sqlite");  // the receipt table refuses an empty device, and all is rolled back
  EXPECT_EQ(touched(), before);
  // A single space is accepted here, although a blank device is refused for a snapshot. This call
  // must come last, since it settles the tombstone.
  EXPECT_EQ(outcome(apply_purge_receipt(
                repo(), with(receipt_for(tombstone, 1),
                             [](PushReceipt& r) { r.source_device_id = " "; }))),
            "ok");
}

TEST_F(PushReceiptTest, AGoneChangeSetEntryStillStoresItsReceipt) {
  stage_one_of_each();
  const PushReceipt receipt = receipt_for(changeset, 7);
  // Only the outbox row goes; the change set itself is still there, so the receipt can mark it
  // synced and be stored under sequence 7.
  exec("DELETE FROM sync_outbox WHERE outbox_id=?1", {changeset.outbox_id});
  ASSERT_EQ(outcome(apply_changeset_receipt(repo(), receipt)), "ok");
  EXPECT_EQ(sync_status_of("changesets", changeset.object_id), "synced");
  EXPECT_TRUE(*sync_receipt_exists(conn(), receipt.change_id, 7, device()));
}

TEST_F(PushReceiptTest, ASecondReceiptWithTheSameServerSequenceRollsBack) {
  stage_one_of_each();
  ASSERT_EQ(outcome(apply_changeset_receipt(repo(), receipt_for(changeset, 5))), "ok");
  const Touched before = touched();
  // The sequence 5 already belongs to the change set's receipt, so storing another one under it
  // fails in the database and the whole call is undone.
  EXPECT_EQ(outcome(apply_notebook_receipt(repo(), receipt_for(notebook, 5))), "Sqlite");
  EXPECT_EQ(touched(), before);
  // Had the mutation stayed synced without a receipt, it would look pushed although nothing
  // recorded its sequence.
  EXPECT_EQ(sync_status_of("notebook_mutations", notebook.object_id), "local");
}

TEST_F(PushReceiptTest, StoredSnapshotThatDoesNotDecodeIsASerializationError) {
  stage_one_of_each();
  // Has to be built before the payload is damaged, as it reads the snapshot ID from it.
  const PushReceipt receipt = receipt_for(snapshot, 1);
  // The payload remains valid JSON with a "snapshot" key, so what fails is decoding the empty
  // object, not parsing the text.
  exec("UPDATE sync_outbox SET payload_json='{\"snapshot\":{}}' WHERE outbox_id=?1",
       {snapshot.outbox_id});
  const Touched before = touched();
  EXPECT_EQ(outcome(apply_snapshot_receipt(repo(), receipt)), "Serialization");
  EXPECT_EQ(touched(), before);
}

TEST_F(PushReceiptTest, AcknowledgementStaysInsideThePulledRange) {
  // No device state row exists yet, so even 0 is refused.
  auto missing = record_sync_ack(repo(), 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "sync acknowledgement is outside the pulled range");
  // Starts with 10 as the last pulled sequence and 3 as the last acknowledged one, so 3 to 10 is
  // accepted at first.
  exec("INSERT INTO sync_device_state(singleton_id,next_device_sequence,last_pulled_server_seq,"
       "last_acked_server_seq,updated_at) VALUES(1,4,10,3,'2025-03-01T08:30:00.000Z')");
  // The cases share one stored state, so their order matters. Sequence 3 is accepted while 3 is
  // the last acknowledged, as a repeat, but refused once 7 has been. Both ends of the range count
  // as inside it, so 10 is accepted and 11 is not.
  const struct {
    std::int64_t seq;
    std::string expected;
    std::int64_t acked;
  } cases[] = {{2, "sync acknowledgement is outside the pulled range", 3},
               {11, "sync acknowledgement is outside the pulled range", 3},
               {3, "ok", 3},
               {7, "ok", 7},
               {3, "sync acknowledgement is outside the pulled range", 7},
               {10, "ok", 10}};
  for (const auto& c : cases) {
    auto acked = record_sync_ack(repo(), c.seq);
    EXPECT_EQ(acked ? "ok" : acked.error().message, c.expected) << c.seq;
    if (acked) {
      // Only the acknowledged sequence may change; the next device sequence stays 4 and the last
      // pulled one stays 10.
      EXPECT_EQ(*acked, (SyncDeviceState{4, 10, c.acked}));
    }
    // Read back from the database after refusals too, to show that they leave the stored value
    // alone.
    EXPECT_EQ(device_state().last_acked_server_seq, c.acked) << c.seq;
  }
}

}  // namespace
}  // namespace orbel::storage
