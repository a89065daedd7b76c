/*
 * Pins down how commit_change_set and undo_latest_change alter a document, its blocks, the
 * changesets log and the workspace_search index as one unit. A test stores a document, builds a
 * change set against it with change_of and commits it; the document in the returned
 * CommittedChange is the base for the next change, since a base revision that does not fit is
 * refused. The log is then what replays, id collisions, undo and history checks are answered from.
 * Time moves only when a test advances clock_, which is why exact nanosecond timestamps can be
 * expected.
 */
#include "orbel/storage/documents/change_sets.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "document_store_fixture.hpp"
#include "orbel/core/document/stored_encoding.hpp"

namespace orbel::storage {
namespace {

using testing::at;
using testing::block_with_id;
using testing::DocumentStoreTest;
using testing::paragraph;
using testing::paragraph_content;

// Looks at the log and the index through plain SQL, so the expected index comes from the stored
// rows and not from the code that maintains it.
class ChangeSetTest : public DocumentStoreTest {
 protected:
  std::int64_t change_rows() { return count("SELECT COUNT(*) FROM changesets"); }
  // SQLite counts every row inserted, updated or deleted on this connection since it was opened,
  // those touched by triggers included. Two equal readings therefore mean that nothing was written
  // in between.
  int total_changes() { return sqlite3_total_changes(conn().raw()); }

  // The document's index entries, and the ones its rows call for.
  std::vector<std::string> index_entries(const std::string& id) {
    // Each entry becomes one line joined with bars, so lists can be compared directly. A document
    // entry has an empty body, which shows as two bars in a row between its title and its time.
    return lines(
        "SELECT result_kind || '|' || entity_id || '|' || title || '|' || body || '|' || "
        "updated_at FROM workspace_search WHERE container_id = ?1 ORDER BY 1",
        id);
  }
  // Calls for one entry for the document and one per block, the block entries carrying the
  // document's title and updated_at. A document that is not active gets an empty list. The status
  // column holds JSON, so the quotes are part of the value compared. Both queries sort by the
  // joined line, which makes the orders match.
  std::vector<std::string> expected_index_entries(const std::string& id) {
    return lines(
        "SELECT 'document|' || d.id || '|' || d.title || '||' || d.updated_at FROM documents d "
        "WHERE d.id = ?1 AND d.status_json = '\"active\"' UNION ALL "
        "SELECT 'document_block|' || b.id || '|' || d.title || '|' || b.content || '|' || "
        "d.updated_at FROM blocks b JOIN documents d ON d.id = b.document_id "
        "WHERE d.id = ?1 AND d.status_json = '\"active\"' ORDER BY 1",
        id);
  }

 private:
  // Throws on a failed query because ASSERT cannot be used in a function returning a value;
  // googletest reports the exception as a failure of the running test.
  std::vector<std::string> lines(std::string_view sql, const std::string& id) {
    auto rows = conn().query_all(sql, {id}, [](const Row& row) { return row.column_text(0); });
    if (!rows) throw std::runtime_error(rows.error().to_string());
    return *rows;
  }
};

TEST_F(ChangeSetTest, StoresTheDocumentItsBlocksAndTheChangeRow) {
  const core::Document document =
      store_document({block_with_id("a", "first"), block_with_id("b", "second")});
  // Two separate moves tell the times apart: 1'000'000 ns before the change set is built gives
  // created_at .001000000, and 500 ns more before the commit gives applied_at .001000500.
  clock_.advance(1'000'000);
  const core::ChangeSet change = change_of(document, {replace(document.blocks[0], "first, edited")});
  clock_.advance(500);
  const CommittedChange committed = commit(change);

  EXPECT_FALSE(committed.replayed);
  EXPECT_EQ(committed.change_set, change);
  EXPECT_EQ(committed.document.revision, 1);
  // The document takes the time the change was created, not the time it was applied.
  EXPECT_EQ(committed.document.updated_at, change.created_at);
  EXPECT_EQ(committed.document.blocks[0].content, "first, edited");
  EXPECT_EQ(committed.document.blocks[0].version, 2);
  // The whole block is compared, so an edit to one block must leave its neighbour's version and
  // hash alone.
  EXPECT_EQ(committed.document.blocks[1], document.blocks[1]);
  ASSERT_EQ(committed.inverse_operations.size(), 1u);
  // The inverse pairs the hash from after the change with the content from before it: when the
  // undo runs, the edited block is the one it will find.
  EXPECT_EQ(committed.inverse_operations[0],
            core::PatchOperation(core::ReplaceBlock{
                "a", committed.document.blocks[0].content_hash,
                core::block_content_of(document.blocks[0])}));
  EXPECT_EQ(load(document.id), committed.document);

  std::string payload;
  core::serialize_change_set(payload, change);
  std::string inverse;
  core::serialize_patch_operations(inverse, committed.inverse_operations);
  std::string operations;
  core::serialize_patch_operations(operations, change.operations);
  // The first member is an SQL expression, not just a column name, so one entry can cover several
  // columns: "0>1" is base revision 0 and applied revision 1, and "none" requires that the undo
  // time is null and that neither link holds any text.
  const std::vector<std::pair<const char*, std::string>> columns = {
      {"actor", "\"human\""},
      {"payload_json", payload},
      {"operations_json", operations},
      {"inverse_operations_json", inverse},
      {"CAST(base_revision AS TEXT) || '>' || applied_revision", "0>1"},
      {"created_at", "2025-03-01T08:30:00.001000000Z"},
      {"applied_at", "2025-03-01T08:30:00.001000500Z"},
      {"sync_status", "local"},
      {"COALESCE(undone_at, 'none') || COALESCE(undoes_change_id, '') || "
       "COALESCE(task_id, '')",
       "none"},
  };
  // The expression is pasted into the statement while the change id is bound; the expressions are
  // constants of this test.
  for (const auto& [column, expected] : columns) {
    EXPECT_EQ(text(std::string("SELECT ") + column + " FROM changesets WHERE change_id = ?1",
                   {change.id}),
              expected)
        << column;
  }
  EXPECT_EQ(text("SELECT updated_at FROM documents WHERE id = ?1", {document.id}),
            "2025-03-01T08:30:00.001000000Z");
  EXPECT_EQ(index_entries(document.id), expected_index_entries(document.id));
}

TEST_F(ChangeSetTest, TheIndexFollowsEveryKindOfEdit) {
  core::Document document = store_document(
      {block_with_id("a", "alpha"), block_with_id("b", "beta"), block_with_id("c", "gamma")});
  core::Block inserted = paragraph("delta");
  // Functions rather than finished operations, because each edit needs the hashes and block order
  // left by the one before it.
  const std::vector<std::function<core::PatchOperation(const core::Document&)>> edits = {
      [](const core::Document& d) { return replace(d.blocks[1], "beta two"); },
      [&](const core::Document& d) {
        // Goes in after alpha, which makes the order alpha, delta, beta two, gamma.
        return core::InsertBlock{d.blocks[0].id, d.blocks[0].content_hash, inserted};
      },
      [](const core::Document& d) {
        // After the insertion above, index 2 is "beta two" and no longer gamma, so alpha, delta
        // and gamma remain.
        return core::DeleteBlock{d.blocks[2].id, d.blocks[2].content_hash};
      },
      [](const core::Document& d) {
        // Moves alpha behind the last block, leaving delta, gamma, alpha.
        return core::MoveBlock{d.blocks[0].id, d.blocks[0].content_hash, d.blocks.back().id,
                               d.blocks.back().content_hash};
      },
      [](const core::Document& d) { return core::RenameDocument{d.title, "Renamed"}; },
      [](const core::Document&) {
        // Names the old status as well as the new one. Archiving has to empty the document's index
        // entries.
        return core::SetDocumentStatus{core::DocumentStatus::Active,
                                       core::DocumentStatus::Archived};
      },
      [](const core::Document&) {
        // Going back to active has to bring all entries back, with the new title and the blocks as
        // they stand after the earlier edits.
        return core::SetDocumentStatus{core::DocumentStatus::Archived,
                                       core::DocumentStatus::Active};
      },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE("edit " + std::to_string(i));
    clock_.advance(1'000);
    // The returned document replaces the old one, so the next edit is built on the current
    // revision.
    document = commit(change_of(document, {edits[i](document)})).document;
    EXPECT_EQ(load(document.id), document);
    EXPECT_EQ(index_entries(document.id), expected_index_entries(document.id));
  }
}

// The first change set has base revision 0 while the document stands at 2. It is still answered
// and not refused as a revision conflict, because its id is already in the log.
TEST_F(ChangeSetTest, ReplayAnswersFromTheLogAndWritesNothing) {
  const core::Document document = store_document({block_with_id("a", "one")});
  const core::ChangeSet first = change_of(document, {replace(document.blocks[0], "two")});
  const CommittedChange stored = commit(first);
  clock_.advance(1'000);
  const CommittedChange later =
      commit(change_of(stored.document, {replace(stored.document.blocks[0], "three")}));

  // Read after both commits, so that only the replay lies between the two readings.
  const int writes_before = total_changes();
  auto replayed = commit_change_set(repo(), first);
  ASSERT_TRUE(replayed) << replayed.error().debug_string();
  EXPECT_TRUE(replayed->replayed);
  EXPECT_EQ(replayed->document, later.document);  // as stored now, at revision 2
  // The inverse is the one recorded with the first change, although the document returned beside
  // it is the latest.
  EXPECT_EQ(replayed->inverse_operations, stored.inverse_operations);
  EXPECT_EQ(replayed->change_set, first);
  EXPECT_EQ(total_changes(), writes_before);
  EXPECT_EQ(change_rows(), 2);
}

// A change id stands for one exact change set. Several alterations would earn another error under
// a new id, such as the undo link on a human change, which is otherwise invalid data; here the
// collision is expected, so the logged change is compared before those checks.
TEST_F(ChangeSetTest, AReusedIdWithAnyOtherFieldCollides) {
  const core::Document document = store_document({block_with_id("a", "one")});
  const core::ChangeSet first = change_of(document, {replace(document.blocks[0], "two")});
  commit(first);

  struct Case {
    const char* name;
    std::function<void(core::ChangeSet&)> change;
  };
  const std::vector<Case> cases = {
      {"created 1 ns later", [](core::ChangeSet& c) { c.created_at = *c.created_at.add_nanos(1); }},
      {"another base revision", [](core::ChangeSet& c) { c.base_revision = 1; }},
      {"another device", [](core::ChangeSet& c) { c.device_id = "elsewhere"; }},
      {"another workspace", [](core::ChangeSet& c) { c.workspace_id += "x"; }},
      {"another document", [](core::ChangeSet& c) { c.document_id += "x"; }},
      {"agent with a task", [](core::ChangeSet& c) {
         c.actor = core::ChangeActor::Agent;
         c.task_id = "t1";
       }},
      {"a task id", [](core::ChangeSet& c) { c.task_id = "t1"; }},
      {"an undo link", [](core::ChangeSet& c) { c.undoes_change_id = "u"; }},
      {"other replacement text",
       [&](core::ChangeSet& c) { c.operations = {replace(document.blocks[0], "TWO")}; }},
      {"one more operation", [](core::ChangeSet& c) {
         c.operations.push_back(core::RenameDocument{"Notes", "N"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that alterations do not add up.
    core::ChangeSet reused = first;
    c.change(reused);
    auto stored = commit_change_set(repo(), reused);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), StorageError::change_id_collision(first.id));
  }
  // Only the first commit is in the log, whatever was sent under its id afterwards.
  EXPECT_EQ(change_rows(), 1);
}

// The link to the undone change is held twice, in the payload and in a column of its own. When the
// payload lacks it, the column still counts in the comparison with a repeated request.
TEST_F(ChangeSetTest, ARowsUndoColumnStandsInForAPayloadWithoutIt) {
  const core::Document document = store_document({block_with_id("a", "one")});
  const CommittedChange first = commit(change_of(document, {replace(document.blocks[0], "two")}));
  auto undo = undo_latest_change(repo(), document.id, first.change_set.id);
  ASSERT_TRUE(undo) << undo.error().debug_string();
  // Same id and same fields but for the link, written into the row as its payload. The undo column
  // is left as it was.
  core::ChangeSet without_link = undo->change_set;
  without_link.undoes_change_id.reset();
  std::string payload;
  core::serialize_change_set(payload, without_link);
  exec("UPDATE changesets SET payload_json = ?1 WHERE change_id = ?2",
       {payload, without_link.id});

  auto replayed = commit_change_set(repo(), undo->change_set);
  ASSERT_TRUE(replayed) << replayed.error().debug_string();
  EXPECT_TRUE(replayed->replayed);
  // This is exactly what the payload now holds, and it still collides, because the column says
  // that the stored change has a link.
  auto collided = commit_change_set(repo(), without_link);
  ASSERT_FALSE(collided);
  EXPECT_EQ(collided.error(), StorageError::change_id_collision(without_link.id));
}

// Some cases break two rules at once, and the error expected shows which check comes first: a
// blank change id before an unknown workspace, a negative base revision before an unknown device,
// an unknown workspace before an unknown device. The other cases break one rule each.
TEST_F(ChangeSetTest, RefusalsComeInTheirOrderAndWriteNothing) {
  const core::Document document = store_document({block_with_id("a", "one")});
  // This workspace really exists, so the case that uses it gets past the lookup and fails on not
  // being the document's own.
  exec("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('other-ws', 'Other', "
       "'2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
  const std::string hash = document.blocks[0].content_hash;

  struct Case {
    const char* name;
    std::function<void(core::ChangeSet&)> change;
    StorageError error;
  };
  // Blank covers more than the empty string: spaces, a tab and the ideographic space U+3000 are
  // refused in the same way. A task id may be absent, but not blank.
  const std::vector<Case> cases = {
      {"blank change id", [](core::ChangeSet& c) {
         c.id = "  ";
         c.workspace_id = "missing";
       },
       StorageError::empty_id("change")},
      {"blank workspace", [](core::ChangeSet& c) { c.workspace_id = "\u3000"; },
       StorageError::empty_id("workspace")},
      {"blank document", [](core::ChangeSet& c) { c.document_id = ""; },
       StorageError::empty_id("document")},
      {"blank device", [](core::ChangeSet& c) { c.device_id = "\t"; },
       StorageError::empty_id("device")},
      {"blank task", [](core::ChangeSet& c) { c.task_id = "   "; }, StorageError::empty_id("task")},
      {"undo without a link", [](core::ChangeSet& c) { c.actor = core::ChangeActor::Undo; },
       StorageError::invalid_data("an Undo ChangeSet must identify the change it undoes")},
      {"undo with a blank link", [](core::ChangeSet& c) {
         // An Undo actor and a link belong together. The neighbouring cases have one without the
         // other; this one has both, but the link is blank.
         c.actor = core::ChangeActor::Undo;
         c.undoes_change_id = " ";
       },
       StorageError::empty_id("undone change")},
      {"a link on a human change", [](core::ChangeSet& c) { c.undoes_change_id = "x"; },
       StorageError::invalid_data("only an Undo ChangeSet may identify an undone change")},
      {"negative base", [](core::ChangeSet& c) {
         c.base_revision = -1;
         c.device_id = "missing";
       },
       StorageError::invalid_data("base revision cannot be negative")},
      {"missing workspace", [](core::ChangeSet& c) {
         c.workspace_id = "missing";
         c.device_id = "missing";
       },
       StorageError::not_found("workspace", "missing")},
      {"missing device", [](core::ChangeSet& c) { c.device_id = "missing"; },
       StorageError::not_found("device", "missing")},
      {"missing document", [](core::ChangeSet& c) { c.document_id = "missing"; },
       StorageError::not_found("document", "missing")},
      {"revision ahead", [](core::ChangeSet& c) { c.base_revision = 5; },
       StorageError::revision_conflict(document.id, 5, 0)},
      {"an existing workspace that is not the document's",
       [](core::ChangeSet& c) { c.workspace_id = "other-ws"; },
       StorageError(core::DomainError::of(core::DomainError::Kind::ChangeSetDocumentMismatch))},
      {"a stale block hash",
       [](core::ChangeSet& c) {
         // As long as a real hash but not the block's current one; the error carries the hash sent
         // and the one stored.
         c.operations = {core::ReplaceBlock{"a", std::string(64, 'f'), paragraph_content("x")}};
       },
       StorageError(core::DomainError::stale_block_hash("a", std::string(64, 'f'), hash))},
      {"no operation", [](core::ChangeSet& c) { c.operations.clear(); },
       StorageError(core::DomainError::of(core::DomainError::Kind::EmptyPatch))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case can start from the same document because none of the refused changes before it has
    // moved the revision.
    core::ChangeSet change = change_of(document, {replace(document.blocks[0], "two")});
    c.change(change);
    auto stored = commit_change_set(repo(), change);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), c.error) << stored.error().debug_string();
  }
  EXPECT_EQ(change_rows(), 0);
  EXPECT_EQ(load(document.id), document);
}

// Block ids are unique across documents, so inserting "taken" here clashes with the block of the
// other document.
TEST_F(ChangeSetTest, AFailureAfterTheFirstWritesRollsTheWholeChangeBack) {
  const core::Document other = store_document({block_with_id("taken", "theirs")});
  const core::Document document = store_document({block_with_id("a", "one")});
  const auto index_before = index_entries(document.id);
  // The patch engine sees only this document, so the id clash surfaces when the block rows
  // are written, after the document row already was.
  const core::Block clash = block_with_id("taken", "mine");
  auto stored = commit_change_set(
      repo(), change_of(document, {core::InsertBlock{std::nullopt, std::nullopt, clash}}));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), StorageError::already_exists("block", "taken"));
  EXPECT_EQ(load(document.id), document);
  // The clash must not have touched the block it ran into either.
  EXPECT_EQ(load(other.id), other);
  EXPECT_EQ(change_rows(), 0);
  EXPECT_EQ(index_entries(document.id), index_before);
}

// An application time is the clock's or the last logged time plus 1 ns, whichever is later, so the
// log keeps its order when the clock stalls or goes back.
TEST_F(ChangeSetTest, ApplicationTimesStrictlyIncrease) {
  core::Document document = store_document({block_with_id("a", "0")});
  int edit = 0;
  // Commits one more edit on top of the last, keeps the new document for the next call and returns
  // the application time as stored.
  auto next = [&] {
    const CommittedChange c =
        commit(change_of(document, {replace(document.blocks[0], std::to_string(++edit))}));
    document = c.document;
    return text("SELECT applied_at FROM changesets WHERE change_id = ?1", {c.change_set.id});
  };
  struct Step {
    const char* name;
    std::int64_t clock_move_nanos;
    const char* applied_at;
  };
  // The moves add up. From 08:30:00 the clock goes back 5 s, where the log's own time wins and
  // grows by 1 ns per change. Then 1'000 ns and 6 s more put it at 08:30:01.000001000, ahead of
  // the log again.
  const Step steps[] = {
      {"empty log: the clock", 0, "2025-03-01T08:30:00.000000000Z"},
      {"clock standing still: +1 ns", 0, "2025-03-01T08:30:00.000000001Z"},
      {"clock behind: +1 ns again", -5'000'000'000, "2025-03-01T08:30:00.000000002Z"},
      {"still behind", 1'000, "2025-03-01T08:30:00.000000003Z"},
      {"clock ahead again: the clock", 6'000'000'000, "2025-03-01T08:30:01.000001000Z"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    clock_.advance(step.clock_move_nanos);
    EXPECT_EQ(next(), step.applied_at);
  }

  // Five steps were committed, so revision 5 is the row whose time the next commit has to exceed.
  // A time that cannot be parsed stops the commit; the clock is not used in its place.
  exec("UPDATE changesets SET applied_at = 'not a time' WHERE applied_revision = 5");
  auto refused = commit_change_set(
      repo(), change_of(document, {replace(document.blocks[0], "x")}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("invalid timestamp: "))
      << refused.error().debug_string();
  EXPECT_EQ(load(document.id), document);
}

// Undo works as a stack kept in the log: the caller names the change it believes to be the latest,
// and the call is refused if another one is. An undo is itself a new change with its own revision.
TEST_F(ChangeSetTest, UndoTakesBackTheLatestChangeOneAtATime) {
  const core::Document original =
      store_document({block_with_id("a", "a0"), block_with_id("b", "b0")});
  // With an empty log there is no latest change to compare with, so the answer is nothing_to_undo
  // whatever id is given.
  auto nothing = undo_latest_change(repo(), original.id, "whatever");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), StorageError::nothing_to_undo(original.id));

  const CommittedChange c1 = commit(change_of(original, {replace(original.blocks[0], "a1")}));
  const CommittedChange c2 =
      commit(change_of(c1.document, {replace(c1.document.blocks[1], "b1")}));

  auto not_latest = undo_latest_change(repo(), original.id, c1.change_set.id);
  ASSERT_FALSE(not_latest);
  // The error carries the id asked for and then the one that could be undone.
  EXPECT_EQ(not_latest.error(), StorageError::not_latest_change(c1.change_set.id, c2.change_set.id));

  clock_.advance(7'000);
  auto undo2 = undo_latest_change(repo(), original.id, c2.change_set.id);
  ASSERT_TRUE(undo2) << undo2.error().debug_string();
  EXPECT_EQ(undo2->change_set.actor, core::ChangeActor::Undo);
  EXPECT_EQ(undo2->change_set.undoes_change_id, c2.change_set.id);
  EXPECT_EQ(undo2->change_set.device_id, c2.change_set.device_id);
  EXPECT_EQ(undo2->change_set.base_revision, 2);
  // The undo carries the stored inverse of c2 as its operations and takes the device from c2 as
  // well.
  EXPECT_EQ(undo2->change_set.operations, c2.inverse_operations);
  EXPECT_EQ(undo2->document.revision, 3);
  EXPECT_EQ(undo2->document.blocks[1].content, "b0");
  // The undone row is marked, not removed: it gets the time of the undo and the revision the undo
  // produced, here 3.
  EXPECT_EQ(text("SELECT undone_at || ' ' || undo_revision FROM changesets WHERE change_id = ?1",
                 {c2.change_set.id}),
            stored_timestamp_text(clock_.now()) + " 3");
  EXPECT_EQ(text("SELECT actor FROM changesets WHERE change_id = ?1", {undo2->change_set.id}),
            "\"undo\"");

  // The undo change itself is never undoable: the latest undoable one is c1 again.
  auto undo_of_undo = undo_latest_change(repo(), original.id, undo2->change_set.id);
  ASSERT_FALSE(undo_of_undo);
  EXPECT_EQ(undo_of_undo.error(),
            StorageError::not_latest_change(undo2->change_set.id, c1.change_set.id));

  auto undo1 = undo_latest_change(repo(), original.id, c1.change_set.id);
  ASSERT_TRUE(undo1) << undo1.error().debug_string();
  EXPECT_EQ(undo1->document.revision, 4);
  // Contents and hashes are compared instead of whole documents, because the revision has risen to
  // 4 and does not go back.
  for (std::size_t i = 0; i < original.blocks.size(); ++i) {
    EXPECT_EQ(undo1->document.blocks[i].content, original.blocks[i].content);
    EXPECT_EQ(undo1->document.blocks[i].content_hash, original.blocks[i].content_hash);
  }
  auto latest = latest_undoable_change_id(conn(), original.id);
  ASSERT_TRUE(latest);
  // The query succeeds with an empty optional: four changes are in the log, but two are undone and
  // two are undos.
  EXPECT_FALSE(latest->has_value());
  auto again = undo_latest_change(repo(), original.id, c1.change_set.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), StorageError::nothing_to_undo(original.id));
}

// The undo is put together by hand and sent through commit_change_set, which has to hold it to the
// same rules as undo_latest_change.
TEST_F(ChangeSetTest, AnUndoMustCarryExactlyTheStoredInverse) {
  const core::Document document = store_document({block_with_id("a", "a0")});
  const CommittedChange c1 = commit(change_of(document, {replace(document.blocks[0], "a1")}));
  // Base revision and block hash are right, so as a human change this would be an ordinary edit;
  // only the comparison with the stored inverse refuses it.
  core::ChangeSet undo = change_of(c1.document, {replace(c1.document.blocks[0], "something else")});
  undo.actor = core::ChangeActor::Undo;
  undo.undoes_change_id = c1.change_set.id;
  auto refused = commit_change_set(repo(), undo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            StorageError::invalid_data("Undo ChangeSet " + undo.id +
                                       " does not match the persisted inverse of " +
                                       c1.change_set.id));
  EXPECT_EQ(change_rows(), 1);
  EXPECT_EQ(load(document.id), c1.document);

  // Now the operations are the right ones and the link is wrong, so the refusal comes from the
  // check for the latest change.
  undo.operations = c1.inverse_operations;
  undo.undoes_change_id = "someone-else";
  auto not_latest = commit_change_set(repo(), undo);
  ASSERT_FALSE(not_latest);
  EXPECT_EQ(not_latest.error(), StorageError::not_latest_change("someone-else", c1.change_set.id));
}

// The answer is true only if the logged changes lead from the first document to the second without
// a missing revision and end in the same state.
TEST_F(ChangeSetTest, HistoryReplaysOnlyAContiguousLog) {
  const core::Document from = store_document({block_with_id("a", "a0"), block_with_id("b", "b0")});
  core::Document current = from;
  std::vector<std::string> ids;
  for (int i = 1; i <= 3; ++i) {
    clock_.advance(1'000);
    // i % 2 picks blocks 1, 0 and 1, so the log holds edits to both blocks.
    const CommittedChange c =
        commit(change_of(current, {replace(current.blocks[i % 2], "v" + std::to_string(i))}));
    current = c.document;
    ids.push_back(c.change_set.id);
  }
  // Adds revision 4, so the replay has to run through an undo as well as ordinary edits.
  auto undo = undo_latest_change(repo(), from.id, ids.back());
  ASSERT_TRUE(undo);
  const core::Document to = load(from.id);

  // Turns a storage error into an exception, so that a failed query is not taken for a plain
  // false.
  auto check = [&](const core::Document& a, const core::Document& b) {
    auto answer = history_replays_to_document(conn(), a, b);
    if (!answer) throw std::runtime_error(answer.error().debug_string());
    return *answer;
  };
  EXPECT_TRUE(check(from, to));
  EXPECT_FALSE(check(to, to));    // not a lower revision
  EXPECT_FALSE(check(to, from));
  // Differs from the real end state in its id alone, as the next copy does in its title alone.
  core::Document elsewhere = to;
  elsewhere.id = "other";
  EXPECT_FALSE(check(from, elsewhere));
  core::Document retitled = to;
  retitled.title = "Not what the log says";
  EXPECT_FALSE(check(from, retitled));

  // ids counts from zero, so ids[1] is the change that led to revision 2. The rows for revisions
  // 1, 3 and 4 stay, and they are not enough.
  exec("DELETE FROM changesets WHERE change_id = ?1", {ids[1]});
  EXPECT_FALSE(check(from, to));  // a gap at revision 2
}

}  // namespace
}  // namespace orbel::storage
