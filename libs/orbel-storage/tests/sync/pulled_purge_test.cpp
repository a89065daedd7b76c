// Pulled purges: the document's rows go and a synced record stays; content this device still
// has of its own is kept as a conflict copy first; a public share is left to be revoked.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/storage/documents/purges.hpp"
#include "orbel/storage/sync/conflict_copies.hpp"
#include "orbel/storage/sync/pulled_purge.hpp"
#include "pull_test_fixture.hpp"

namespace orbel::storage {
namespace {

using testing::at;
using testing::database_state;
using testing::kRemoteDevice;
using testing::need;
using testing::paragraph;

const std::string kRemote(kRemoteDevice);

class PulledPurgeTest : public testing::PullFixture {
 protected:
  PurgeDocument remote_purge(const std::string& document_id) {
    return PurgeDocument{1, core::new_uuid_v7_string(), document_id, at("2025-03-01T09:00:00.5Z")};
  }

  void pull(const PurgeDocument& purge) {
    need(apply_pulled_purge(repo(), purge, next_seq(), kRemote), "apply_pulled_purge");
  }

  core::Document deleted_document(std::string text) {
    core::Document document = store_document({paragraph(std::move(text))});
    return commit(change_of(document, {core::SetDocumentStatus{core::DocumentStatus::Active,
                                                               core::DocumentStatus::Deleted}}))
        .document;
  }

  bool exists(const std::string& id) { return need(load_document(conn(), id)).has_value(); }
};

TEST_F(PulledPurgeTest, APurgeIsRecordedUnderThisWorkspaceAndItsReplayChangesNothing) {
  const core::Document doomed = deleted_document("bye");
  mark_all_synced();
  const PurgeDocument purge = remote_purge(doomed.id);
  pull(purge);
  EXPECT_FALSE(exists(doomed.id));
  EXPECT_EQ(text("SELECT workspace_id||' '||purge_id||' '||purged_at||' '||server_seq||' '||"
                 "sync_status FROM purged_documents WHERE document_id=?1",
                 {doomed.id}),
            workspace() + " " + purge.purge_id + " 2025-03-01T09:00:00.500Z 1 synced");
  EXPECT_TRUE(conflict_reasons().empty());

  // A purge of a document never seen here is recorded all the same.
  const PurgeDocument unknown = remote_purge("never-here");
  pull(unknown);
  EXPECT_EQ(need(is_document_purged(repo(), "never-here")), true);
  EXPECT_EQ(device_state().last_pulled_server_seq, 2);

  const auto before = database_state(repo());
  need(apply_pulled_purge(repo(), purge, 1, kRemote));
  need(apply_pulled_purge(repo(), unknown, 2, kRemote));
  EXPECT_EQ(database_state(repo()), before);
}

TEST_F(PulledPurgeTest, ALocalPurgeNotPushedYetIsSettledByThePulledOne) {
  const core::Document doomed = deleted_document("bye");
  mark_all_synced();
  const PurgeDocument local = need(purge_document_batch(repo(), std::vector{doomed.id})).front();
  ASSERT_EQ(outbox().size(), 1u);

  pull(remote_purge(doomed.id));
  EXPECT_EQ(text("SELECT purge_id||' '||server_seq||' '||sync_status FROM purged_documents"),
            local.purge_id + " 1 synced");
  EXPECT_TRUE(outbox().empty());
  EXPECT_FALSE(pending());
}

// Never an overwrite: a document that is live here, or deleted here with changes not pushed
// yet, is kept as a copy before the purge takes it; one deleted and fully synced is not.
TEST_F(PulledPurgeTest, ContentOfThisDeviceIsKeptAsACopyFirst) {
  const core::Document live = store_document({paragraph("restored here")}, "Live");
  const core::Document synced_deleted = deleted_document("gone everywhere");
  mark_all_synced();
  const core::Document unpushed = deleted_document("deleted here, not pushed");

  const PurgeDocument live_purge = remote_purge(live.id);
  const PurgeDocument unpushed_purge = remote_purge(unpushed.id);
  pull(live_purge);
  pull(remote_purge(synced_deleted.id));
  pull(unpushed_purge);

  for (const auto& [purge, source] :
       {std::pair{live_purge, live}, std::pair{unpushed_purge, unpushed}}) {
    SCOPED_TRACE(source.title);
    EXPECT_FALSE(exists(source.id));
    const core::Document copy =
        load(derive_sync_id("conflict-document", purge.purge_id, "document"));
    EXPECT_EQ(copy.title, source.title + std::string(kConflictCopyTitleSuffix));
    EXPECT_EQ(contents_of(copy), contents_of(source));
    EXPECT_EQ(copy.status, core::DocumentStatus::Active);
    EXPECT_EQ(copy.blocks[0].id,
              derive_sync_id("conflict-block", purge.purge_id, "base:" + source.blocks[0].id));
  }
  EXPECT_EQ(conflict_reasons(),
            (std::vector<std::string>{"remote_purge_conflict", "remote_purge_conflict"}));
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM sync_conflicts WHERE remote_change_id=?1", {live_purge.purge_id}),
      1);

  const auto before = database_state(repo());
  need(apply_pulled_purge(repo(), live_purge, 1, kRemote));
  EXPECT_EQ(database_state(repo()), before);
}

// Change sets whose receipt this device does not hold: a deletion and restore made before the
// document's first snapshot carried them (peers hold the snapshot, not the changes), and a
// change of this device that the service has not ordered and that could not be taken back.
// Neither stops the purge; the first keeps the document whole as a peer does, the second is a
// pending copy, settled under the sequence the change comes back with.
TEST_F(PulledPurgeTest, ChangesWithoutAReceiptAreKeptAsTheirPeersKeepThem) {
  core::Document covered = deleted_document("in the snapshot");
  covered = commit(change_of(covered, {core::SetDocumentStatus{core::DocumentStatus::Deleted,
                                                               core::DocumentStatus::Active}}))
                .document;
  mark_all_synced();  // as staging the first snapshot leaves them
  const PurgeDocument covered_purge = remote_purge(covered.id);
  pull(covered_purge);
  EXPECT_FALSE(exists(covered.id));
  EXPECT_EQ(contents_of(load(derive_sync_id("conflict-document", covered_purge.purge_id,
                                            "document"))),
            std::vector<std::string>{"in the snapshot"});

  // Restored by a peer (ordered), edited here (not ordered), then a change ordered after it:
  // a history the take-back leaves alone.
  core::Document doc = deleted_document("base");
  mark_all_synced();
  doc = pull_change(remote_change(doc, {core::SetDocumentStatus{core::DocumentStatus::Deleted,
                                                                core::DocumentStatus::Active}}))
            .document;
  const CommittedChange own = commit(change_of(doc, {replace(doc.blocks[0], "not ordered")}));
  const CommittedChange later =
      commit(change_of(own.document, {replace(own.document.blocks[0], "ordered")}));
  const std::int64_t later_seq = next_seq();
  exec("INSERT INTO sync_receipts (change_id,server_seq,source_device_id,applied_at) "
       "VALUES(?1,?2,?3,'2025-03-01T09:00:00.000Z')",
       {later.change_set.id, later_seq, kRemote});
  exec("UPDATE changesets SET sync_status='synced' WHERE change_id=?1", {later.change_set.id});
  exec("UPDATE sync_device_state SET last_pulled_server_seq=?1", {later_seq});

  pull(remote_purge(doc.id));
  EXPECT_FALSE(exists(doc.id));
  const auto copy_of = [](const core::ChangeSet& change) {
    return derive_sync_id("conflict-document", change.id, "document");
  };
  const auto conflict_of = [&](const core::ChangeSet& change) {
    return text("SELECT status||' '||remote_server_seq FROM sync_conflicts WHERE "
                "remote_change_id=?1",
                {change.id});
  };
  EXPECT_EQ(conflict_of(later.change_set), "resolved_copy " + std::to_string(later_seq));
  EXPECT_EQ(conflict_of(own.change_set), "pending 1");
  EXPECT_EQ(contents_of(load(copy_of(own.change_set))),
            (std::vector<std::string>{std::string(kConflictRecoveryNotice), "not ordered"}));
  ASSERT_EQ(outbox().size(), 1u);
  EXPECT_EQ(outbox()[0].object_id, own.change_set.id);

  // The change comes back after the purge, as its peers meet it.
  const std::int64_t own_seq = next_seq();
  need(apply_pulled_change_set(repo(), own.change_set, own_seq, own.change_set.device_id));
  EXPECT_EQ(conflict_of(own.change_set), "resolved_copy " + std::to_string(own_seq));
  EXPECT_EQ(contents_of(load(copy_of(own.change_set))),
            (std::vector<std::string>{std::string(kConflictRecoveryNotice), "not ordered"}));
}

TEST_F(PulledPurgeTest, ASharedDocumentKeepsItsShareUntilTheRevokeIsDone) {
  const core::Document shared = deleted_document("public");
  mark_all_synced();
  share(shared);
  pull(remote_purge(shared.id));
  EXPECT_FALSE(exists(shared.id));
  EXPECT_EQ(text("SELECT status FROM document_shares WHERE document_id=?1", {shared.id}), "active");
  auto journal = journal_of(shared.id);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->kind, PendingShareOperationKind::Revoke);
  EXPECT_TRUE(pending());
}

TEST_F(PulledPurgeTest, ARevokeAlreadyQueuedStaysAsItWas) {
  const core::Document shared = deleted_document("public");
  mark_all_synced();
  share(shared);
  need(record_share_revoke_intent(repo(), shared.id, workspace(), 7, "op-7"));
  pull(remote_purge(shared.id));
  auto journal = journal_of(shared.id);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->expected_generation, 7);
  EXPECT_EQ(journal->operation_id, "op-7");
}

TEST_F(PulledPurgeTest, ABrokenPurgeIsRefusedWithoutATrace) {
  const core::Document doomed = deleted_document("bye");
  mark_all_synced();
  PurgeDocument purge = remote_purge(doomed.id);
  PurgeDocument v2 = purge;
  v2.schema_version = 2;
  PurgeDocument blank = purge;
  blank.document_id = " ";
  struct Case {
    PurgeDocument purge;
    std::int64_t seq;
    std::string device;
    std::string message;
  };
  const std::vector<Case> cases = {
      {v2, 1, kRemote, "unsupported purge schema"},
      {blank, 1, kRemote, "document ID cannot be empty"},
      {purge, 1, "", "sync source device ID cannot be empty"},
      {purge, 0, kRemote, "invalid purge receipt"},
  };
  const auto before = database_state(repo());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto refused = apply_pulled_purge(repo(), c.purge, c.seq, c.device);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
  }
  EXPECT_EQ(database_state(repo()), before);

  // The same purge under another sequence than its receipt's: refused in the transaction.
  pull(purge);
  const auto applied = database_state(repo());
  auto moved = apply_pulled_purge(repo(), purge, 2, kRemote);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "sync receipt collision");
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(database_state(repo()), applied);
}

}  // namespace
}  // namespace orbel::storage
