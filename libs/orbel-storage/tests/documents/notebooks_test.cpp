/*
 * Exercises notebook storage from the checks on names and ids, through single rows, up to the
 * transactional create, rename, delete and move. Successful operations are checked through the
 * value returned, the rows reloaded and the mutation logged, which the fixture's mutations()
 * parses back from the table. Refusal cases compare the whole error, which also fixes the order in
 * which the checks run. For the write operations they go on to confirm that stored data was left
 * alone. Times come from the fixture's clock_, which tests set before an operation whose
 * timestamps they compare.
 */
#include "orbel/storage/documents/notebooks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/storage/documents/notebook_mutations.hpp"
#include "../support/workspace_fixture.hpp"

namespace orbel::storage {
namespace {

using testing::at;
using testing::DocumentSpec;
using testing::must;

// Joins n copies of a piece that may be several bytes long, so n counts pieces and not bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Trimming covers Unicode spaces such as U+3000 and U+00A0 as well as ASCII ones, leaves inner
// spaces alone and comes before the length check: 200 letters with two spaces on each side still
// pass.
TEST(NotebookName, TrimsAndLimits) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> stored;  // none: refused with `message`
    const char* message;
  };
  // The limit counts characters, not bytes: 200 of the Chinese character take 600 bytes in UTF-8
  // and are accepted, while 201 are refused. The NUL case passes a length of 3 because building a
  // string from the bare literal would stop at the NUL and leave just "a".
  const Case cases[] = {
      {"surrounding space", " \t Plans\u3000", "Plans", ""},
      {"inner space kept", "  Q1  plans ", "Q1  plans", ""},
      {"blank", " \t\n\u00a0", std::nullopt, "notebook name cannot be empty"},
      {"200 Chinese characters", repeat("记", 200), repeat("记", 200), ""},
      {"201 Chinese characters", repeat("记", 201), std::nullopt,
       "notebook name exceeds the supported limit"},
      {"200 characters after trimming", "  " + repeat("a", 200) + "  ", repeat("a", 200), ""},
      {"NUL", std::string("a\0b", 3), std::nullopt, "notebook name exceeds the supported limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = validate_notebook_name(c.input);
    if (c.stored) {
      ASSERT_TRUE(name) << name.error().debug_string();
      EXPECT_EQ(*name, *c.stored);
    } else {
      // Asserted before error() is called, which is valid only on a failed result.
      ASSERT_FALSE(name);
      EXPECT_EQ(name.error(), StorageError::invalid_data(c.message));
    }
  }
}

// The count is judged before the contents of the list. For {"a", "a", " "} the repeat is what gets
// reported, so a blank check over the whole list ahead of the repeat check would fail that case.
TEST(NotebookMoveIds, CountBlankAndRepeatsInThatOrder) {
  using Ids = std::vector<std::string>;
  Ids thousand;
  // Filled from d999 down to d0, so the input is out of order and the sorting has work to do. As
  // text the result begins d0, d1, d10, d100.
  for (int i = 999; i >= 0; --i) thousand.push_back("d" + std::to_string(i));
  Ids too_many = thousand;
  too_many.push_back(" ");  // the count is tested before the blank id
  struct Case {
    const char* name;
    Ids ids;
    std::optional<StorageError> error;
  };
  const Case cases[] = {
      {"none", {}, StorageError::invalid_data("at least one document is required")},
      {"1000", thousand, std::nullopt},
      {"1001", too_many, StorageError::invalid_data("too many documents in one notebook move")},
      {"blank", {"a", " \t"}, StorageError::empty_id("document")},
      {"repeat before a blank",
       {"a", "a", " "},
       StorageError::invalid_data("document IDs must be unique within a notebook move")},
      {"ids differing by a space are distinct", {"a", "a "}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = validate_notebook_move_document_ids(c.ids);
    if (c.error) {
      ASSERT_FALSE(ids);
      EXPECT_EQ(ids.error(), *c.error);
    } else {
      ASSERT_TRUE(ids) << ids.error().debug_string();
      // The expected value is the input itself, sorted, so an id that came back trimmed would
      // show: "a " must keep its space and stay distinct from "a".
      Ids sorted = c.ids;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(*ids, sorted);
    }
  }
  // Byte order: a byte above 0x7f sorts after ASCII.
  auto ids = validate_notebook_move_document_ids(Ids{"\xc3\xa9", "z", "B"});
  ASSERT_TRUE(ids);
  // std::string compares bytes as unsigned values, which gives 'B' (0x42), 'z' (0x7a) and then
  // 0xc3. A signed comparison would put the last one first.
  EXPECT_EQ(*ids, (Ids{"B", "z", "\xc3\xa9"}));
}

// Adds helpers that write and read rows directly, so a test can set up states such as tombstones
// or notebooks of another workspace without going through the operations under test.
class Notebooks : public testing::WorkspaceFixture {
 protected:
  // Inserts the row without logging a mutation, so the log of a test starts empty however many
  // notebooks it adds. Both times are at(1) even when a deletion time is given, and the workspace
  // defaults to the fixture's own.
  Notebook add_notebook(const std::string& id, const std::string& name,
                              std::optional<core::Timestamp> deleted = std::nullopt,
                              std::optional<std::string> workspace_id = std::nullopt) {
    Notebook notebook{id, workspace_id.value_or(workspace()), name, at(1), at(1), deleted};
    must(insert_notebook_row(conn(), notebook));
    return notebook;
  }

  // Returns the log by creation time, with ties broken by mutation id. The column holds
  // fixed-width text with nine fraction digits, so text order is time order. Payloads go through
  // the real reader, which means that a logged record it cannot parse fails the test.
  std::vector<NotebookMutation> mutations() {
    auto payloads = conn().query_all(
        "SELECT payload_json FROM notebook_mutations ORDER BY created_at, mutation_id", {},
        [](const Row& row) { return row.column_text(0); });
    // Throws because the ASSERT macros work only in functions returning void. GoogleTest reports
    // the exception as a failure of the running test.
    if (!payloads) throw std::runtime_error(payloads.error().to_string());
    std::vector<NotebookMutation> out;
    for (const std::string& payload : *payloads) {
      auto record = deserialize_notebook_mutation(payload);
      if (!record) throw std::runtime_error(record.error().to_string());
      out.push_back(std::move(*record));
    }
    return out;
  }

  // The document must exist, as the loaded optional is dereferenced directly. An empty result
  // therefore means "in no notebook" and never "no such document".
  std::optional<std::string> notebook_of(const std::string& document_id) {
    return must(load_document(conn(), document_id))->notebook_id;
  }
};

// Names are compared without case, so "Alpha", "alpha" and "Alpha" tie and the id decides: n1, n2,
// n4, then n3 for "beta". Plain byte order would put n4 ahead of n2. The tombstone n0, which would
// sort first by name, and n5 of the other workspace must not appear.
TEST_F(Notebooks, ListsLiveNotebooksByCaseFoldedNameThenId) {
  add_notebook("n3", "beta");
  add_notebook("n2", "alpha");
  add_notebook("n1", "Alpha");
  add_notebook("n4", "Alpha");  // names need not be unique
  add_notebook("n0", "aardvark", at(2));
  add_workspace("w2");
  add_notebook("n5", "alpha", std::nullopt, "w2");

  std::vector<std::string> ids;
  for (const Notebook& notebook : must(list_notebooks(repo(), workspace()))) {
    ids.push_back(notebook.id);
    EXPECT_EQ(notebook.workspace_id, workspace());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"n1", "n2", "n4", "n3"}));
}

// Rows are written with raw SQL because insert_notebook_row takes parsed timestamps and could not
// store these spellings. A space in place of the T is accepted, 08:00 at +08:00 reads as at(0),
// and ".5" is 500'000'000 ns.
TEST_F(Notebooks, LoadsTimestampsInAnyOffsetAndRefusesBadOnes) {
  exec(
      "INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at, deleted_at) "
      "SELECT 'n1', id, 'P', '2025-03-01 08:00:00+08:00', '2025-03-01T00:00:01.5Z', NULL "
      "FROM workspaces WHERE is_default = 1");
  auto loaded = must(load_notebook(conn(), "n1"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->created_at, at(0));
  EXPECT_EQ(loaded->updated_at, at(1, 500'000'000));
  EXPECT_FALSE(must(load_notebook(conn(), " n1")).has_value());  // ids are not trimmed

  // Without a Z or an offset the text does not name a point in time, so it is refused and not
  // taken as UTC.
  exec("UPDATE notebooks SET updated_at = '2025-03-01T00:00:00' WHERE id = 'n1'");
  auto bad = load_notebook(conn(), "n1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StorageError::Kind::InvalidData);
  EXPECT_TRUE(bad.error().message.starts_with("invalid timestamp: ")) << bad.error().message;
  // One unreadable row fails the entire list; it is not skipped.
  EXPECT_FALSE(list_notebooks(repo(), workspace()));
}

// Merging into a live row takes the incoming name, update time and deletion time but keeps the
// stored creation time. A tombstone is final: neither a later rename nor a later deletion alters
// any of its fields.
TEST_F(Notebooks, UpsertMergesWithoutRevivingTombstones) {
  struct Case {
    const char* name;
    std::optional<Notebook> stored;
    Notebook incoming;
    Notebook expected;
  };
  const std::string w = workspace();
  const Notebook live{"n", w, "Old", at(1), at(2), std::nullopt};
  const Notebook dead{"n", w, "Old", at(1), at(3), at(3)};
  // The creation time at(9) differs from the stored at(1), so a merge that copied it would be
  // caught by the expected rows.
  const Notebook rename{"n", w, "New", at(9), at(4), std::nullopt};
  const Notebook deletion{"n", w, "New", at(9), at(5), at(5)};
  // An unknown id is stored exactly as it arrives, even when it is already a tombstone.
  const Case cases[] = {
      {"new id", std::nullopt, deletion, deletion},
      {"rename of a live notebook", live, rename, {"n", w, "New", at(1), at(4), std::nullopt}},
      {"deletion of a live notebook", live, deletion, {"n", w, "New", at(1), at(5), at(5)}},
      {"rename of a tombstone", dead, rename, dead},
      {"deletion of a tombstone", dead, deletion, dead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the id "n", so the row left by the previous one has to go first.
    exec("DELETE FROM notebooks");
    if (c.stored) must(insert_notebook_row(conn(), *c.stored));
    must(upsert_notebook(conn(), c.incoming));
    EXPECT_EQ(must(load_notebook(conn(), "n")), c.expected);
  }
}

// Follows one notebook through both operations and checks that each logs the notebook as it stood
// after that step, with the mutation's time equal to the notebook's update time.
TEST_F(Notebooks, CreateAndRenameLogTheirMutations) {
  clock_.set(at(10, 1'000));
  auto created = must(create_notebook_tx(repo(), "  Plans  "));
  EXPECT_EQ(created.name, "Plans");
  EXPECT_EQ(created.workspace_id, workspace());
  EXPECT_EQ(created.created_at, at(10, 1'000));
  EXPECT_EQ(created.updated_at, created.created_at);
  EXPECT_EQ(created.id.size(), 36u);
  // The extra 1'000 ns in the clock must survive storage for the reloaded row to equal the
  // returned value.
  EXPECT_EQ(must(load_notebook(conn(), created.id)), created);

  // Moving the clock on separates the two update times and also puts the log entries in a definite
  // order.
  clock_.set(at(20));
  // Renaming to the current name is not skipped: it still advances updated_at and adds a log
  // entry.
  auto renamed = must(rename_notebook_tx(repo(), created.id, "Plans"));  // same name
  EXPECT_EQ(renamed.updated_at, at(20));
  EXPECT_EQ(renamed.created_at, created.created_at);
  EXPECT_EQ(must(load_notebook(conn(), created.id)), renamed);

  auto log = mutations();
  ASSERT_EQ(log.size(), 2u);
  // Wrapping the expected value in the variant compares the kind of operation along with its
  // notebook.
  EXPECT_EQ(log[0].operation, NotebookMutationOperation(CreateNotebook{created}));
  EXPECT_EQ(log[0].created_at, created.created_at);
  EXPECT_EQ(log[0].device_id, repo().default_device_id());
  EXPECT_EQ(log[1].operation, NotebookMutationOperation(RenameNotebook{renamed}));
  EXPECT_EQ(log[1].created_at, at(20));
}

// The id and the name are checked for blanks before any lookup, so a blank name wins over a
// missing notebook. Trimming serves only to detect a blank id: " live" is looked up with its space
// and is not found.
TEST_F(Notebooks, RenameRefusals) {
  add_notebook("dead", "D", at(2));
  add_workspace("w2");
  add_notebook("other", "O", std::nullopt, "w2");
  add_notebook("live", "L");
  struct Case {
    const char* name;
    std::string id;
    std::string new_name;
    StorageError error;
  };
  const Case cases[] = {
      {"blank id", "  ", "X", StorageError::empty_id("notebook")},
      {"blank name before the lookup", "missing", " ",
       StorageError::invalid_data("notebook name cannot be empty")},
      {"missing", "missing", "X", StorageError::not_found("notebook", "missing")},
      {"untrimmed id", " live", "X", StorageError::not_found("notebook", " live")},
      {"deleted", "dead", "X", StorageError::invalid_data("deleted notebook cannot be renamed")},
      {"other workspace", "other", "X",
       StorageError::invalid_data("notebook belongs to another workspace")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto renamed = rename_notebook_tx(repo(), c.id, c.new_name);
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), c.error);
  }
  EXPECT_TRUE(mutations().empty());
  // A refusal must also end the transaction, or the connection would stay inside it for whatever
  // runs next.
  EXPECT_FALSE(conn().in_transaction());
}

// Deletion detaches documents whatever their status, so active, archived and deleted ones all
// count towards the three. The one outside the notebook does not.
TEST_F(Notebooks, DeleteDetachesEveryDocumentAndLeavesATombstone) {
  add_notebook("n", "N");
  const core::Document active = add_document({.id = "a", .notebook_id = "n", .updated_at = at(3)});
  const core::Document archived =
      add_document({.id = "b", .status = core::DocumentStatus::Archived, .notebook_id = "n"});
  const core::Document deleted =
      add_document({.id = "c", .status = core::DocumentStatus::Deleted, .notebook_id = "n"});
  add_document({.id = "elsewhere"});

  // Later than the times set above, so a document whose updated_at was touched by the deletion
  // would differ from its snapshot.
  clock_.set(at(30, 7));
  auto deletion = must(delete_notebook_tx(repo(), workspace(), "n"));
  EXPECT_EQ(deletion.affected_document_count, 3u);
  EXPECT_EQ(deletion.notebook.deleted_at, at(30, 7));
  EXPECT_EQ(deletion.notebook.updated_at, at(30, 7));
  EXPECT_EQ(must(load_notebook(conn(), "n")), deletion.notebook);

  for (const core::Document& before : {active, archived, deleted}) {
    core::Document after = *must(load_document(conn(), before.id));
    EXPECT_EQ(after.notebook_id, std::nullopt) << before.id;
    // Puts the old notebook id back into the reloaded copy, so that a single comparison covers all
    // the other fields.
    after.notebook_id = before.notebook_id;
    EXPECT_EQ(after, before) << before.id;  // status, revision and updated_at unchanged
  }

  auto log = mutations();
  ASSERT_EQ(log.size(), 1u);
  // The logged notebook is the tombstone, with its deletion time set, and not the row as it was
  // before.
  EXPECT_EQ(log[0].operation, NotebookMutationOperation(DeleteNotebook{deletion.notebook}));
  EXPECT_EQ(log[0].created_at, at(30, 7));
  EXPECT_TRUE(must(list_notebooks(repo(), workspace())).empty());

  // The second deletion changes nothing.
  auto again = delete_notebook_tx(repo(), workspace(), "n");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), StorageError::invalid_data("notebook is already deleted"));
  EXPECT_EQ(mutations().size(), 1u);
}

// The mutation records the deletion of the notebook itself, so it is due even when no document had
// to be detached.
TEST_F(Notebooks, DeleteOfAnEmptyNotebookStillLogs) {
  add_notebook("n", "N");
  EXPECT_EQ(must(delete_notebook_tx(repo(), workspace(), "n")).affected_document_count, 0u);
  EXPECT_EQ(mutations().size(), 1u);
}

// A notebook that is both deleted and in another workspace is reported as deleted.
// notebook_for_document_check answers the other way round for such a notebook.
TEST_F(Notebooks, DeleteRefusals) {
  add_workspace("w2");
  add_notebook("other", "O", std::nullopt, "w2");
  add_notebook("other-dead", "O", at(2), "w2");
  struct Case {
    const char* name;
    std::string id;
    StorageError error;
  };
  const Case cases[] = {
      {"blank", "\t", StorageError::empty_id("notebook")},
      {"missing", "missing", StorageError::not_found("notebook", "missing")},
      {"other workspace", "other",
       StorageError::invalid_data("notebook belongs to another workspace")},
      {"deleted wins over other workspace", "other-dead",
       StorageError::invalid_data("notebook is already deleted")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto deletion = delete_notebook_tx(repo(), workspace(), c.id);
    ASSERT_FALSE(deletion);
    EXPECT_EQ(deletion.error(), c.error);
  }
  // The refused deletion must not have marked the other workspace's live notebook.
  EXPECT_FALSE(must(load_notebook(conn(), "other"))->deleted_at);
}

// The ids go in as b, a but are returned and logged as a, b. A move changes only where the
// documents belong: their revision and updated_at stay, although the clock has gone on to at(40).
TEST_F(Notebooks, MoveSortsChecksAllThenWrites) {
  add_notebook("n", "N");
  add_document({.id = "b", .updated_at = at(4)});
  const core::Document a = add_document({.id = "a", .notebook_id = "n", .updated_at = at(5)});

  clock_.set(at(40));
  const std::vector<std::string> ids{"b", "a"};
  auto moved = must(move_documents_to_notebook_tx(repo(), workspace(), ids, "n"));
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].id, "a");  // already there: written and logged again
  EXPECT_EQ(moved[1].id, "b");
  EXPECT_EQ(moved[1].notebook_id, "n");
  EXPECT_EQ(moved[0].updated_at, at(5));
  EXPECT_EQ(notebook_of("b"), "n");
  EXPECT_EQ(must(load_document(conn(), "a"))->revision, a.revision);
  EXPECT_EQ(must(load_notebook(conn(), "n"))->updated_at, at(1));  // the notebook is unchanged

  // No target means "out of any notebook"; it takes the same path and is logged like a move into
  // one.
  auto out = must(move_documents_to_notebook_tx(repo(), workspace(), ids, std::nullopt));
  EXPECT_EQ(out[0].notebook_id, std::nullopt);
  EXPECT_EQ(notebook_of("a"), std::nullopt);

  auto log = mutations();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].operation,
            NotebookMutationOperation(MoveNotebookDocuments{{"a", "b"}, "n", at(40)}));
  EXPECT_EQ(log[1].operation,
            NotebookMutationOperation(MoveNotebookDocuments{{"a", "b"}, std::nullopt, at(40)}));
  // Comparing parsed operations cannot tell a null from a left-out key, as the reader accepts
  // both. The text can.
  EXPECT_NE(serialize_notebook_mutation(log[1]).find(R"("notebookId":null)"), std::string::npos);
}

// Notebooks are flat and hold any active document: no parent-chain or Inbox rule applies to a
// move, and the document tree is left as it was.
TEST_F(Notebooks, MoveKeepsTheTreeAndTakesTheInbox) {
  add_notebook("n", "N");
  add_document({.id = "parent"});
  // Nests the Inbox under "parent", so that moving both shows that the notebook changes while the
  // parent link stays.
  exec("UPDATE documents SET parent_document_id = 'parent' WHERE is_inbox = 1");
  const std::vector<std::string> ids{repo().inbox_document_id(), "parent"};
  must(move_documents_to_notebook_tx(repo(), workspace(), ids, "n"));
  const core::Document inbox = *must(load_document(conn(), repo().inbox_document_id()));
  EXPECT_EQ(inbox.notebook_id, "n");
  EXPECT_EQ(inbox.parent_document_id, "parent");
  EXPECT_EQ(notebook_of("parent"), "n");
}

// This is the longest list the id check lets through, so the write path has to cope with it whole.
// The table is counted as well, since the size of the returned list alone would not prove that the
// rows were written.
TEST_F(Notebooks, MoveOfAThousandDocuments) {
  add_notebook("n", "N");
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    ids.push_back("d" + std::to_string(i));
    add_document({.id = ids.back()});
  }
  EXPECT_EQ(must(move_documents_to_notebook_tx(repo(), workspace(), ids, "n")).size(),
            1000u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE notebook_id = 'n'"), 1000);
}

// Every document is checked before the first is written, so one bad id keeps the good ones in the
// same request from moving.
TEST_F(Notebooks, MoveRefusalsLeaveEveryDocumentWhereItWas) {
  add_workspace("w2");
  add_notebook("n", "N");
  add_notebook("dead", "D", at(2));
  add_notebook("other", "O", std::nullopt, "w2");
  add_document({.id = "a"});
  add_document({.id = "b"});
  // The "z-" prefix makes the bad documents sort after "a" and "b". Ids are handled in sorted
  // order, so code that wrote each document as soon as it was checked would already have moved the
  // good ones.
  add_document({.id = "z-archived", .status = core::DocumentStatus::Archived});
  add_document({.id = "z-deleted", .status = core::DocumentStatus::Deleted});
  add_document({.id = "z-foreign", .workspace_id = "w2"});
  add_document({.id = "z-murlo"});
  add_document({.id = "z-murlo-version"});
  // These rows, not the ids, are what mark the documents as imported: z-murlo is the document of a
  // source, and z-murlo-version is the target of one of its versions. Both links must block a
  // move.
  exec(
      "INSERT INTO document_sources (source_id, provider, external_subject_id, external_task_id, "
      "document_id, created_at, updated_at) VALUES ('s1', 'murlo', 'sub', 'task', 'z-murlo', "
      "'2025-03-01T00:00:00Z', '2025-03-01T00:00:00Z');"
      "INSERT INTO source_versions (version_id, source_id, cloud_content_hash, "
      "target_document_id, source_updated_at, imported_at) VALUES ('v1', 's1', "
      "'0000000000000000000000000000000000000000000000000000000000000000', 'z-murlo-version', "
      "'2025-03-01T00:00:00Z', '2025-03-01T00:00:00Z')");
  // All 1001 ids are the same, so the expected error also shows that the count is tested before
  // the repeats.
  std::vector<std::string> too_many(1001, "x");

  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    // An empty string stands for the fixture's own workspace, so the blank case has to pass a
    // space instead.
    std::string workspace_id;
    Ids ids;
    // Without a value the move is out of any notebook. The deleted-document case uses this to show
    // that the checks on documents apply there too.
    std::optional<std::string> notebook;
    StorageError error;
  };
  const Case cases[] = {
      {"blank workspace", " ", {"a"}, "n", StorageError::empty_id("workspace")},
      // The id checks come before the workspace lookup, which needs a transaction.
      {"1001 ids", "no-such-workspace", too_many, "n",
       StorageError::invalid_data("too many documents in one notebook move")},
      {"repeated id",
       "no-such-workspace",
       {"a", "b", "a"},
       "n",
       StorageError::invalid_data("document IDs must be unique within a notebook move")},
      {"unknown workspace",
       "no-such-workspace",
       {"a"},
       "n",
       StorageError::not_found("workspace", "no-such-workspace")},
      {"blank notebook", "", {"a"}, " ", StorageError::empty_id("notebook")},
      {"missing notebook", "", {"a"}, "nope", StorageError::not_found("notebook", "nope")},
      {"deleted notebook", "", {"a"}, "dead", StorageError::invalid_data("notebook is deleted")},
      {"notebook of another workspace",
       "",
       {"a"},
       "other",
       StorageError::invalid_data("notebook belongs to another workspace")},
      {"missing document", "", {"a", "nope"}, "n", StorageError::not_found("document", "nope")},
      {"last document archived",
       "",
       {"z-archived", "b", "a"},
       "n",
       StorageError::invalid_data("only active documents can move to a notebook")},
      {"deleted document",
       "",
       {"a", "z-deleted"},
       std::nullopt,
       StorageError::invalid_data("only active documents can move to a notebook")},
      {"document of another workspace",
       "",
       {"a", "z-foreign"},
       "n",
       StorageError::invalid_data("documents cannot move across workspaces")},
      {"imported document",
       "",
       {"a", "z-murlo"},
       "n",
       StorageError::invalid_data("Murlo documents cannot move to a notebook")},
      {"target of an imported version",
       "",
       {"a", "z-murlo-version"},
       "n",
       StorageError::invalid_data("Murlo documents cannot move to a notebook")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string w = c.workspace_id.empty() ? workspace() : c.workspace_id;
    std::optional<std::string_view> target;
    // The view points into the case's own string, which outlives the call.
    if (c.notebook) target = *c.notebook;
    auto moved = move_documents_to_notebook_tx(repo(), w, c.ids, target);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), c.error);
  }
  // No document was given a notebook during setup, so even one written by any of the refused moves
  // would show up here.
  EXPECT_EQ(count("SELECT COUNT(*) FROM documents WHERE notebook_id IS NOT NULL"), 0);
  EXPECT_TRUE(mutations().empty());
}

TEST_F(Notebooks, AFailedMutationRollsTheChangeBack) {
  // A repository whose default device has no row: every mutation insert fails.
  add_notebook("n", "N");
  add_document({.id = "a", .notebook_id = "n"});
  DefaultRecordIds ids = repo().defaults();
  ids.device_id = "no-such-device";
  // The connection is moved out of the fixture's repository, so until it is handed back the
  // database has to be reached through broken.
  DocumentRepository broken(std::move(repo().connection()), ids, std::nullopt, clock_);

  // The requests from here on are valid in themselves, so what fails is the log insert, and the
  // change that belongs with it must be undone.
  EXPECT_FALSE(create_notebook_tx(broken, "New"));
  EXPECT_FALSE(rename_notebook_tx(broken, "n", "Renamed"));
  EXPECT_FALSE(delete_notebook_tx(broken, ids.workspace_id, "n"));
  EXPECT_FALSE(move_documents_to_notebook_tx(broken, ids.workspace_id,
                                             std::vector<std::string>{"a"}, std::nullopt));

  Connection& c = broken.connection();
  EXPECT_FALSE(c.in_transaction());
  // Joins name and deletion time into one text, so a lone "N" proves three things at once: nothing
  // was added, renamed or deleted.
  auto names = c.query_all("SELECT name || coalesce(deleted_at, '') FROM notebooks", {},
                           [](const Row& row) { return row.column_text(0); });
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"N"});
  auto notebook = must(load_document(c, "a"))->notebook_id;
  // The document must still be in "n", which covers both the detaching done by the deletion and
  // the move out.
  EXPECT_EQ(notebook, "n");
  repository_.emplace(std::move(broken));  // hand the connection back for tear-down
}

// Here the workspace is tested before the deletion mark, the reverse of delete_notebook_tx. The
// notebook foreign-dead fails both tests, so its error shows which came first.
TEST_F(Notebooks, WorkspaceNotebookCheckOrder) {
  add_workspace("w2");
  add_notebook("live", "L");
  add_notebook("foreign-dead", "F", at(2), "w2");
  add_notebook("dead", "D", at(2));
  struct Case {
    const char* name;
    std::string id;
    std::optional<StorageError> error;
  };
  const Case cases[] = {
      {"live", "live", std::nullopt},
      {"blank", " ", StorageError::empty_id("notebook")},
      {"missing", "x", StorageError::not_found("notebook", "x")},
      {"other workspace before deleted", "foreign-dead",
       StorageError::invalid_data("notebook belongs to another workspace")},
      {"deleted", "dead", StorageError::invalid_data("notebook is deleted")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = notebook_for_document_check(repo(), workspace(), c.id);
    if (c.error) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      EXPECT_TRUE(checked) << checked.error().debug_string();
    }
  }
}

}  // namespace
}  // namespace orbel::storage
