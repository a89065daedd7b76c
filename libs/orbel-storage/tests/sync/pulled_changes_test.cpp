// Pulled change sets and snapshots: applied once with receipt and cursor, replays that write
// nothing, conflicts kept as copies that never touch the local document, refusals that leave no
// trace.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/notebooks.hpp"
#include "orbel/storage/sync/conflict_copies.hpp"
#include "orbel/storage/sync/pulled_changes.hpp"
#include "orbel/storage/sync/pulled_notebooks.hpp"
#include "orbel/storage/sync/pulled_purge.hpp"
#include "orbel/storage/workspace/workspaces.hpp"
#include "pull_test_fixture.hpp"

namespace orbel::storage {
namespace {

using testing::database_state;
using testing::kRemoteDevice;
using testing::need;
using testing::paragraph;

const std::string kRemote(kRemoteDevice);

class PulledChangesTest : public testing::PullFixture {};

TEST_F(PulledChangesTest, AChangeSetAppliesOnceAndItsReplayWritesNothing) {
  core::Document notes = store_document({paragraph("one")});
  mark_all_synced();
  const core::ChangeSet change = remote_change(notes, {replace(notes.blocks[0], "theirs")});

  const CommittedChange applied = pull_change(change);
  EXPECT_FALSE(applied.replayed);
  EXPECT_EQ(applied.document.revision, 1);
  EXPECT_EQ(contents_of(load(notes.id)), std::vector<std::string>{"theirs"});
  EXPECT_EQ(sync_status_of("changesets", change.id), "synced");
  EXPECT_EQ(text("SELECT workspace_id FROM changesets WHERE change_id=?1", {change.id}),
            workspace());
  EXPECT_EQ(need(find_sync_receipt_server_seq(repo(), change.id)), 1);
  EXPECT_EQ(device_state().last_pulled_server_seq, 1);
  EXPECT_EQ(text("SELECT name FROM devices WHERE id=?1", {kRemote}), "Synced Device");
  EXPECT_TRUE(outbox().empty());

  const auto before = database_state(repo());
  const CommittedChange again = need(apply_pulled_change_set(repo(), change, 1, kRemote), "replay");
  EXPECT_TRUE(again.replayed);
  EXPECT_EQ(again.inverse_operations, applied.inverse_operations);
  EXPECT_EQ(database_state(repo()), before);
}

TEST_F(PulledChangesTest, AChangeOfThisDeviceComingBackIsSettledLikeItsReceipt) {
  core::Document notes = store_document({paragraph("one")});
  mark_all_synced();
  const core::ChangeSet change = change_of(notes, {replace(notes.blocks[0], "mine")});
  commit(change);
  ASSERT_EQ(stage().size(), 1u);

  const CommittedChange back = need(apply_pulled_change_set(repo(), change, 1, device()));
  EXPECT_TRUE(back.replayed);
  EXPECT_EQ(sync_status_of("changesets", change.id), "synced");
  EXPECT_TRUE(outbox().empty());
  EXPECT_EQ(device_state().last_pulled_server_seq, 1);
  EXPECT_FALSE(pending());
}

// What a conflict leaves: the local document as it was, one copy under derived ids, its row.
class ConflictCopyTest;
struct ConflictCase {
  std::string name;
  // Prepares the local database and answers the remote change that cannot apply.
  std::function<core::ChangeSet(ConflictCopyTest&)> setup;
  std::string reason;
  std::string title;
  std::vector<std::string> contents;
};

// The shared start: "Notes" with blocks "one" and "two", synced, then "one" edited here to
// "mine" (revision 1, not pushed); remote changes are made against revision 0.
struct EditedHere {
  core::Document base;
  core::Document local;
};

class ConflictCopyTest : public testing::PullFixture,
                         public ::testing::WithParamInterface<ConflictCase> {
 public:
  using PullFixture::remote_change;
  using PullFixture::remote_document;
  using PullFixture::replace;
  using PullFixture::store_document;

  EditedHere edited_here() {
    core::Document base = store_document({paragraph("one"), paragraph("two")});
    mark_all_synced();
    core::Document local = commit(change_of(base, {replace(base.blocks[0], "mine")})).document;
    // The service already ordered the local edit before the pulled change: the local document
    // stands, and the pulled change becomes the copy.
    mark_all_synced();
    return {base, local};
  }
};

const std::string kRecovery(kConflictRecoveryNotice);
const std::string kUnshown(kConflictUnshownOperationsNotice);

const ConflictCase kConflictCases[] = {
    {"OtherBlockOfAStaleRevisionIsTranslated",
     [](ConflictCopyTest& t) {
       auto e = t.edited_here();
       return t.remote_change(e.base, {t.replace(e.base.blocks[1], "theirs")});
     },
     "remote_revision_conflict",
     "Notes（同步冲突副本）",
     {"mine", "theirs"}},
    {"InsertAndRenameOfAStaleRevisionAreTranslated",
     [](ConflictCopyTest& t) {
       auto e = t.edited_here();
       return t.remote_change(e.base,
                              {core::InsertBlock{e.base.blocks[1].id, e.base.blocks[1].content_hash,
                                                 paragraph("inserted")},
                               core::RenameDocument{"Notes", "  Renamed  "}});
     },
     "remote_revision_conflict",
     "Renamed（同步冲突副本）",
     {"mine", "two", "inserted"}},
    {"SameBlockOfAStaleRevisionIsRecovered",
     [](ConflictCopyTest& t) {
       auto e = t.edited_here();
       return t.remote_change(
           e.base, {t.replace(e.base.blocks[0], "theirs"),
                    core::DeleteBlock{e.base.blocks[1].id, e.base.blocks[1].content_hash}});
     },
     "remote_revision_conflict",
     "Notes（同步冲突副本）",
     {kRecovery, "theirs", kUnshown}},
    {"ABlockMissingHereIsRecovered",
     [](ConflictCopyTest& t) {
       core::Document notes = t.store_document({paragraph("one")});
       return t.remote_change(notes, {t.replace(paragraph("elsewhere"), "theirs")});
     },
     "remote_patch_conflict",
     "Notes（同步冲突副本）",
     {kRecovery, "theirs"}},
    {"AMissingDocumentTakesTheRenamedTitle",
     [](ConflictCopyTest& t) {
       core::Document gone = t.remote_document({paragraph("x")});
       return t.remote_change(gone,
                              {core::RenameDocument{"Remote", "New"},
                               core::DeleteBlock{gone.blocks[0].id, gone.blocks[0].content_hash}});
     },
     "remote_target_missing",
     "New（同步冲突副本）",
     {kRecovery, kUnshown}},
    {"AMissingDocumentWithStatusOnlyIsNamedAsAChange",
     [](ConflictCopyTest& t) {
       core::Document gone = t.remote_document({paragraph("x")});
       return t.remote_change(gone, {core::SetDocumentStatus{core::DocumentStatus::Active,
                                                             core::DocumentStatus::Archived}});
     },
     "remote_target_missing",
     "同步变更（同步冲突副本）",
     {kRecovery, kUnshown}},
};

TEST_P(ConflictCopyTest, KeepsACopyAndLeavesTheTargetAlone) {
  const ConflictCase& c = GetParam();
  const core::ChangeSet change = c.setup(*this);
  const auto target_before = need(load_document(conn(), change.document_id));

  const CommittedChange outcome = pull_change(change);
  EXPECT_FALSE(outcome.replayed);
  EXPECT_TRUE(outcome.inverse_operations.empty());
  const core::Document& copy = outcome.document;
  EXPECT_EQ(copy.id, derive_sync_id("conflict-document", change.id, "document"));
  EXPECT_EQ(copy.title, c.title);
  EXPECT_EQ(contents_of(copy), c.contents);
  EXPECT_EQ(copy.workspace_id, workspace());
  EXPECT_EQ(copy.status, core::DocumentStatus::Active);
  EXPECT_FALSE(copy.parent_document_id);
  for (const core::Block& block : copy.blocks) {
    EXPECT_TRUE(block.id.starts_with("sync-conflict-block-")) << block.id;
  }
  EXPECT_EQ(need(load_document(conn(), copy.id)), copy);
  EXPECT_EQ(need(load_document(conn(), change.document_id)), target_before);
  EXPECT_EQ(conflict_reasons(), std::vector<std::string>{c.reason});
  EXPECT_EQ(sync_status_of("documents", copy.id), "synced");
  EXPECT_EQ(need(find_sync_receipt_server_seq(repo(), change.id)), 1);

  // The same object again finds its conflict: the same copy, nothing written.
  const auto before = database_state(repo());
  const CommittedChange again =
      need(apply_pulled_change_set(repo(), change, 1, kRemote), "conflict replay");
  EXPECT_TRUE(again.replayed);
  EXPECT_EQ(again.document, copy);
  EXPECT_EQ(database_state(repo()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConflictCopyTest, ::testing::ValuesIn(kConflictCases),
                         [](const auto& param_info) { return param_info.param.name; });

TEST_F(PulledChangesTest, TranslatedCopiesNameTheirBlocksAfterTheRemoteChange) {
  const core::Document base = store_document({paragraph("one"), paragraph("two")});
  mark_all_synced();
  const EditedHere e{base, commit(change_of(base, {replace(base.blocks[0], "mine")})).document};
  mark_all_synced();  // ordered before the pulled change
  const core::Block inserted = paragraph("inserted");
  const core::ChangeSet change = remote_change(
      e.base, {core::InsertBlock{e.base.blocks[1].id, e.base.blocks[1].content_hash, inserted}});
  const core::Document copy = pull_change(change).document;
  ASSERT_EQ(copy.blocks.size(), 3u);
  EXPECT_EQ(copy.blocks[0].id,
            derive_sync_id("conflict-block", change.id, "base:" + e.base.blocks[0].id));
  EXPECT_EQ(copy.blocks[1].id,
            derive_sync_id("conflict-block", change.id, "base:" + e.base.blocks[1].id));
  EXPECT_EQ(copy.blocks[2].id,
            derive_sync_id("conflict-block", change.id, "insert:" + inserted.id));
  EXPECT_EQ(copy.revision, e.local.revision + 1);
}

TEST_F(PulledChangesTest, AConflictRecordedUnderAnotherPayloadIsACollision) {
  core::Document gone = remote_document({paragraph("x")});
  core::ChangeSet change = remote_change(gone, {core::RenameDocument{"Remote", "New"}});
  pull_change(change);
  change.operations = {core::RenameDocument{"Remote", "Other"}};
  const auto before = database_state(repo());
  // Under the same sequence the receipt matches; the recorded payload does not.
  auto refused = apply_pulled_change_set(repo(), change, 1, kRemote);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StorageError::Kind::ChangeIdCollision);
  EXPECT_EQ(refused.error().id, change.id);
  // Under another sequence the receipt itself refuses it.
  auto moved = apply_pulled_change_set(repo(), change, 2, kRemote);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "sync receipt collision");
  EXPECT_EQ(database_state(repo()), before);
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(PulledChangesTest, ARemoteDeletionOfASharedDocumentQueuesItsRevoke) {
  core::Document shared = store_document({paragraph("public")}, "Shared");
  core::Document stale = store_document({paragraph("also public")}, "Stale");
  mark_all_synced();
  share(shared);
  share(stale);
  const auto deletion =
      core::SetDocumentStatus{core::DocumentStatus::Active, core::DocumentStatus::Deleted};

  pull_change(remote_change(shared, {deletion}));
  auto journal = journal_of(shared.id);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->kind, PendingShareOperationKind::Revoke);
  // Revoked only once the service confirms: the row stays active until the recovery ran.
  EXPECT_EQ(need(load_document_share_record(repo(), shared.id))->status, "active");
  EXPECT_TRUE(pending());

  // A deletion that ended as a conflict copy took nothing down.
  const core::ChangeSet old = remote_change(stale, {deletion});
  commit(change_of(stale, {replace(stale.blocks[0], "edited here")}));
  mark_all_synced();  // the edit was ordered before the deletion
  pull_change(old);
  EXPECT_EQ(load(stale.id).status, core::DocumentStatus::Active);
  EXPECT_FALSE(journal_of(stale.id));
}

TEST_F(PulledChangesTest, ASnapshotIsInstalledOnceOutsideANotebookItCannotHold) {
  core::Document remote = remote_document({paragraph("hello"), paragraph("world")});
  remote.notebook_id = "notebook-elsewhere";
  const PulledDocumentSnapshot pulled = remote_snapshot(remote);

  const core::Document installed = pull_snapshot(pulled);
  EXPECT_EQ(installed.workspace_id, workspace());
  EXPECT_FALSE(installed.notebook_id);
  const core::Document stored = load(remote.id);
  EXPECT_EQ(stored.blocks, remote.blocks);
  EXPECT_FALSE(stored.notebook_id);
  EXPECT_EQ(sync_status_of("documents", remote.id), "synced");
  EXPECT_EQ(need(find_sync_receipt_server_seq(repo(), pulled.snapshot.snapshot_id)), 1);

  const auto before = database_state(repo());
  EXPECT_EQ(need(apply_pulled_document_snapshot(repo(), pulled, 1, kRemote)), stored);
  EXPECT_EQ(database_state(repo()), before);
}

TEST_F(PulledChangesTest, AnEqualSnapshotPulledAsTheInboxTakesTheRole) {
  core::Document remote = remote_document({paragraph("captured")}, "快速记录");
  pull_snapshot(remote_snapshot(remote));
  pull_snapshot(remote_snapshot(load(remote.id), true));
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE is_inbox=1"), 1);
  EXPECT_EQ(text("SELECT id FROM documents WHERE is_inbox=1"), remote.id);
  EXPECT_EQ(repo().inbox_document_id(), remote.id);
}

// A guest that wrote a document of its own and then joined an account: the account's Inbox
// takes the place of the blank local one, which goes, and the workspace opens the new Inbox.
TEST_F(PulledChangesTest, APulledInboxBesideTheUsersDocumentReplacesTheBlankLocalOne) {
  const std::string local_inbox = repo().inbox_document_id();
  const core::Document mine = store_document({paragraph("mine")});
  core::Document remote = remote_document({paragraph("captured")}, "快速记录");
  pull_snapshot(remote_snapshot(remote, true));

  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE id='" + local_inbox + "'"), 0);
  EXPECT_EQ(load(mine.id).blocks, mine.blocks);
  EXPECT_EQ(text("SELECT id FROM documents WHERE is_inbox=1"), remote.id);
  EXPECT_EQ(repo().inbox_document_id(), remote.id);
  const WorkspaceBootstrap bootstrap = need(load_workspace_bootstrap(repo()));
  EXPECT_EQ(bootstrap.inbox_document_id, remote.id);
  EXPECT_EQ(bootstrap.active_document.id, remote.id);
}

TEST_F(PulledChangesTest, ASnapshotOfADifferentLocalDocumentBecomesACopy) {
  core::Document local = store_document({paragraph("mine")});
  core::Document remote = local;
  remote.blocks = {paragraph("theirs")};
  const PulledDocumentSnapshot pulled = remote_snapshot(remote);

  const core::Document copy = pull_snapshot(pulled);
  EXPECT_EQ(copy.id, derive_sync_id("conflict-document", pulled.snapshot.snapshot_id, "document"));
  EXPECT_EQ(copy.title, "Notes（同步冲突副本）");
  EXPECT_EQ(copy.blocks[0].id, derive_sync_id("conflict-block", pulled.snapshot.snapshot_id,
                                              "snapshot:0:" + remote.blocks[0].id));
  EXPECT_EQ(contents_of(copy), std::vector<std::string>{"theirs"});
  EXPECT_EQ(load(local.id), local);
  EXPECT_EQ(conflict_reasons(), std::vector<std::string>{"remote_snapshot_document_collision"});
}

// Killed after the service stored its snapshot and before the receipt was written here: the
// pull that brings it back confirms it, whatever was edited since, and makes no copy.
TEST_F(PulledChangesTest, ThisDevicesOwnSnapshotComingBackBeforeItsReceiptSettlesIt) {
  core::Document notes = store_document({paragraph("first")});
  const std::vector<SyncOutboxEntry> staged = stage();
  const auto entry = std::find_if(staged.begin(), staged.end(), [&](const SyncOutboxEntry& e) {
    return e.object_kind == "snapshot" && e.object_id == notes.id;
  });
  ASSERT_NE(entry, staged.end());
  // Sent, and so pulled, under the sync device id rather than the local one.
  PulledDocumentSnapshot pushed = need(read_outbox_document_snapshot(*entry));
  pushed.snapshot.device_id = "sync-this-device";
  notes = commit(change_of(notes, {replace(notes.blocks[0], "edited since")})).document;

  const core::Document back =
      need(apply_pulled_document_snapshot(repo(), pushed, 1, "sync-this-device"));
  EXPECT_EQ(back, load(notes.id));
  EXPECT_EQ(contents_of(load(notes.id)), std::vector<std::string>{"edited since"});
  EXPECT_TRUE(conflict_reasons().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE title LIKE '%（同步冲突副本）'"), 0);
  EXPECT_EQ(sync_status_of("documents", notes.id), "synced");
  EXPECT_EQ(need(find_sync_receipt_server_seq(repo(), pushed.snapshot.snapshot_id)), 1);
  // Of this document only the later edit is left to push.
  stage();
  std::vector<std::string> left;
  for (const testing::OutboxRow& row : outbox()) {
    if (row.object_id == notes.id || row.object_id == change_ids_of(notes.id)[0]) {
      left.push_back(row.object_kind + " " + row.object_id);
    }
  }
  EXPECT_EQ(left, std::vector<std::string>{"changeset " + change_ids_of(notes.id)[0]});
}

// An undo of a change folded into the snapshot installed here has nothing to link to in this
// log; it must still not be offered as the next change to undo.
TEST_F(PulledChangesTest, AnUndoOfAChangeNeverHeldHereIsNotUndoneInTurn) {
  core::Document remote = remote_document({paragraph("after")});
  remote.revision = 1;  // its first change is in the snapshot
  pull_snapshot(remote_snapshot(remote));
  const core::Document installed = load(remote.id);
  core::ChangeSet undo = remote_change(installed, {replace(installed.blocks[0], "before")});
  undo.actor = core::ChangeActor::Undo;
  undo.undoes_change_id = "change-in-the-snapshot";
  pull_change(undo);

  EXPECT_EQ(contents_of(load(remote.id)), std::vector<std::string>{"before"});
  EXPECT_EQ(need(latest_undoable_change_id(conn(), remote.id)), std::nullopt);
  const std::string payload =
      text("SELECT payload_json FROM changesets WHERE change_id=?1", {undo.id});
  EXPECT_EQ(need(core::deserialize_change_set(payload)).undoes_change_id, "change-in-the-snapshot");
  const auto refused = undo_latest_change(repo(), remote.id, undo.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StorageError::Kind::NothingToUndo);
}

// A block's version counts its writes on each device apart (a change taken back and redone
// writes it again), so the peer's undo of a deletion may put the block back under another
// version than the inverse stored here: it is still that inverse, and applies.
TEST_F(PulledChangesTest, AnUndoWhoseBlockVersionIsThePeersOwnStillApplies) {
  core::Document notes = store_document({paragraph("one"), paragraph("two")});
  mark_all_synced();
  const core::Block two = notes.blocks[1];
  const core::ChangeSet deletion =
      remote_change(notes, {core::DeleteBlock{two.id, two.content_hash}});
  pull_change(deletion);
  core::Block as_the_peer_has_it = two;
  as_the_peer_has_it.version = two.version + 4;
  core::ChangeSet undo = remote_change(
      load(notes.id),
      {core::InsertBlock{notes.blocks[0].id, notes.blocks[0].content_hash, as_the_peer_has_it}});
  undo.actor = core::ChangeActor::Undo;
  undo.undoes_change_id = deletion.id;

  const CommittedChange applied = pull_change(undo);
  EXPECT_EQ(applied.document.id, notes.id);
  EXPECT_EQ(contents_of(load(notes.id)), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(conflict_reasons().empty());
}

// Refusals that need no database: nothing written, no transaction left open.
TEST_F(PulledChangesTest, BadMetadataIsRefusedBeforeAnyWrite) {
  core::Document notes = store_document({paragraph("one")});
  const core::ChangeSet change = remote_change(notes, {replace(notes.blocks[0], "x")});
  const PulledDocumentSnapshot snapshot = remote_snapshot(remote_document({paragraph("y")}));
  PulledDocumentSnapshot bad_hash = snapshot;
  bad_hash.snapshot.blocks_hash[0] = bad_hash.snapshot.blocks_hash[0] == 'a' ? 'b' : 'a';
  const std::string upper = "REMOTE-DEVICE";
  struct Case {
    std::string name;
    std::function<StorageStatus()> call;
    std::string message;
  };
  const auto status = [](auto result) -> StorageStatus {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::vector<Case> cases = {
      {"change device in another case",
       [&] { return status(apply_pulled_change_set(repo(), change, 1, upper)); },
       "pulled ChangeSet metadata is invalid"},
      {"change sequence 0",
       [&] { return status(apply_pulled_change_set(repo(), change, 0, kRemote)); },
       "pulled ChangeSet metadata is invalid"},
      {"change blank device",
       [&] { return status(apply_pulled_change_set(repo(), change, 1, " ")); },
       "pulled ChangeSet metadata is invalid"},
      {"snapshot foreign device",
       [&] { return status(apply_pulled_document_snapshot(repo(), snapshot, 1, device())); },
       "pulled document snapshot metadata is invalid"},
      {"snapshot bad hash",
       [&] { return status(apply_pulled_document_snapshot(repo(), bad_hash, 1, kRemote)); },
       "snapshot Block hash does not match its document"},
      {"receipt sequence 0", [&] { return record_pulled_receipt(repo(), "x", 0, kRemote); },
       "invalid sync receipt"},
      {"receipt blank object", [&] { return record_pulled_receipt(repo(), "\u3000", 1, kRemote); },
       "sync object ID cannot be empty"},
      {"receipt blank device", [&] { return record_pulled_receipt(repo(), "x", 1, ""); },
       "sync source device ID cannot be empty"},
      {"look-up blank object", [&] { return status(find_sync_receipt_server_seq(repo(), " ")); },
       "sync object ID cannot be empty"},
      {"purged blank document", [&] { return status(is_document_purged(repo(), "")); },
       "document ID cannot be empty"},
  };
  const auto before = database_state(repo());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, StorageError::Kind::InvalidData);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(conn().in_transaction());
  }
  EXPECT_EQ(database_state(repo()), before);
}

// A failure after the transaction began (here the cursor's gap rule, the last write of every
// kind) leaves no receipt, document, copy or row, and the connection outside any transaction.
TEST_F(PulledChangesTest, AGapFailsEveryKindWithoutATrace) {
  core::Document notes = store_document({paragraph("one")});
  mark_all_synced();
  core::Document remote = remote_document({paragraph("new")});
  core::Document gone = remote_document({paragraph("gone")});

  NotebookMutation create;
  create.mutation_id = core::new_uuid_v7_string();
  create.workspace_id = std::string(testing::kRemoteWorkspace);
  create.device_id = kRemote;
  create.created_at = clock_.now();
  create.operation = CreateNotebook{
      Notebook{"nb-1", create.workspace_id, "Work", clock_.now(), clock_.now(), std::nullopt}};
  const PurgeDocument purge{1, core::new_uuid_v7_string(), notes.id, clock_.now()};

  const auto status = [](auto result) -> StorageStatus {
    if (!result) return std::unexpected(result.error());
    return {};
  };
  const std::vector<std::pair<std::string, std::function<StorageStatus()>>> calls = {
      {"change set",
       [&] {
         return status(apply_pulled_change_set(
             repo(), remote_change(notes, {replace(notes.blocks[0], "x")}), 2, kRemote));
       }},
      {"conflicting change set",
       [&] {
         return status(apply_pulled_change_set(
             repo(), remote_change(gone, {core::RenameDocument{"Remote", "N"}}), 2, kRemote));
       }},
      {"snapshot",
       [&] {
         return status(apply_pulled_document_snapshot(repo(), remote_snapshot(remote), 2, kRemote));
       }},
      {"notebook", [&] { return apply_pulled_notebook_mutation(repo(), create, 2, kRemote); }},
      {"purge", [&] { return apply_pulled_purge(repo(), purge, 2, kRemote); }},
      {"receipt", [&] { return record_pulled_receipt(repo(), "x", 2, kRemote); }},
  };
  const auto before = database_state(repo());
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    auto result = call();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "pulled sync sequence contains a gap");
    EXPECT_FALSE(conn().in_transaction());
    EXPECT_EQ(database_state(repo()), before);
  }
}

// The document a pulled change leaves is kept for the next edit as a local commit keeps it:
// whatever comes next (a local edit, another pulled change, one that takes a local edit back and
// keeps it as a copy), each step meets the document as stored.
TEST_F(PulledChangesTest, TheDocumentKeptAfterAPulledChangeIsTheStoredOne) {
  core::Document notes = store_document({paragraph("one"), paragraph("two")});
  mark_all_synced();
  const auto expect_stored = [&](const core::Document& answered) {
    const core::Document stored = load(notes.id);
    EXPECT_EQ(answered, stored);
    return stored;
  };
  notes =
      expect_stored(pull_change(remote_change(notes, {replace(notes.blocks[0], "a")})).document);
  notes =
      expect_stored(pull_change(remote_change(notes, {replace(notes.blocks[1], "b")})).document);
  const core::Document before_mine = notes;
  notes = expect_stored(commit(change_of(notes, {replace(notes.blocks[0], "mine")})).document);
  // Ordered ahead of the local edit: it is taken back, and kept as a copy after this change.
  notes = expect_stored(
      pull_change(remote_change(before_mine, {replace(before_mine.blocks[1], "c")})).document);
  EXPECT_EQ(contents_of(notes), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflicts WHERE status='pending'"), 1);
  notes =
      expect_stored(pull_change(remote_change(notes, {replace(notes.blocks[1], "d")})).document);
  notes = expect_stored(commit(change_of(notes, {replace(notes.blocks[0], "after")})).document);
  EXPECT_EQ(contents_of(notes), (std::vector<std::string>{"after", "d"}));
}

// A document with a long history of changes the service ordered, and one or two of this
// device's own that it has not ordered yet (still local, in the outbox, or answered at a later
// server sequence), far back or last. Only own changes that end the history are taken back and met
// again after the pulled change; one with ordered changes after it is left where it is, and the
// pulled change meets the document as it stands.
enum class Unconfirmed { Local, Staged, ReceiptAhead };

struct LongHistoryCase {
  std::string name;
  std::vector<int> own;  // the places of the unordered changes among the edits, from 0
  Unconfirmed how;
  std::int64_t pulled_at;  // the base revision of the pulled change
};

class PulledOntoALongHistoryTest : public testing::PullFixture,
                                   public ::testing::WithParamInterface<LongHistoryCase> {};

constexpr int kEdits = 40;

TEST_P(PulledOntoALongHistoryTest, TakesBackOnlyTheOwnChangesThatEndTheHistory) {
  const LongHistoryCase& c = GetParam();
  core::Document notes = store_document({paragraph("one"), paragraph("two")});
  mark_all_synced();
  notes = edit(notes, kEdits);
  mark_all_synced();
  const std::vector<std::string> history = change_ids_of(notes.id);
  ASSERT_EQ(history.size(), static_cast<std::size_t>(kEdits));
  for (int at : c.own) {
    const std::string& id = history.at(static_cast<std::size_t>(at));
    if (c.how == Unconfirmed::ReceiptAhead) {
      exec(
          "INSERT INTO sync_receipts (change_id,server_seq,source_device_id,applied_at) "
          "VALUES(?1,?2,?3,'2025-03-01T08:00:00.000Z')",
          {id, 1000 + at, device()});
    } else {
      exec("UPDATE changesets SET sync_status='local' WHERE change_id=?1", {id});
    }
  }
  if (c.how == Unconfirmed::Staged) {
    // Only the outbox entry tells: its row counts as synced already.
    ASSERT_EQ(stage().size(), c.own.size());
    mark_all_synced();
  }
  const auto statuses = [&] {
    return text(
        "SELECT group_concat(sync_status) FROM (SELECT sync_status FROM changesets WHERE "
        "document_id=?1 ORDER BY applied_revision)",
        {notes.id});
  };
  const auto before = statuses();

  core::Document base = notes;
  base.revision = c.pulled_at;
  const core::ChangeSet change = remote_change(base, {replace(notes.blocks[1], "theirs")});
  pull_change(change);

  const core::Document after = load(notes.id);
  const bool taken_back = c.own.back() == kEdits - 1 && c.own.size() == 1;
  if (taken_back) {
    // The own edit is undone, the pulled one applied, and the own edit, now behind it, kept as
    // the copy its peers will make of it.
    EXPECT_EQ(after.revision, kEdits);
    EXPECT_EQ(contents_of(after),
              (std::vector<std::string>{"edit " + std::to_string(kEdits - 2), "theirs"}));
    std::vector<std::string> expected(history.begin(), history.end() - 1);
    expected.push_back(change.id);
    EXPECT_EQ(change_ids_of(notes.id), expected);
    EXPECT_EQ(text("SELECT group_concat(status) FROM sync_conflicts"), "pending");
    const core::Document copy = load(
        text("SELECT document_id FROM sync_conflicts WHERE remote_change_id=?1", {history.back()}));
    EXPECT_EQ(contents_of(copy).at(0), "edit " + std::to_string(kEdits - 1));
    return;
  }
  // Nothing is taken back: the history and its states stay as they were.
  std::vector<std::string> expected = history;
  if (c.pulled_at == kEdits) {
    EXPECT_EQ(after.revision, kEdits + 1);
    EXPECT_EQ(contents_of(after),
              (std::vector<std::string>{"edit " + std::to_string(kEdits - 1), "theirs"}));
    expected.push_back(change.id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflicts"), 0);
  } else {
    EXPECT_EQ(after.revision, kEdits);
    EXPECT_EQ(contents_of(after),
              (std::vector<std::string>{"edit " + std::to_string(kEdits - 1), "two"}));
    EXPECT_EQ(text("SELECT group_concat(reason||' '||status) FROM sync_conflicts"),
              "remote_revision_conflict resolved_copy");
  }
  EXPECT_EQ(change_ids_of(notes.id), expected);
  EXPECT_EQ(statuses().substr(0, before.size()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PulledOntoALongHistoryTest,
    ::testing::Values(
        LongHistoryCase{"LocalLast", {kEdits - 1}, Unconfirmed::Local, kEdits - 1},
        LongHistoryCase{"StagedLast", {kEdits - 1}, Unconfirmed::Staged, kEdits - 1},
        LongHistoryCase{"AnsweredLaterLast", {kEdits - 1}, Unconfirmed::ReceiptAhead, kEdits - 1},
        LongHistoryCase{"LocalFarBack", {1}, Unconfirmed::Local, kEdits},
        LongHistoryCase{"StagedFarBack", {1}, Unconfirmed::Staged, kEdits},
        LongHistoryCase{"AnsweredLaterFarBack", {1}, Unconfirmed::ReceiptAhead, kEdits},
        LongHistoryCase{"LocalFarBackAndLast", {1, kEdits - 1}, Unconfirmed::Local, kEdits - 1},
        LongHistoryCase{"StagedFarBackAndLast", {1, kEdits - 1}, Unconfirmed::Staged, kEdits - 1},
        LongHistoryCase{
            "AnsweredLaterFarBackAndLast", {1, kEdits - 1}, Unconfirmed::ReceiptAhead, kEdits - 1}),
    [](const ::testing::TestParamInfo<LongHistoryCase>& param) { return param.param.name; });

}  // namespace
}  // namespace orbel::storage
