/*
 * Checks how local work becomes outbox entries and how those entries are listed, read and set
 * aside. Staging gives waiting notebook mutations, never-synced documents and local change sets
 * consecutive device sequences, then answers the entries that are due, including ones staged
 * earlier. Most tests compare rows of object kind, object id and sequence, and the reader tests
 * decode the payloads. The last tests cover the pull cursor, the receipts of applied changes and
 * the rows for other devices.
 */
#include "orbel/storage/sync/outbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/json/json_reader.hpp"
#include "orbel/storage/documents/notebooks.hpp"
#include "orbel/storage/sync/sync_records.hpp"
#include "sync_test_fixture.hpp"

namespace orbel::storage {
namespace {

using testing::need;
using testing::OutboxRow;
using testing::paragraph;

class OutboxTest : public testing::SyncFixture {
 protected:
  OutboxTest() { mark_all_synced(); }  // the default Inbox is not part of these cases

  std::string updated_at_of_state() {
    return text("SELECT updated_at FROM sync_device_state WHERE singleton_id=1");
  }

  // Inserts an entry directly, with the outbox id `o-` plus the object id, and no matching object
  // has to exist. The default payload `{}` is enough for listing but is not a complete record for
  // the typed readers. The creation time equals the fake clock's start.
  void add_outbox(std::string_view kind, const std::string& id, std::int64_t sequence,
                  std::string_view status = "pending",
                  std::optional<std::string> next_attempt_at = {},
                  std::string payload = "{}") {
    exec("INSERT INTO sync_outbox(outbox_id,workspace_id,object_kind,object_id,device_sequence,"
         "payload_json,status,next_attempt_at,created_at,updated_at) "
         "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,'2025-03-01T08:30:00.000Z','2025-03-01T08:30:00.000Z')",
         {"o-" + id, workspace(), kind, id, sequence, payload, status, next_attempt_at});
  }
};

TEST_F(OutboxTest, LimitIsOneToAThousand) {
  for (std::uint64_t limit : {0u, 1001u}) {
    auto refused = stage_sync_outbox(repo(), limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid outbox stage limit");
  }
  // The refusals come before anything is written: not even the device state row exists afterwards.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_device_state"), 0);
  for (std::uint64_t limit : {1u, 1000u}) EXPECT_TRUE(stage_sync_outbox(repo(), limit));
}

TEST_F(OutboxTest, FirstEntryOfANewDatabaseGetsSequenceOne) {
  EXPECT_EQ(device_state(), (SyncDeviceState{1, 0, 0}));
  const core::Document document = store_document({paragraph("text")});
  EXPECT_EQ(rows_of(stage()), (std::vector<OutboxRow>{{"snapshot", document.id, 1}}));
  // The first field is the next sequence to give out: the one entry took 1, so 2 is left for the
  // following one.
  EXPECT_EQ(device_state(), (SyncDeviceState{2, 0, 0}));
}

TEST_F(OutboxTest, NothingToStageMovesOnlyTheTime) {
  const core::Document document = store_document({paragraph("text")});
  const auto first = stage();
  const std::string before = updated_at_of_state();
  clock_.advance(1'000'000'000);
  // Staging answers what is due, not just what it added, so a second call with nothing new still
  // returns the first entry. The clock was moved so that the rewritten update time can be told
  // from the old one.
  const auto second = stage();
  EXPECT_EQ(second, first);  // the entries staged earlier are still due
  EXPECT_EQ(device_state().next_device_sequence, 2);
  EXPECT_NE(updated_at_of_state(), before);
  EXPECT_EQ(outbox().size(), 1u);
}

TEST_F(OutboxTest, SnapshotsTakeTheInboxFirstThenCreationOrder) {
  const core::Document a = store_document({paragraph("a")});
  const core::Document b = store_document({paragraph("b")});
  // The Inbox made after both.
  exec("UPDATE documents SET sync_status='local',created_at='2030-01-01T00:00:00.000000000Z' "
       "WHERE id=?1",
       {repo().inbox_document_id()});
  // The dates set the two rules against each other: `b` now comes before `a` by creation time,
  // while the Inbox is dated 2030 and would be last. It is still staged first.
  exec("UPDATE documents SET created_at='2024-01-01T00:00:00.000000000Z' WHERE id=?1", {b.id});
  const auto staged = stage();
  EXPECT_EQ(rows_of(staged), (std::vector<OutboxRow>{{"snapshot", repo().inbox_document_id(), 1},
                                                     {"snapshot", b.id, 2},
                                                     {"snapshot", a.id, 3}}));
  auto inbox = read_outbox_document_snapshot(staged[0]);
  ASSERT_TRUE(inbox);
  EXPECT_TRUE(inbox->is_inbox);
  EXPECT_FALSE(read_outbox_document_snapshot(staged[1])->is_inbox);
}

TEST_F(OutboxTest, ANeverSyncedDocumentIsOneSnapshotOfItsLatestRevision) {
  // A stored document starts at revision 0, so five edits bring it to 5. The single snapshot has
  // to carry that latest state, not the one first stored.
  core::Document document = edit(store_document({paragraph("text")}), 5);
  ASSERT_EQ(document.revision, 5);
  const auto staged = stage();
  ASSERT_EQ(rows_of(staged), (std::vector<OutboxRow>{{"snapshot", document.id, 1}}));
  auto snapshot = read_outbox_document_snapshot(staged[0]);
  ASSERT_TRUE(snapshot) << snapshot.error().to_string();
  EXPECT_EQ(snapshot->snapshot.revision, 5);
  EXPECT_EQ(snapshot->snapshot.document, load(document.id));
  EXPECT_EQ(snapshot->snapshot.device_id, device());
  EXPECT_EQ(snapshot->snapshot.created_at, clock_.now());
  EXPECT_TRUE(validate_document_snapshot(snapshot->snapshot));
  // The five edits are contained in the snapshot, so their change sets must stop being local;
  // otherwise they would be staged as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM changesets WHERE document_id=?1 AND sync_status='local'",
                  {document.id}),
            0);
  EXPECT_EQ(sync_status_of("documents", document.id), "local");  // until its receipt

  // The document still counts as local, but its snapshot is already in the outbox. An edit made
  // after that snapshot is not part of it, so it travels as a change set with sequence 2 behind
  // it.
  document = edit(document, 1);
  const std::string sixth = change_ids_of(document.id).back();
  EXPECT_EQ(rows_of(stage()), (std::vector<OutboxRow>{{"snapshot", document.id, 1},
                                                      {"changeset", sixth, 2}}));
}

// A synced document edited locally must travel as change sets: were it staged as a snapshot
// again, the other devices would see a second, different copy of a document they hold.
TEST_F(OutboxTest, ASyncedDocumentEditedLocallyIsPushedAsChangeSetsOnce) {
  core::Document document = store_document({paragraph("text")});
  mark_all_synced();
  document = edit(document, 3);
  // Editing leaves the document's own status at synced; the local change sets are what carry the
  // work.
  EXPECT_EQ(sync_status_of("documents", document.id), "synced");
  const auto ids = change_ids_of(document.id);
  const auto staged = stage();
  EXPECT_EQ(rows_of(staged), (std::vector<OutboxRow>{{"changeset", ids[0], 1},
                                                     {"changeset", ids[1], 2},
                                                     {"changeset", ids[2], 3}}));
  for (std::size_t i = 0; i < staged.size(); ++i) {
    auto change = read_outbox_change_set(staged[i]);
    ASSERT_TRUE(change) << change.error().to_string();
    EXPECT_EQ(change->id, ids[i]);
    EXPECT_EQ(change->device_id, device());
    // Each change builds on the revision before it, so the three sequences must follow the order
    // of the edits: base revisions 0, 1 and 2.
    EXPECT_EQ(change->base_revision, static_cast<std::int64_t>(i));
  }
  // Payloads are the stored texts, unchanged.
  EXPECT_EQ(text("SELECT payload_json FROM sync_outbox WHERE object_id=?1", {ids[0]}),
            text("SELECT payload_json FROM changesets WHERE change_id=?1", {ids[0]}));
  // Staging again must add no second entry for the same change: the outbox stays at three rows and
  // the next sequence at 4.
  stage();
  EXPECT_EQ(outbox().size(), 3u);
  EXPECT_EQ(device_state().next_device_sequence, 4);
}

TEST_F(OutboxTest, NotebookChangesGoAroundTheSnapshotsTheyNeed) {
  auto moved = store_document({paragraph("text")});
  clock_.advance(1'000'000'000);
  auto notebook = create_notebook_tx(repo(), "Work");
  ASSERT_TRUE(notebook);
  // The move recorded before the creation: staging still puts the creation first.
  auto move = move_documents_to_notebook_tx(repo(), workspace(), std::vector{moved.id},
                                            notebook->id);
  ASSERT_TRUE(move) << move.error().to_string();
  exec("UPDATE notebook_mutations SET created_at='2000-01-01T00:00:00.000000000Z' "
       "WHERE json_extract(payload_json,'$.operation.kind')='moveDocuments'");
  const auto staged = stage();
  // The move names both the notebook and the document, so it has to travel after the creation and
  // after the snapshot. The expected sequences are 1 for the creation, 2 for the snapshot and 3
  // for the move, although the move carries the oldest time.
  ASSERT_EQ(staged.size(), 3u);
  EXPECT_EQ(staged[0].object_kind, "notebook");
  EXPECT_EQ(rows_of(staged)[1], (OutboxRow{"snapshot", moved.id, 2}));
  EXPECT_EQ(staged[2].object_kind, "notebook");
  auto creation = read_outbox_notebook_mutation(staged[0]);
  ASSERT_TRUE(creation) << creation.error().to_string();
  EXPECT_TRUE(std::holds_alternative<CreateNotebook>(creation->operation));
  auto moving = read_outbox_notebook_mutation(staged[2]);
  ASSERT_TRUE(moving) << moving.error().to_string();
  EXPECT_TRUE(std::holds_alternative<MoveNotebookDocuments>(moving->operation));
}

TEST_F(OutboxTest, TheLimitBoundsEveryStepTogether) {
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(create_notebook_tx(repo(), "n" + std::to_string(i)));
  store_document({paragraph("text")});
  // There are 151 things to stage: 150 notebook creations and one snapshot. The first call takes a
  // hundred creations, uses sequences 1 to 100 and does not get as far as the snapshot.
  const auto staged = stage(100);
  ASSERT_EQ(staged.size(), 100u);
  for (const auto& e : staged) EXPECT_EQ(e.object_kind, "notebook");
  EXPECT_EQ(outbox().size(), 100u);
  EXPECT_EQ(device_state().next_device_sequence, 101);
  // The limit applies to the new entries and to the answer separately. This call stages the
  // remaining 51 items, but the answer is filled by the hundred older entries with lower
  // sequences.
  EXPECT_EQ(stage(100).size(), 100u);  // the first hundred are still due
  EXPECT_EQ(outbox().size(), 151u);    // 50 mutations and the snapshot joined them
}

// The push's form: behind a full batch of due entries nothing it stages could be listed, so it
// stages nothing; short of one, it is the plain staging.
TEST_F(OutboxTest, TheBatchFormStagesOnlyWhenFewerThanItsLimitAreDue) {
  for (std::uint64_t limit : {0u, 1001u}) {
    auto refused = stage_sync_outbox_batch(repo(), limit);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "invalid outbox stage limit");
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(create_notebook_tx(repo(), "n" + std::to_string(i)));
  // Two of the three creations are staged here. The third one and the document stored below stay
  // outside the outbox.
  const auto first = rows_of(stage(2));
  ASSERT_EQ(first.size(), 2u);
  const core::Document document = store_document({paragraph("text")});

  // Two entries are due and the limit is 2, so the batch is full: the call answers those two and
  // gives out no new sequence.
  EXPECT_EQ(rows_of(need(stage_sync_outbox_batch(repo(), 2))), first);
  EXPECT_EQ(outbox(), first);
  EXPECT_EQ(device_state().next_device_sequence, 3);
  EXPECT_TRUE(pending());  // what waits unstaged is still work

  // With a limit of 3, the two due entries leave room, so staging runs. It adds the third creation
  // as 3 and the snapshot as 4, and the answer is cut to three rows, which is why the snapshot is
  // seen only in the outbox itself.
  const auto second = rows_of(need(stage_sync_outbox_batch(repo(), 3)));
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(std::vector<OutboxRow>(second.begin(), second.begin() + 2), first);
  EXPECT_EQ(second[2].object_kind, "notebook");
  EXPECT_EQ(second[2].device_sequence, 3);
  EXPECT_EQ(outbox().back(), (OutboxRow{"snapshot", document.id, 4}));
  EXPECT_EQ(device_state().next_device_sequence, 5);
}

// Entries are handed out in sequence order, and a failed entry waiting for its next attempt ends
// the list. `c1` stands in front of `c2` and is listed; `c3` is pending but stays hidden behind
// it. `c4` is already uploading and is not listed even after the wait is over.
TEST_F(OutboxTest, AWaitingFailedEntryHoldsBackEveryLaterOne) {
  const std::string soon = "2025-03-01T08:30:05.000Z";  // the clock stands at 08:30:00
  add_outbox("changeset", "c1", 1);
  add_outbox("changeset", "c2", 2, "failed", soon);
  add_outbox("changeset", "c3", 3);
  add_outbox("changeset", "c4", 4, "uploading");
  const auto due = [&] { return rows_of(*list_due_outbox_entries(repo(), 10)); };
  EXPECT_EQ(due(), (std::vector<OutboxRow>{{"changeset", "c1", 1}}));
  exec("DELETE FROM sync_outbox WHERE object_id='c1'");
  // With the waiting entry now in front, nothing is due, and `pending()` agrees although `c3` is
  // still in the table.
  EXPECT_TRUE(due().empty());
  EXPECT_FALSE(pending());
  clock_.advance(5'000'000'000);  // now equals next_attempt_at: due again
  EXPECT_EQ(due(), (std::vector<OutboxRow>{{"changeset", "c2", 2}, {"changeset", "c3", 3}}));
  EXPECT_TRUE(pending());
  EXPECT_EQ(rows_of(*list_due_outbox_entries(repo(), 1)),
            (std::vector<OutboxRow>{{"changeset", "c2", 2}}));
}

// An entry the push found too large is set aside: it must stop counting as work (else the
// worker runs a round at every wake) and must not stand in front of the entries behind it.
TEST_F(OutboxTest, AnEntrySetAsideAsTooLargeIsNeitherDueNorPendingAndHoldsBackNothing) {
  const struct {
    const char* name;
    std::vector<int> entries;     // device sequences of pending change set entries c<n>
    std::vector<int> set_aside;   // the ones set aside
    std::uint64_t limit;
    std::vector<int> due;         // listed after that
    bool pending;
  } cases[] = {
      {"alone", {1}, {1}, 10, {}, false},
      {"first of several", {1, 2, 3, 4, 5}, {1, 2, 3}, 10, {4, 5}, true},
      {"ahead of the limit", {1, 2, 3, 4}, {1, 2}, 1, {3}, true},
      {"between others", {1, 2, 3}, {2}, 10, {1, 3}, true},
  };
  // The cases place the set-aside entries alone, in front, ahead of a small limit and between
  // others. In the third, a limit of 1 must still list `c3`: if the entries set aside were counted
  // against the limit, nothing would be listed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM sync_outbox");
    for (int n : c.entries) add_outbox("changeset", "c" + std::to_string(n), n);
    for (int n : c.set_aside) {
      EXPECT_TRUE(need(set_aside_oversized_outbox_entry(repo(), "o-c" + std::to_string(n))));
    }
    std::vector<OutboxRow> due;
    for (int n : c.due) due.push_back({"changeset", "c" + std::to_string(n), n});
    EXPECT_EQ(rows_of(need(list_due_outbox_entries(repo(), c.limit))), due);
    EXPECT_EQ(pending(), c.pending);
    EXPECT_EQ(outbox().size(), c.entries.size());  // set aside, not removed
  }

  // Set aside once: the second call answers false and counts no further attempt; the stored
  // payload stays as staged. An entry that is not there is not an error.
  const core::Document document = store_document({paragraph("text")});
  // Marking the document synced and emptying the outbox first makes the next edit the sole thing
  // to stage, so the queries below without a WHERE clause read one known row.
  mark_all_synced();
  exec("DELETE FROM sync_outbox");
  edit(load(document.id), 1);
  const auto staged = stage();
  ASSERT_EQ(staged.size(), 1u);
  const std::string payload = text("SELECT payload_json FROM sync_outbox");
  EXPECT_TRUE(need(set_aside_oversized_outbox_entry(repo(), staged[0].outbox_id)));
  EXPECT_FALSE(need(set_aside_oversized_outbox_entry(repo(), staged[0].outbox_id)));
  EXPECT_FALSE(need(set_aside_oversized_outbox_entry(repo(), "o-missing")));
  // The row has the status failed like an entry waiting to be retried, but no next attempt time.
  // The attempt count is 1 after two calls, so the second call wrote nothing to it.
  EXPECT_EQ(text("SELECT status||' '||attempt_count||' '||last_error_code||' '||"
                 "ifnull(next_attempt_at,'-') FROM sync_outbox"),
            "failed 1 sync_push_change_too_large -");
  EXPECT_EQ(text("SELECT payload_json FROM sync_outbox"), payload);
  // Its change set has its entry, so it is neither staged again nor pending; once the entry
  // leaves the outbox (as a purge or a pull would take it), the change set is work again.
  EXPECT_TRUE(stage().empty());
  EXPECT_EQ(outbox().size(), 1u);
  EXPECT_FALSE(pending());
  exec("DELETE FROM sync_outbox");
  EXPECT_TRUE(pending());
  // The change set itself was never marked as sent, so without its entry it is staged again.
  EXPECT_EQ(stage().size(), 1u);
}

TEST_F(OutboxTest, APayloadOurReaderRefusesFailsTheListing) {
  // The table's json_valid takes nesting far deeper than the 127 levels our reader accepts.
  add_outbox("changeset", "c1", 1, "pending", {}, std::string(200, '[') + std::string(200, ']'));
  auto listed = list_due_outbox_entries(repo(), 10);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, StorageError::Kind::Serialization);
}

TEST_F(OutboxTest, PendingWorkSeesEachKindOfWork) {
  EXPECT_FALSE(pending());
  const core::Document document = store_document({paragraph("text")});
  // Each case creates one kind of work on a cleared slate. The functions capture by reference and
  // run later, inside the loop, after the reset.
  const struct {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"a never-synced document", [&] { exec("UPDATE documents SET sync_status='local' WHERE id=?1",
                                             {document.id}); }},
      {"a local change set", [&] { edit(load(document.id), 1); }},
      {"a local notebook mutation", [&] { ASSERT_TRUE(create_notebook_tx(repo(), "N")); }},
      {"a share to publish or clean up",
       [&] {
         exec("INSERT INTO pending_share_revokes(document_id,workspace_id,created_at,updated_at,"
              "operation_kind) VALUES(?1,?2,'2025-03-01T08:30:00.000Z',"
              "'2025-03-01T08:30:00.000Z','revoke')",
              {document.id, workspace()});
       }},
      {"a due entry", [&] { add_outbox("tombstone", "p1", 90); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mark_all_synced();
    exec("DELETE FROM pending_share_revokes");
    exec("DELETE FROM sync_outbox");
    // Checked after each reset, so that the true answer below can come only from the work this
    // case makes.
    EXPECT_FALSE(pending());
    c.make();
    EXPECT_TRUE(pending());
  }
  // Staged work is no longer pending until it is due; shares of the other kinds never count.
  mark_all_synced();
  exec("DELETE FROM sync_outbox");
  exec("UPDATE pending_share_revokes SET operation_kind='remote_unknown'");
  edit(load(document.id), 1);
  const std::string change = change_ids_of(document.id).back();
  // The change set is still local, but it has an entry, and that entry is not due before 2099.
  // Neither may count as work for now.
  add_outbox("changeset", change, 5, "failed", "2099-01-01T00:00:00.000Z");
  EXPECT_FALSE(pending());
}

TEST_F(OutboxTest, ReadersTakeOnlyTheirKind) {
  const core::Document document = store_document({paragraph("text")});
  const auto staged = stage();
  ASSERT_EQ(staged.size(), 1u);
  // A real staged snapshot is copied and only its kind is changed, so the refusals depend on the
  // kind and not on the payload. The capitalised `Snapshot` shows that kinds are compared exactly.
  SyncOutboxEntry entry = staged[0];
  const struct {
    std::string kind;
    std::string changeset, snapshot, notebook, purge;
  } cases[] = {
      {"snapshot", "outbox item is not a ChangeSet", "ok", "outbox item is not a notebook mutation",
       "outbox item is not a purge"},
      {"blob", "outbox item is not a ChangeSet", "outbox item is not a document snapshot",
       "outbox item is not a notebook mutation", "outbox item is not a purge"},
      {"Snapshot", "outbox item is not a ChangeSet", "outbox item is not a document snapshot",
       "outbox item is not a notebook mutation", "outbox item is not a purge"},
  };
  const auto message = [](const auto& result) {
    return result ? std::string("ok") : result.error().message;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    entry.object_kind = c.kind;
    EXPECT_EQ(message(read_outbox_change_set(entry)), c.changeset);
    EXPECT_EQ(message(read_outbox_document_snapshot(entry)), c.snapshot);
    EXPECT_EQ(message(read_outbox_notebook_mutation(entry)), c.notebook);
    EXPECT_EQ(message(read_outbox_purge(entry)), c.purge);
  }
}

TEST_F(OutboxTest, PurgeAndNotebookReadersCheckTheRecord) {
  SyncOutboxEntry purge;
  purge.object_kind = "tombstone";
  purge.object_id = "purge-1";
  // The entry is taken by value, so each case gets its own copy and `purge` keeps its kind and id
  // without a payload.
  const auto with_payload = [](SyncOutboxEntry entry, std::string_view json) {
    entry.payload = *core::parse_json(json);
    return entry;
  };
  // Messages are compared only for invalid data. Errors from decoding the JSON are reduced to one
  // word, so the test does not depend on their wording.
  const auto message = [](const auto& result) {
    if (result) return std::string("ok");
    return result.error().kind == StorageError::Kind::InvalidData ? result.error().message
                                                                   : std::string("Serialization");
  };
  const std::string time = R"("purgedAt":"2025-03-01T08:30:00Z")";
  EXPECT_EQ(message(read_outbox_purge(with_payload(
                purge, R"({"schemaVersion":1,"purgeId":"purge-1","documentId":"d",)" + time + "}"))),
            "ok");
  // The purge id inside the payload must equal the entry's object id, here `purge-1`.
  EXPECT_EQ(message(read_outbox_purge(with_payload(
                purge, R"({"schemaVersion":1,"purgeId":"purge-2","documentId":"d",)" + time + "}"))),
            "purge outbox identity mismatch");
  // Both the schema and the id are wrong here, and the answer names the schema: it is checked
  // before the identity.
  EXPECT_EQ(message(read_outbox_purge(with_payload(
                purge, R"({"schemaVersion":2,"purgeId":"purge-2","documentId":"d",)" + time + "}"))),
            "unsupported purge schema");
  EXPECT_EQ(message(read_outbox_purge(with_payload(
                purge, R"({"schemaVersion":1,"purgeId":"purge-1","documentId":" ",)" + time + "}"))),
            "document ID cannot be empty");
  EXPECT_EQ(message(read_outbox_purge(with_payload(purge, R"({"schemaVersion":1})"))),
            "Serialization");

  SyncOutboxEntry mutation;
  mutation.object_kind = "notebook";
  EXPECT_EQ(message(read_outbox_notebook_mutation(with_payload(
                mutation,
                R"({"schemaVersion":1,"mutationId":"m","workspaceId":"w","deviceId":"d",)"
                R"("createdAt":"2025-03-01T08:30:00Z","operation":{"kind":"moveDocuments",)"
                R"("documentIds":["a","a"],"notebookId":null,"movedAt":"2025-03-01T08:30:00Z"}})"))),
            "notebook mutation repeats a document ID");
}

TEST_F(OutboxTest, PullCursorMovesOnlyToTheNextSequence) {
  const core::Timestamp now = clock_.now();
  // Sequence 1 directly follows the starting value 0, so the first call is accepted as the next
  // step.
  ASSERT_TRUE(advance_last_pulled_server_seq(conn(), 1, now));  // creates the row
  exec("UPDATE sync_device_state SET last_pulled_server_seq=7");
  // From 7, an equal or lower sequence is accepted and changes nothing, 9 would skip 8 and is
  // refused, and 8 moves the cursor. The cases share one row and run in order, so the one that
  // moves it comes last.
  const struct {
    std::int64_t seq;
    std::string expected;
    std::int64_t after;
  } cases[] = {
      {7, "ok", 7}, {3, "ok", 7}, {9, "pulled sync sequence contains a gap", 7}, {8, "ok", 8},
  };
  for (const auto& c : cases) {
    auto moved = advance_last_pulled_server_seq(conn(), c.seq, now);
    EXPECT_EQ(moved ? "ok" : moved.error().message, c.expected) << c.seq;
    EXPECT_EQ(device_state().last_pulled_server_seq, c.after) << c.seq;
  }
  // At the largest 64-bit value, adding one to the cursor would overflow. A repeat of that same
  // sequence still has to be accepted.
  exec("UPDATE sync_device_state SET last_pulled_server_seq=9223372036854775807");
  EXPECT_TRUE(advance_last_pulled_server_seq(conn(), 9223372036854775807, now));
}

TEST_F(OutboxTest, ReceiptsAreStoredOnceAndCollisionsRefused) {
  const core::Timestamp now = clock_.now();
  EXPECT_FALSE(*sync_receipt_exists(conn(), "c1", 5, "dev-a"));
  ASSERT_TRUE(insert_sync_receipt(conn(), "c1", 5, "dev-a", now));
  const std::string applied = text("SELECT applied_at FROM sync_receipts WHERE change_id='c1'");
  // The repeated insert passes a later time, so the comparison below shows that the first applied
  // time is kept.
  clock_.advance(1'000'000'000);
  EXPECT_TRUE(insert_sync_receipt(conn(), "c1", 5, "dev-a", clock_.now()));
  EXPECT_EQ(text("SELECT applied_at FROM sync_receipts WHERE change_id='c1'"), applied);
  EXPECT_TRUE(*sync_receipt_exists(conn(), "c1", 5, "dev-a"));
  // A change id stands for one sequence and one device. Changing either of them is a collision,
  // and asking whether the receipt exists fails in the same way instead of answering no.
  for (const auto& [seq, device] : {std::pair{6, "dev-a"}, std::pair{5, "dev-b"}}) {
    auto inserted = insert_sync_receipt(conn(), "c1", seq, device, now);
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().message, "sync receipt collision");
    auto exists = sync_receipt_exists(conn(), "c1", seq, device);
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().message, "sync receipt collision");
  }
  // Here the change id is new but sequence 5 already belongs to `c1`. The error is a Sqlite one
  // and not the collision message, and no second row is stored.
  auto taken = insert_sync_receipt(conn(), "c2", 5, "dev-a", now);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind, StorageError::Kind::Sqlite);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_receipts"), 1);
}

TEST_F(OutboxTest, RemoteDevicesAreAddedOnceAndOurOwnIsLeft) {
  ASSERT_TRUE(ensure_synced_device(conn(), "remote-1", clock_.now()));
  ASSERT_TRUE(ensure_synced_device(conn(), "remote-1", clock_.now()));
  // Our own device already has a row, so the call must not rename it, and it stays the default
  // device.
  ASSERT_TRUE(ensure_synced_device(conn(), device(), clock_.now()));
  EXPECT_EQ(text("SELECT name || '/' || is_default || '/' || sync_status FROM devices "
                 "WHERE id='remote-1'"),
            "Synced Device/0/synced");
  EXPECT_EQ(text("SELECT name || '/' || is_default FROM devices WHERE id=?1", {device()}),
            "This Device/1");
}

}  // namespace
}  // namespace orbel::storage
