/*
 * Checks how documents are archived, deleted, restored, marked as favourite and moved. The first
 * tests go through the calls for one document and for batches, and compare the returned change
 * with the document loaded back and the change log. DocumentRulesTest builds on the same helpers
 * but passes change sets straight to validate_document_change, which judges them without a commit,
 * and writes some rows by SQL to reach hierarchies that the rules would refuse. The final test
 * commits through commit_change_set to show that the store applies those rules too.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "document_store_fixture.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/document_rules.hpp"

namespace orbel::storage {
namespace {

using core::DocumentStatus;
using testing::block_with_id;
using testing::DocumentStoreTest;
using testing::paragraph;

class LifecycleTest : public DocumentStoreTest {
 protected:
  // Stores an active document and, for another status, commits a status change on top. An archived
  // or deleted document therefore already has a row in the change log and a higher revision, while
  // an active one has no row yet. The returned document is the one after that commit, so its
  // revision can serve as the base of the next change.
  core::Document document_in(DocumentStatus status, std::string title = "Doc") {
    core::Document document = store_document({paragraph("text")}, std::move(title));
    if (status == DocumentStatus::Active) return document;
    return commit(change_of(document, {core::SetDocumentStatus{DocumentStatus::Active, status}}))
        .document;
  }

  // Reads the status from the store, so it shows what was written and not what a call returned.
  DocumentStatus status_of(const std::string& id) { return load(id).status; }
};

// ---------------------------------------------------------------------------------------------
// Single documents

TEST_F(LifecycleTest, SingleOperationsAreHumanChangesOnTheDefaultDevice) {
  // The steps below depend on their order: the document goes from active to archived, active,
  // deleted and active again, and each call needs the status left by the one before.
  const core::Document document = document_in(DocumentStatus::Active);
  auto archived = archive_document_by_id(repo(), document.id);
  ASSERT_TRUE(archived) << archived.error().debug_string();
  const core::ChangeSet& change = archived->change_set;
  EXPECT_EQ(change.actor, core::ChangeActor::Human);
  EXPECT_EQ(change.device_id, device());
  EXPECT_EQ(change.workspace_id, document.workspace_id);
  // The change is based on the revision before the archive, which is still held in the local copy.
  EXPECT_EQ(change.base_revision, document.revision);
  // Exact equality works because the test clock does not move by itself.
  EXPECT_EQ(change.created_at, clock_.now());
  EXPECT_FALSE(change.task_id || change.undoes_change_id);
  EXPECT_EQ(change.operations,
            (std::vector<core::PatchOperation>{
                core::SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Archived}}));

  // Restoring works from archived here and from deleted further down. Both lead to active.
  ASSERT_TRUE(restore_document_by_id(repo(), document.id));
  ASSERT_TRUE(delete_document_by_id(repo(), document.id));
  EXPECT_EQ(status_of(document.id), DocumentStatus::Deleted);
  auto favourite = set_document_favorite_by_id(repo(), document.id, true);
  ASSERT_FALSE(favourite);  // a deleted document only changes its status
  ASSERT_TRUE(restore_document_by_id(repo(), document.id));
  // The same call that was refused a moment ago passes now that the document is active again.
  ASSERT_TRUE(set_document_favorite_by_id(repo(), document.id, true));
  EXPECT_TRUE(load(document.id).is_favorite);

  // Loads the document again because the commits above raised its revision, and the copy from the
  // start of the test would be out of date. The new title is trimmed, so "  New name " is stored
  // as "New name".
  auto renamed = commit_single_operation(repo(), load(document.id),
                                         core::RenameDocument{"Doc", "  New name "});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(load(document.id).title, "New name");
}

TEST_F(LifecycleTest, ChangesToTheCurrentValueAreRefusedByThePatchEngine) {
  const core::Document deleted = document_in(DocumentStatus::Deleted);
  const core::Document active = document_in(DocumentStatus::Active);
  // Holds the call as a function, so that it runs inside the loop under its own trace and the
  // table can mix calls with different arguments.
  struct Case {
    const char* name;
    std::function<StorageResult<CommittedChange>()> run;
    core::DomainError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"delete a deleted document", [&] { return delete_document_by_id(repo(), deleted.id); },
       core::DomainError::Kind::NoOpDocumentStatus},
      {"restore an active document",
       [&] { return restore_document_by_id(repo(), active.id); },
       core::DomainError::Kind::NoOpDocumentStatus},
      {"favourite flag already off",
       [&] { return set_document_favorite_by_id(repo(), active.id, false); },
       core::DomainError::Kind::NoOpDocumentFavorite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.run();
    ASSERT_FALSE(result);
    // Asserts the outer kind first, because the domain part is meaningful only for a Domain error.
    ASSERT_EQ(result.error().kind, StorageError::Kind::Domain) << result.error().debug_string();
    EXPECT_EQ(result.error().domain.kind, c.kind);
  }
  // An unknown id gives a not-found error from the store and not a domain error, since there is no
  // document to apply a change to.
  auto missing = archive_document_by_id(repo(), "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StorageError::not_found("document", "missing"));
}

// ---------------------------------------------------------------------------------------------
// Batches

TEST_F(LifecycleTest, BatchesAreCheckedIdByIdBeforeAnythingIsWritten) {
  const core::Document a = document_in(DocumentStatus::Active);
  const core::Document b = document_in(DocumentStatus::Active);
  const core::Document archived = document_in(DocumentStatus::Archived);
  // Taken as a baseline and not assumed to be zero, because making the archived document has
  // already logged a change.
  const std::int64_t changes_before = count("SELECT COUNT(*) FROM changesets");

  struct Case {
    const char* name;
    std::vector<std::string> ids;
    StorageError error;
  };
  // The ids are checked in list order and the first problem wins. With "missing", a, a the unknown
  // id is reported before the repeat is reached. With a, archived, b the first id is fine and the
  // second stops the batch, so a must still be active afterwards.
  const std::vector<Case> cases = {
      {"empty", {}, StorageError::invalid_data("document lifecycle batch must not be empty")},
      {"an id twice", {a.id, b.id, a.id},
       StorageError::invalid_data("document lifecycle batch contains duplicate id " + a.id)},
      {"missing before the repeat", {"missing", a.id, a.id},
       StorageError::not_found("document", "missing")},
      {"one already archived", {a.id, archived.id, b.id},
       StorageError::invalid_data("document " + archived.id +
                                  " has an invalid lifecycle state for this batch")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = archive_documents_by_ids(repo(), c.ids);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // Neither a log row nor a status may come from a refused batch, not even for the valid ids that
  // stood before the bad one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM changesets"), changes_before);
  EXPECT_EQ(status_of(a.id), DocumentStatus::Active);
  EXPECT_EQ(status_of(b.id), DocumentStatus::Active);
}

TEST_F(LifecycleTest, ABatchCommitsOneChangePerDocumentInOrder) {
  const core::Document archived = document_in(DocumentStatus::Archived);
  const core::Document deleted = document_in(DocumentStatus::Deleted);
  // Listed in the opposite order to their creation, so results sorted by age would not match the
  // ids below.
  const std::vector<std::string> ids = {deleted.id, archived.id};
  auto restored = restore_documents_by_ids(repo(), ids);
  ASSERT_TRUE(restored) << restored.error().debug_string();
  ASSERT_EQ(restored->size(), 2u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Results line up with the input by index, so a caller can pair each id with its change.
    EXPECT_EQ((*restored)[i].change_set.document_id, ids[i]);
    EXPECT_EQ((*restored)[i].document.status, DocumentStatus::Active);
    EXPECT_EQ(status_of(ids[i]), DocumentStatus::Active);
  }
  // The expected old status is taken from each document by itself. This one records Deleted to
  // Active, although the other document in the batch comes from Archived.
  EXPECT_EQ((*restored)[0].change_set.operations,
            (std::vector<core::PatchOperation>{
                core::SetDocumentStatus{DocumentStatus::Deleted, DocumentStatus::Active}}));

  // The same ids can go into a new batch at once, because the restore left both documents active.
  auto gone = delete_documents_by_ids(repo(), ids);
  ASSERT_TRUE(gone) << gone.error().debug_string();
  EXPECT_EQ(status_of(archived.id), DocumentStatus::Deleted);
}

TEST_F(LifecycleTest, AStoreFailureInsideABatchChangesNoDocumentOfIt) {
  const core::Document first = document_in(DocumentStatus::Active);
  const core::Document second = document_in(DocumentStatus::Active);
  // A log row that already holds the second document's next revision: its change passes every
  // check and is refused by the database, after the first document's change was stored.
  exec("INSERT INTO changesets (change_id, workspace_id, document_id, device_id, base_revision, "
       "applied_revision, actor, operations_json, inverse_operations_json, payload_json, "
       "created_at, applied_at) VALUES ('squatter', ?1, ?2, ?3, 0, 1, '\"human\"', '[]', '[]', "
       "'{}', '2025-01-01T00:00:00.000000000Z', '2025-01-01T00:00:00.000000000Z')",
       {workspace(), second.id, device()});
  const std::vector<std::string> ids = {first.id, second.id};
  auto result = delete_documents_by_ids(repo(), ids);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, StorageError::Kind::Sqlite);
  // Compares whole documents, including the revision, so a first change that was stored and only
  // partly taken back would be noticed.
  EXPECT_EQ(load(first.id), first);
  EXPECT_EQ(load(second.id), second);
  // The first document was stored without a log row, so zero means that its change was rolled back
  // together with the second.
  EXPECT_EQ(count("SELECT COUNT(*) FROM changesets WHERE document_id = ?1", {first.id}), 0);
}

// ---------------------------------------------------------------------------------------------
// The document change rules

class DocumentRulesTest : public LifecycleTest {
 protected:
  // A document under `parent` (none: top level), written straight to its row.
  core::Document child_of(const std::optional<std::string>& parent,
                          DocumentStatus status = DocumentStatus::Active) {
    // The parent is set by SQL and not by a move, so no rule is applied. That allows a parent that
    // is archived, does not exist or belongs to another workspace. No parent is stored as NULL.
    core::Document document = document_in(status);
    exec("UPDATE documents SET parent_document_id = ?1 WHERE id = ?2", {parent, document.id});
    // Loads the row again so that the returned copy carries the new parent, which move_under later
    // uses as the expected old parent.
    return load(document.id);
  }

  // Runs the rules on their own, without the patch engine or a write. The stored documents stay as
  // they were, so the cases of one table can reuse them in any order.
  StorageStatus check(const core::Document& document, std::vector<core::PatchOperation> ops,
                      core::ChangeActor actor = core::ChangeActor::Human) {
    core::ChangeSet change = change_of(document, std::move(ops));
    change.actor = actor;
    return validate_document_change(conn(), document, change);
  }

  static core::PatchOperation status(DocumentStatus from, DocumentStatus to) {
    return core::SetDocumentStatus{from, to};
  }
  // Takes the old parent from the document itself, so the expectation is never stale and a refusal
  // must come from the new parent or from the document.
  static core::PatchOperation move_under(const core::Document& d,
                                         std::optional<std::string> parent) {
    return core::MoveDocument{d.parent_document_id, std::move(parent)};
  }
};

TEST_F(DocumentRulesTest, StatusesAndInactiveDocuments) {
  const core::Document archived = document_in(DocumentStatus::Archived);
  const core::Document deleted = document_in(DocumentStatus::Deleted);
  const core::Document active = document_in(DocumentStatus::Active);
  const auto A = DocumentStatus::Active;
  const auto R = DocumentStatus::Archived;
  const auto D = DocumentStatus::Deleted;
  const core::PatchOperation rename = core::RenameDocument{"Doc", "Other"};

  struct Case {
    const char* name;
    const core::Document* document;
    std::vector<core::PatchOperation> ops;
    core::ChangeActor actor;
    std::string error;  // "" passes
  };
  const std::string inactive_archived =
      "inactive document " + archived.id + " can only change lifecycle status";
  // The rules follow a working status through the operations in order. Restore, then rename passes
  // because the rename meets an active document, while archive, then rename fails although the
  // document was active at the start. Going from deleted to archived is allowed for an undo but
  // not for a person. A status change whose old status does not match is passed over and leaves
  // the working status alone: for the archived document, Active to Deleted is skipped, so the
  // rename still meets Archived and is refused.
  const std::vector<Case> cases = {
      {"rename an archived document", &archived, {rename}, core::ChangeActor::Human,
       inactive_archived},
      {"restore, then rename", &archived, {status(R, A), rename}, core::ChangeActor::Human, ""},
      {"archive, then rename", &active, {status(A, R), rename}, core::ChangeActor::Human,
       "inactive document " + active.id + " can only change lifecycle status"},
      {"deleted to active by a person", &deleted, {status(D, A)}, core::ChangeActor::Human, ""},
      {"deleted to active by an agent", &deleted, {status(D, A)}, core::ChangeActor::Agent, ""},
      {"deleted to archived by a person", &deleted, {status(D, R)}, core::ChangeActor::Human,
       "document " + deleted.id + " cannot transition from Deleted to Archived"},
      {"deleted to archived by an undo", &deleted, {status(D, R)}, core::ChangeActor::Undo, ""},
      {"archived to deleted", &archived, {status(R, D)}, core::ChangeActor::Human, ""},
      {"a stale expectation is the engine's", &active, {status(R, D)}, core::ChangeActor::Human,
       ""},
      {"a stale expectation keeps the working status", &archived, {status(A, D), rename},
       core::ChangeActor::Human, inactive_archived},
      {"a block edit of a deleted document", &deleted,
       {DocumentStoreTest::replace(deleted.blocks[0], "x")}, core::ChangeActor::Human,
       "inactive document " + deleted.id + " can only change lifecycle status"},
  };
  // An empty expected error means that the rules let the change through. It does not mean that the
  // patch engine would accept it, as the stale expectation on the active document shows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check(*c.document, c.ops, c.actor);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().debug_string();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), StorageError::invalid_data(c.error));
    }
  }
}

TEST_F(DocumentRulesTest, MovesStayInsideTheWorkspaceTreeUnderActiveParents) {
  exec("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('far', 'Far', "
       "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
  // Three levels, root over mid over leaf. Moving root under leaf would close the ring, since the
  // chain upwards from leaf passes mid and reaches root.
  const core::Document root = child_of(std::nullopt);
  const core::Document mid = child_of(root.id);
  const core::Document leaf = child_of(mid.id);
  const core::Document archived_parent = child_of(std::nullopt, DocumentStatus::Archived);
  const core::Document under_archived = child_of(archived_parent.id);
  // Names a parent id that has no row. The walk up the chain ends there without an error, so this
  // document can still serve as a parent itself.
  const core::Document orphan_parent = child_of("vanished");
  const core::Document loose = child_of(std::nullopt);
  // A document of another workspace, and one whose own parent lives there.
  core::Document foreign = document_in(DocumentStatus::Active);
  // Moves the row to the other workspace by SQL. The local copy still shows the old workspace, but
  // the test uses just its id from here on.
  exec("UPDATE documents SET workspace_id = 'far' WHERE id = ?1", {foreign.id});
  const core::Document under_foreign = child_of(foreign.id);
  // Two documents whose stored parents point at each other.
  const core::Document loop_a = child_of(std::nullopt);
  const core::Document loop_b = child_of(loop_a.id);
  // Closes the ring: loop_a points to loop_b and loop_b back to loop_a. A walk upwards would not
  // end by itself, so the rule has to notice an id that it has already seen.
  exec("UPDATE documents SET parent_document_id = ?1 WHERE id = ?2", {loop_b.id, loop_a.id});
  const core::Document inbox = load(repo().inbox_document_id());

  struct Case {
    const char* name;
    const core::Document* document;
    // Without a value the move goes to the top level.
    std::optional<std::string> parent;
    std::optional<StorageError> error;
  };
  // The status is checked on the direct parent alone: an archived parent is refused, but an active
  // child of an archived document is accepted. The workspace is checked along the whole chain, so
  // the error for under_foreign names its parent, foreign. A ring that the move would create and
  // one that is already stored give different errors: loose is not part of the ring between loop_a
  // and loop_b, so the second message applies.
  const std::vector<Case> cases = {
      {"under an active parent", &loose, leaf.id, std::nullopt},
      {"to the top level", &leaf, std::nullopt, std::nullopt},
      {"the Inbox to the top level", &inbox, std::nullopt,
       StorageError::invalid_data("the bootstrap Inbox cannot be moved")},
      {"the Inbox under a document", &inbox, root.id,
       StorageError::invalid_data("the bootstrap Inbox cannot be moved")},
      {"under its own grandchild", &root, leaf.id,
       StorageError::invalid_data("moving document " + root.id +
                                  " would create a hierarchy cycle")},
      {"under itself", &loose, loose.id,
       StorageError::invalid_data("moving document " + loose.id +
                                  " would create a hierarchy cycle")},
      {"under an archived parent", &loose, archived_parent.id,
       StorageError::invalid_data("parent document " + archived_parent.id + " is not active")},
      {"under an active child of an archived parent", &loose, under_archived.id, std::nullopt},
      {"under a parent whose parent is gone", &loose, orphan_parent.id, std::nullopt},
      {"under a missing parent", &loose, "nowhere",
       StorageError::not_found("parent document", "nowhere")},
      {"under a blank parent", &loose, " \u3000", StorageError::empty_id("parent document")},
      {"under a parent of another workspace", &loose, foreign.id,
       StorageError::invalid_data("parent document " + foreign.id +
                                  " does not belong to workspace " + workspace())},
      {"under a parent with an ancestor elsewhere", &loose, under_foreign.id,
       StorageError::invalid_data("parent document " + foreign.id +
                                  " does not belong to workspace " + workspace())},
      {"into a stored cycle", &loose, loop_a.id,
       StorageError::invalid_data("parent chain for document " + loose.id +
                                  " already contains a cycle")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check(*c.document, {move_under(*c.document, c.parent)});
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().debug_string();
    } else {
      ASSERT_FALSE(checked);
      // Compares the whole error and not just its kind, because several cases share the kind and
      // differ in the id they name.
      EXPECT_EQ(checked.error(), *c.error);
    }
  }
}

TEST_F(DocumentRulesTest, TheStoreAppliesTheRules) {
  const core::Document archived = document_in(DocumentStatus::Archived);
  // Goes through the normal commit path, where the rules must be applied before the rename is
  // stored.
  auto renamed = commit_change_set(
      repo(), change_of(archived, {core::RenameDocument{"Doc", "New"}}));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error(), StorageError::invalid_data("inactive document " + archived.id +
                                                        " can only change lifecycle status"));
  const core::Document inbox = load(repo().inbox_document_id());
  const core::Document other = document_in(DocumentStatus::Active);
  auto moved = commit_change_set(
      repo(), change_of(inbox, {core::MoveDocument{std::nullopt, other.id}}));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), StorageError::invalid_data("the bootstrap Inbox cannot be moved"));
  // The Inbox cannot be moved itself, but it may be the parent of other documents.
  auto under = commit_change_set(
      repo(), change_of(other, {core::MoveDocument{std::nullopt, inbox.id}}));
  ASSERT_TRUE(under) << under.error().debug_string();
  // Read back from the store to show that the accepted move was written.
  EXPECT_EQ(load(other.id).parent_document_id, inbox.id);
}

}  // namespace
}  // namespace orbel::storage
