// Two devices with their own workspace and device ids, syncing through the stand-in service:
// concurrent edits lose neither side's text, a purge reaches the other device or leaves it a
// copy of what it changed, and every object pulled again changes nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/documents/notebooks.hpp"
#include "orbel/storage/documents/purges.hpp"
#include "orbel/storage/sync/conflict_copies.hpp"
#include "pull_round_fixture.hpp"

namespace orbel::storage {
namespace {

using testing::at;
using testing::database_state;
using testing::need;
using testing::paragraph;

using testing::workspace_text;

class PullRoundTest : public testing::PullRoundFixture {
 protected:
  // B renames "Notes" to "From B" and pushes; A replaces its block and pulls before it pushes:
  // A's edit applies to the renamed document, so its copy is that document with the edit, one
  // revision past the document as A held it (and made again a revision later after each later
  // rename of B's).
  struct CopyAfterARename {
    core::Document notes;
    core::Document b_notes;  // as B left it
    core::Document copy;     // on A
  };
  void make_copy_after_a_rename(CopyAfterARename& made) {
    made.notes = store_document({paragraph("base")});
    round_a();
    round_b();
    made.b_notes = commit_on_b(on_b(made.notes.id), {core::RenameDocument{"Notes", "From B"}})
                       .document;
    round_b();
    commit(change_of(made.notes, {replace(made.notes.blocks[0], "from A")}));
    testing::pull_into(repo(), service_);
    const auto copies = copies_on(repo());
    ASSERT_EQ(copies.size(), 1u);
    made.copy = copies[0];
    ASSERT_EQ(testing::PullFixture::contents_of(made.copy), std::vector<std::string>{"from A"});
  }
};

TEST_F(PullRoundTest, ConcurrentEditsLeaveEachDeviceOneCopyAndLoseNoText) {
  ASSERT_NE(workspace(), b_.default_workspace_id());
  core::Document notes = store_document({paragraph("base"), paragraph("tail")});
  round_a();
  round_b();
  ASSERT_EQ(on_b(notes.id).blocks, notes.blocks);

  notes = commit(change_of(notes, {replace(notes.blocks[0], "from A")})).document;
  const core::Document b_notes = on_b(notes.id);
  commit_on_b(b_notes, {replace(b_notes.blocks[0], "from B")});
  round_a();  // A's edit goes first
  round_b();  // B follows it as A will: A's edit in the document, B's own edit a copy
  round_a();  // A meets B's edit as the same copy

  const auto first_block = [](const core::Document& d) { return d.blocks.at(0).content; };
  EXPECT_EQ(first_block(load(notes.id)), "from A");
  EXPECT_EQ(first_block(on_b(notes.id)), "from A");
  const auto a_copies = copies_on(repo());
  const auto b_copies = copies_on(b_);
  ASSERT_EQ(a_copies.size(), 1u);
  ASSERT_EQ(b_copies.size(), 1u);
  EXPECT_EQ(a_copies[0].id, b_copies[0].id);
  EXPECT_EQ(a_copies[0].title, "Notes（同步冲突副本）");
  EXPECT_EQ(b_copies[0].title, a_copies[0].title);
  EXPECT_EQ(a_copies[0].blocks, b_copies[0].blocks);
  EXPECT_EQ(testing::PullFixture::contents_of(a_copies[0]),
            (std::vector<std::string>{std::string(kConflictRecoveryNotice), "from B"}));
  const auto conflict_rows = [](DocumentRepository& device) {
    return need(device.connection().query_all(
        "SELECT conflict_id||' '||document_id||' '||remote_server_seq||' '||status||' '||"
        "created_at||' '||resolved_at FROM sync_conflicts ORDER BY conflict_id",
        {}, [](const Row& row) { return row.column_text(0); }));
  };
  EXPECT_EQ(conflict_rows(repo()), conflict_rows(b_));

  // Copies are never pushed: both devices are done, and nothing pulled again changes anything.
  EXPECT_FALSE(need(has_pending_sync_work(repo())));
  EXPECT_FALSE(need(has_pending_sync_work(b_)));
  for (DocumentRepository* device : {&repo(), &b_}) {
    const auto before = database_state(*device);
    for (const auto& change : service_.changes) need(testing::apply_pulled(*device, change));
    EXPECT_EQ(database_state(*device), before);
  }
}

TEST_F(PullRoundTest, APurgeRemovesTheDocumentOrLeavesACopyOfWhatTheOtherDeviceRestored) {
  core::Document plain = store_document({paragraph("plain")}, "Plain");
  core::Document restored = store_document({paragraph("restored")}, "Restored");
  const Notebook work = need(create_notebook_tx(repo(), "Work"));
  round_a();
  round_b();
  ASSERT_TRUE(need(load_notebook(b_.connection(), work.id)));
  EXPECT_EQ(need(load_notebook(b_.connection(), work.id))->workspace_id, b_.default_workspace_id());

  need(delete_documents_by_ids(repo(), std::vector{plain.id, restored.id}));
  round_a();
  round_b();
  ASSERT_EQ(on_b(restored.id).status, core::DocumentStatus::Deleted);
  need(restore_document_by_id(b_, restored.id));  // not pushed before A's purge arrives

  need(purge_document_batch(repo(), std::vector{plain.id, restored.id}));
  round_a();
  round_b();
  EXPECT_FALSE(need(load_document(b_.connection(), plain.id)));
  EXPECT_FALSE(need(load_document(b_.connection(), restored.id)));
  // B's restore comes after the purge in the service's order: it meets no document on either
  // device, and both keep the same copy of the change itself.
  round_a();
  const auto copies = copies_on(b_);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0].title, std::string(kConflictFallbackTitle) + "（同步冲突副本）");
  EXPECT_EQ(testing::PullFixture::contents_of(copies[0]),
            (std::vector<std::string>{std::string(kConflictRecoveryNotice),
                                      std::string(kConflictUnshownOperationsNotice)}));
  const auto on_a = copies_on(repo());
  ASSERT_EQ(on_a.size(), 1u);
  EXPECT_EQ(on_a[0].id, copies[0].id);
  EXPECT_EQ(on_a[0].blocks, copies[0].blocks);
  EXPECT_EQ(need(b_.connection().query_one("SELECT COUNT(*) FROM purged_documents WHERE "
                                           "sync_status='synced'",
                                           {}, [](const Row& row) { return row.column_i64(0); })),
            2);
}

// What a device did before its purge reaches the others before the purge: a deletion made just
// before it, one staged but not pushed, and a document whose snapshot reached the service with
// its receipt lost. None of them is live on B when the purge arrives, so B keeps no copy.
TEST_F(PullRoundTest, APurgeArrivesAfterTheChangesItsDeviceMadeBeforeIt) {
  const core::Document plain = store_document({paragraph("plain")}, "Plain");
  const core::Document staged = store_document({paragraph("staged")}, "Staged");
  round_a();
  round_b();
  const core::Document fresh = store_document({paragraph("fresh")}, "Fresh");
  testing::push_and_settle(repo(), service_, need(stage_sync_outbox(repo(), 100)), false);

  need(delete_documents_by_ids(repo(), std::vector{staged.id}));
  need(stage_sync_outbox(repo(), 100));  // the push fails: the deletion stays staged
  need(delete_documents_by_ids(repo(), std::vector{plain.id, fresh.id}));
  need(purge_document_batch(repo(), std::vector{plain.id, staged.id, fresh.id}));
  round_a();
  round_b();

  for (const auto& id : {plain.id, staged.id, fresh.id}) {
    EXPECT_FALSE(need(load_document(b_.connection(), id))) << id;
    EXPECT_TRUE(need(is_document_purged(b_, id))) << id;
  }
  EXPECT_TRUE(copies_on(b_).empty());
  EXPECT_TRUE(copies_on(repo()).empty());
  round_a();
  EXPECT_EQ(need(repo().connection().query_one("SELECT COUNT(*) FROM sync_outbox", {},
                                               [](const Row& row) { return row.column_i64(0); })),
            0);
  EXPECT_FALSE(need(has_pending_sync_work(repo())));
}

// A's edit loses to B's first one and becomes a copy on A, which the user edits and files in a
// notebook; then a rename from B is ordered ahead of A's edit too. B makes the copy from the
// renamed document, so A makes its copy again from the same one, with the user's edit and
// notebook on top: one copy on each device, the same, and no copy of the copy.
TEST_F(PullRoundTest, ACopyEditedBeforeALaterChangeArrivesIsMadeAgainWithTheEdit) {
  core::Document notes = store_document({paragraph("base")});
  const Notebook work = need(create_notebook_tx(repo(), "Work"));
  round_a();
  round_b();
  core::Document b_notes = on_b(notes.id);
  b_notes = commit_on_b(b_notes, {replace(b_notes.blocks[0], "from B")}).document;
  round_b();
  commit(change_of(notes, {replace(notes.blocks[0], "from A")}));
  testing::pull_into(repo(), service_);  // A pulls before it pushes
  const auto first = copies_on(repo());
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].title, "Notes（同步冲突副本）");
  const core::Document copy = first[0];
  commit(change_of(copy, {replace(copy.blocks.at(1), "from A, kept")}));
  need(move_documents_to_notebook_tx(repo(), workspace(), std::vector{copy.id}, work.id));

  commit_on_b(b_notes, {core::RenameDocument{"Notes", "Renamed"}});
  round_b();
  round_a();  // the rename is ordered ahead of A's edit and of the edit of its copy
  round_b();
  round_a();  // the edits of the copy go out once A's edit is back
  round_b();

  const auto a_copies = copies_on(repo());
  const auto b_copies = copies_on(b_);
  ASSERT_EQ(a_copies.size(), 1u);
  ASSERT_EQ(b_copies.size(), 1u);
  EXPECT_EQ(a_copies[0].id, copy.id);
  EXPECT_EQ(b_copies[0].id, copy.id);
  EXPECT_EQ(a_copies[0].title, "Renamed（同步冲突副本）");
  EXPECT_EQ(b_copies[0].title, a_copies[0].title);
  EXPECT_EQ(a_copies[0].blocks, b_copies[0].blocks);
  EXPECT_EQ(testing::PullFixture::contents_of(a_copies[0]),
            (std::vector<std::string>{std::string(kConflictRecoveryNotice), "from A, kept"}));
  EXPECT_EQ(a_copies[0].notebook_id, work.id);
  EXPECT_EQ(b_copies[0].notebook_id, work.id);
  EXPECT_FALSE(need(has_pending_sync_work(repo())));
  EXPECT_FALSE(need(has_pending_sync_work(b_)));
}

// As above, but A's edit applies to the renamed document, so its copy is the document with the
// edit, one revision past the document as A held it; and A pulls before it pushes, so the edit
// of the copy never left A. Made again after each later rename of B, the copy is a revision
// later each time, as B makes it: the user's edit of it moves along and applies there, on each
// device, rather than becoming a copy of the copy on both.
TEST_F(PullRoundTest, AnUnsentEditOfACopyMadeAgainAtALaterRevisionStaysInTheCopy) {
  CopyAfterARename made;
  ASSERT_NO_FATAL_FAILURE(make_copy_after_a_rename(made));
  const core::Document& b_notes = made.b_notes;
  const core::Document& copy = made.copy;
  commit(change_of(copy, {replace(copy.blocks.at(0), "from A, kept")}));

  // Two more renames, each pulled before A pushes anything: the copy is made again twice.
  const core::Document renamed =
      commit_on_b(b_notes, {core::RenameDocument{"From B", "Renamed"}}).document;
  round_b();
  testing::pull_into(repo(), service_);
  commit_on_b(renamed, {core::RenameDocument{"Renamed", "Renamed again"}});
  round_b();
  testing::pull_into(repo(), service_);
  round_a();
  round_b();
  round_a();
  round_b();

  const auto a_copies = copies_on(repo());
  const auto b_copies = copies_on(b_);
  ASSERT_EQ(a_copies.size(), 1u);
  ASSERT_EQ(b_copies.size(), 1u);
  EXPECT_EQ(a_copies[0].id, copy.id);
  EXPECT_EQ(b_copies[0].id, copy.id);
  EXPECT_EQ(a_copies[0].title, "Renamed again（同步冲突副本）");
  EXPECT_EQ(a_copies[0].revision, b_copies[0].revision);
  ASSERT_EQ(a_copies[0].blocks.size(), 1u);
  ASSERT_EQ(b_copies[0].blocks.size(), 1u);
  // Block versions count each device's own writes (A wrote the block again at the take-back).
  EXPECT_EQ(a_copies[0].blocks[0].id, b_copies[0].blocks[0].id);
  EXPECT_EQ(a_copies[0].blocks[0].content, "from A, kept");
  EXPECT_EQ(b_copies[0].blocks[0].content, "from A, kept");
  EXPECT_FALSE(need(has_pending_sync_work(repo())));
  EXPECT_FALSE(need(has_pending_sync_work(b_)));
}

// B restores a deleted document and pushes the restore before A's purge of it, which A makes
// without having pulled the restore. A has no rows of it left to apply the restore to, so both
// keep what changed since the deletion as the copy of that change, made from the change alone.
TEST_F(PullRoundTest, AnEditMadeElsewhereDuringAPurgeEndsTheSameOnEveryDevice) {
  const core::Document doc = store_document({paragraph("kept on B")}, "Doc");
  need(delete_documents_by_ids(repo(), std::vector{doc.id}));
  round_a();
  round_b();
  need(restore_document_by_id(b_, doc.id));
  round_b();
  need(purge_document_batch(repo(), std::vector{doc.id}));
  round_a();
  round_b();
  const auto ids = [](const std::vector<core::Document>& documents) {
    std::vector<std::string> out;
    for (const core::Document& d : documents) out.push_back(d.id);
    return out;
  };
  ASSERT_EQ(copies_on(b_).size(), 1u);
  EXPECT_EQ(ids(copies_on(repo())), ids(copies_on(b_)));
}

std::int64_t count_on(DocumentRepository& device, std::string_view sql) {
  return need(device.connection().query_one(sql, {},
                                            [](const Row& row) { return row.column_i64(0); }));
}

// The purged document is gone from the device and its purge fully settled: every copy it left
// resolved, none made of a change alone for want of the document, no rows kept, nothing to push.
void expect_purge_settled(DocumentRepository& device, const std::string& document_id) {
  EXPECT_FALSE(need(load_document(device.connection(), document_id)));
  EXPECT_TRUE(need(is_document_purged(device, document_id)));
  EXPECT_EQ(count_on(device, "SELECT COUNT(*) FROM sync_conflicts WHERE status<>"
                             "'resolved_copy' OR reason='remote_target_missing'"),
            0);
  EXPECT_EQ(count_on(device, "SELECT COUNT(*) FROM kept_purged_documents"), 0);
  EXPECT_FALSE(need(has_pending_sync_work(device)));
}

// A purges a document before it pulls what B did to it, which the service ordered ahead of the
// purge (A pulls before it pushes, or pushes first and meets B's changes after its receipts).
// B meets A's deletion after its own changes and then A's purge; A must meet them in the same
// order on the document as B holds it, each change of B in turn, and not keep a copy B has not.
TEST_F(PullRoundTest, APurgeMadeBeforeAChangeOrderedAheadOfItArrivesEndsTheSameOnEveryDevice) {
  enum class Step { Edit, Delete, Restore };
  struct Case {
    std::string_view name;
    bool deleted_before;  // both devices hold the document deleted before B's steps
    std::vector<Step> b_steps;
    bool a_pulls_first;  // A pulls B's steps before it pushes its deletion and purge
  };
  const Case cases[] = {
      {"edit, pulled first", false, {Step::Edit}, true},
      {"edit, pushed first", false, {Step::Edit}, false},
      {"deletion, pulled first", false, {Step::Delete}, true},
      {"deletion, pushed first", false, {Step::Delete}, false},
      // A first meets the document restored and edited (copies of what changed since the
      // deletion), then deleted again (no copy at all).
      {"restore, edit, deletion", true, {Step::Restore, Step::Edit, Step::Delete}, true},
      {"restore, edit", true, {Step::Restore, Step::Edit}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::Document doc = store_document({paragraph("base"), paragraph("tail")}, "Doc");
    if (c.deleted_before) need(delete_documents_by_ids(repo(), std::vector{doc.id}));
    round_a();
    round_b();
    for (Step step : c.b_steps) {
      if (step == Step::Edit) {
        const core::Document b_doc = on_b(doc.id);
        commit_on_b(b_doc, {replace(b_doc.blocks[0], "from B")});
      } else if (step == Step::Delete) {
        need(delete_documents_by_ids(b_, std::vector{doc.id}));
      } else {
        need(restore_document_by_id(b_, doc.id));
      }
    }
    round_b();
    if (!c.deleted_before) need(delete_documents_by_ids(repo(), std::vector{doc.id}));
    need(purge_document_batch(repo(), std::vector{doc.id}));
    if (c.a_pulls_first) {
      testing::pull_into(repo(), service_);
      EXPECT_FALSE(need(load_document(repo().connection(), doc.id)));
    }
    round_a();
    round_b();
    round_a();

    EXPECT_EQ(workspace_text(repo()), workspace_text(b_));
    if (c.b_steps.back() == Step::Edit) {
      EXPECT_NE(workspace_text(b_).find(": from B\n"), std::string::npos);
    }
    for (DocumentRepository* device : {&repo(), &b_}) expect_purge_settled(*device, doc.id);
  }
  expect_nothing_changes_when_pulled_again();
}

// A purge made by a database that kept no rows of the document (it purged before they were
// kept): a change ordered ahead of the purge is kept as the copy of that change alone, as
// before, and the purge still settles.
TEST_F(PullRoundTest, APurgeWithoutKeptRowsStillMeetsAChangeOrderedAheadOfIt) {
  const core::Document doc = store_document({paragraph("base")}, "Doc");
  round_a();
  round_b();
  const core::Document b_doc = on_b(doc.id);
  commit_on_b(b_doc, {replace(b_doc.blocks[0], "from B")});
  round_b();
  need(delete_documents_by_ids(repo(), std::vector{doc.id}));
  need(purge_document_batch(repo(), std::vector{doc.id}));
  need(repo().connection().execute("DELETE FROM kept_purged_documents"));
  round_a();
  round_b();
  round_a();
  EXPECT_FALSE(need(load_document(repo().connection(), doc.id)));
  EXPECT_EQ(need(repo().connection().query_one(
                "SELECT group_concat(reason) FROM sync_conflicts", {},
                [](const Row& row) { return row.column_text(0); })),
            "remote_target_missing");
  EXPECT_FALSE(need(has_pending_sync_work(repo())));
  EXPECT_FALSE(need(has_pending_sync_work(b_)));
}

// A's edit loses to B's and becomes a pending copy on A, which the user deletes and purges
// before A's edit comes back. The deletion and the purge wait until it has; the edit then
// settles the copy's record although the copy is gone, and B, which makes the copy, removes it
// too when the purge arrives: no device stops pulling, and none keeps the copy.
class PurgedPendingCopyTest : public PullRoundTest {
 protected:
  void run(bool renamed_ahead);
};

TEST_F(PurgedPendingCopyTest, SettlesWhenItsChangeComesBack) { run(false); }
// A takes its edit back before the rename and meets it after: the purged copy is made again
// out of sight, deleted and purged again as the user left it.
TEST_F(PurgedPendingCopyTest, IsMadeAgainOutOfSightWhenAChangeIsOrderedAheadOfIt) { run(true); }

void PurgedPendingCopyTest::run(bool renamed_ahead) {
  core::Document notes = store_document({paragraph("base")});
  round_a();
  round_b();
  core::Document b_notes = on_b(notes.id);
  b_notes = commit_on_b(b_notes, {replace(b_notes.blocks[0], "from B")}).document;
  round_b();
  commit(change_of(notes, {replace(notes.blocks[0], "from A")}));
  testing::pull_into(repo(), service_);  // A pulls before it pushes
  const auto copies = copies_on(repo());
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy_id = copies[0].id;
  need(delete_documents_by_ids(repo(), std::vector{copy_id}));
  need(purge_document_batch(repo(), std::vector{copy_id}));
  if (renamed_ahead) {
    commit_on_b(b_notes, {core::RenameDocument{"Notes", "Renamed"}});
    round_b();
    testing::pull_into(repo(), service_);
    EXPECT_FALSE(need(load_document(repo().connection(), copy_id)));
  }

  round_a();
  round_b();
  round_a();  // the deletion and the purge of the copy go out once A's edit is back
  round_b();
  for (DocumentRepository* device : {&repo(), &b_}) {
    EXPECT_FALSE(need(load_document(device->connection(), copy_id)));
    EXPECT_TRUE(need(is_document_purged(*device, copy_id)));
    EXPECT_EQ(need(device->connection().query_one(
                  "SELECT group_concat(status) FROM sync_conflicts", {},
                  [](const Row& row) { return row.column_text(0); })),
              "resolved_copy");
    EXPECT_EQ(testing::PullFixture::contents_of(
                  need(require_document(device->connection(), notes.id))),
              std::vector<std::string>{"from B"});
    EXPECT_FALSE(need(has_pending_sync_work(*device)));
  }
  // Pulled again, nothing changes.
  const auto before = database_state(repo());
  for (const auto& change : service_.changes) need(testing::apply_pulled(repo(), change));
  EXPECT_EQ(database_state(repo()), before);
}

// As above, but A's edit applies to B's renamed document, the user first writes in the copy,
// and a rename of B's is ordered ahead of A's edit while A pushes before it pulls the rename: the
// edit of the copy, its deletion and purge
// wait for A's edit to come back, so they meet the copy made again after the rename on A as on
// B, and neither device keeps a copy of the copy.
TEST_F(PurgedPendingCopyTest, AnEditedCopyPurgedBeforeItIsMadeAgainEndsTheSameEverywhere) {
  CopyAfterARename made;
  ASSERT_NO_FATAL_FAILURE(make_copy_after_a_rename(made));
  const core::Document& copy = made.copy;
  commit(change_of(copy, {replace(copy.blocks.back(), "written in the copy")}));
  need(delete_documents_by_ids(repo(), std::vector{copy.id}));
  need(purge_document_batch(repo(), std::vector{copy.id}));
  commit_on_b(made.b_notes, {core::RenameDocument{"From B", "Renamed"}});
  round_b();

  round_a();  // pushes A's edit, then pulls the rename ordered ahead of it
  round_b();
  round_a();
  round_b();

  EXPECT_EQ(workspace_text(repo()), workspace_text(b_));
  for (DocumentRepository* device : {&repo(), &b_}) {
    EXPECT_FALSE(need(load_document(device->connection(), copy.id)));
    EXPECT_TRUE(need(is_document_purged(*device, copy.id)));
    EXPECT_EQ(need(device->connection().query_one(
                  "SELECT group_concat(status) FROM sync_conflicts", {},
                  [](const Row& row) { return row.column_text(0); })),
              "resolved_copy");
    EXPECT_FALSE(need(has_pending_sync_work(*device)));
  }
  expect_nothing_changes_when_pulled_again();
}


// A purges a document offline while B edits it, and pulls B's edit: the purge keeps A's copy of
// the document as B left it, pending until the purge comes back, and the user renames that copy.
// Then a rename of B's is ordered ahead of A's deletion and purge, which A has pushed meanwhile:
// the purge met again makes the copy again a revision later, and the user's rename, which
// waited, moves onto it, on A as on B, with no copy of the copy.
TEST_F(PullRoundTest, AnEditOfACopyAPurgeKeptFollowsTheCopyMadeAgain) {
  const core::Document doc = store_document({paragraph("base")}, "Doc");
  round_a();
  round_b();
  const core::Document b_doc =
      commit_on_b(on_b(doc.id), {replace(on_b(doc.id).blocks[0], "from B")}).document;
  round_b();
  need(delete_documents_by_ids(repo(), std::vector{doc.id}));
  need(purge_document_batch(repo(), std::vector{doc.id}));
  testing::pull_into(repo(), service_);
  const auto kept = copies_on(repo());
  const auto copy = std::find_if(kept.begin(), kept.end(), [](const core::Document& d) {
    return d.blocks.size() == 1 && d.blocks[0].content == "from B";
  });
  ASSERT_NE(copy, kept.end());
  commit(change_of(*copy, {core::RenameDocument{copy->title, "Mine"}}));
  commit_on_b(b_doc, {core::RenameDocument{"Doc", "Renamed"}});
  round_b();

  round_a();  // pushes the deletion and the purge, then pulls the rename ordered ahead of them
  round_b();
  round_a();
  round_b();

  EXPECT_EQ(workspace_text(repo()), workspace_text(b_));
  for (DocumentRepository* device : {&repo(), &b_}) {
    EXPECT_EQ(need(require_document(device->connection(), copy->id)).title, "Mine");
    EXPECT_EQ(copies_on(*device).size(), kept.size());
    EXPECT_FALSE(need(has_pending_sync_work(*device)));
  }
  expect_nothing_changes_when_pulled_again();
}

// A edits a block and moves the document to the trash without having pulled B's edit of the
// same block, which the service orders first. A's edit becomes a copy of that edit alone; its
// deletion, made one
// revision later on A, matches the document's revision once B's edit stands in place of A's, so
// it applies over a text A never saw. The purge of the trashed document (made before A pulls, or
// after) keeps B's edit as a copy on both devices instead of removing it with the document.
TEST_F(PullRoundTest, APurgeKeepsWhatTheDeletionNeverSawOnEveryDevice) {
  for (const bool purged_before_pull : {true, false}) {
    SCOPED_TRACE(purged_before_pull ? "purged before the pull" : "purged after the pull");
    const core::Document doc = store_document({paragraph("base"), paragraph("tail")}, "Doc");
    round_a();
    round_b();
    const core::Document b_doc = on_b(doc.id);
    commit_on_b(b_doc, {replace(b_doc.blocks[0], "from B")});
    round_b();
    commit(change_of(doc, {replace(doc.blocks[0], "from A")}));
    need(delete_documents_by_ids(repo(), std::vector{doc.id}));
    if (purged_before_pull) need(purge_document_batch(repo(), std::vector{doc.id}));
    round_a();
    if (!purged_before_pull) {
      ASSERT_EQ(need(require_document(repo().connection(), doc.id)).status,
                core::DocumentStatus::Deleted);
      need(purge_document_batch(repo(), std::vector{doc.id}));
    }
    round_a();
    round_b();
    round_a();

    EXPECT_EQ(workspace_text(repo()), workspace_text(b_));
    for (DocumentRepository* device : {&repo(), &b_}) {
      const std::string text = workspace_text(*device);
      EXPECT_NE(text.find(": from B\n"), std::string::npos) << text;
      EXPECT_NE(text.find(": from A\n"), std::string::npos) << text;
      expect_purge_settled(*device, doc.id);
    }
    expect_nothing_changes_when_pulled_again();
  }
}

}  // namespace
}  // namespace orbel::storage
