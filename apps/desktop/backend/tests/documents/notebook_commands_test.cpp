// The notebook commands: name rules, the tombstone, moves, and one mutation per change.

#include "documents/notebook_commands_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "documents/documents_test_support.hpp"

namespace orbel::desktop::documents {
namespace {

using testing::code_of;
using testing::TestWorkspace;

// Counts the notebook mutations still marked local. A failed query gives -1, which matches none of
// the expected counts, so it cannot pass for an empty table.
std::int64_t mutation_count(TestWorkspace& ws) {
  return ws
      .with_repository([](storage::DocumentRepository& repository) {
        return repository.connection().query_one(
            "SELECT COUNT(*) FROM notebook_mutations WHERE sync_status = 'local'", {},
            [](const storage::Row& row) { return row.column_i64(0); });
      })
      .value_or(-1);
}

TEST(CreateNotebook, NameRules) {
  struct Case {
    std::string name;
    const char* code;
    const char* stored;
  };
  // The length limit applies after trimming: 200 characters plus two spaces pass, 201 characters
  // do not. The name with an embedded NUL is built with an explicit length, because a plain C
  // string would end at "a". A null stored name means that the text is not compared.
  const Case cases[] = {
      {"  Work  ", "ok", "Work"},
      {std::string(200, 'x'), "ok", nullptr},
      {std::string(200, 'x') + "  ", "ok", nullptr},
      {std::string(201, 'x'), "INVALID_CHANGE", nullptr},
      {std::string("a\0b", 3), "INVALID_CHANGE", nullptr},
      {" \t\n", "INVALID_CHANGE", nullptr},
      {"", "INVALID_CHANGE", nullptr},
  };
  for (const Case& c : cases) {
    // A fresh workspace for each row keeps the count at exactly one after a success and zero after
    // a refusal.
    TestWorkspace ws;
    auto notebook = create_notebook(ws.state(), c.name);
    EXPECT_EQ(code_of(notebook), c.code) << c.name.size();
    EXPECT_EQ(mutation_count(ws), notebook ? 1 : 0);
    if (notebook && c.stored) {
      EXPECT_EQ(notebook->name, c.stored);
    }
    if (notebook) {
      EXPECT_EQ(notebook->workspace_id, ws.workspace_id());
      EXPECT_EQ(notebook->created_at, notebook->updated_at);
      EXPECT_FALSE(notebook->deleted_at.has_value());
    }
  }
}

TEST(RenameNotebook, LiveNotebooksOnly) {
  TestWorkspace ws;
  auto notebook = create_notebook(ws.state(), "Old");
  ASSERT_TRUE(notebook.has_value());
  // The id is unknown as well, so the code shows that the blank name is refused before the
  // notebook is looked up.
  EXPECT_EQ(code_of(rename_notebook(ws.state(), "missing", "  ")), "INVALID_CHANGE");
  EXPECT_EQ(code_of(rename_notebook(ws.state(), "  ", "Name")), "INVALID_CHANGE");
  EXPECT_EQ(code_of(rename_notebook(ws.state(), "missing", "Name")), "NOT_FOUND");
  auto renamed = rename_notebook(ws.state(), notebook->id, " New ");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(renamed->name, "New");
  EXPECT_EQ(renamed->id, notebook->id);
  auto again = rename_notebook(ws.state(), notebook->id, "New");  // the same name is fine
  ASSERT_TRUE(again.has_value());
  // One creation and two renames make three: renaming to the name already held is still recorded
  // as a change.
  EXPECT_EQ(mutation_count(ws), 3);
  ASSERT_TRUE(delete_notebook(ws.state(), notebook->id));
  // A deleted notebook is still found, which is why this is INVALID_CHANGE and not NOT_FOUND as
  // for an unknown id.
  EXPECT_EQ(code_of(rename_notebook(ws.state(), notebook->id, "Other")), "INVALID_CHANGE");
  // The deletion added the fourth mutation, and the refused rename added none.
  EXPECT_EQ(mutation_count(ws), 4);
}

TEST(DeleteNotebook, DetachesDocumentsOfEveryStatusOnce) {
  TestWorkspace ws;
  auto notebook = create_notebook(ws.state(), "Box");
  ASSERT_TRUE(notebook.has_value());
  std::vector<core::Document> documents;
  for (int i = 0; i < 3; ++i) {
    auto document = create_document(ws.state(), "D", notebook->id);
    ASSERT_TRUE(document.has_value());
    documents.push_back(*document);
  }
  ASSERT_TRUE(archive_document(ws.state(), documents[2].id));
  // Read after archiving, so that the revision and time compared later differ only if the deletion
  // itself touches them.
  auto archived = get_document(ws.state(), documents[2].id);
  ASSERT_TRUE(archived.has_value());

  auto deleted = delete_notebook(ws.state(), notebook->id);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message;
  // The archived document counts too: two active ones and one archived make three.
  EXPECT_EQ(deleted->affected_document_count, 3u);
  ASSERT_TRUE(deleted->notebook.deleted_at.has_value());
  // The tombstone and the last update carry the same time.
  EXPECT_EQ(*deleted->notebook.deleted_at, deleted->notebook.updated_at);
  for (const core::Document& document : documents) {
    auto now = get_document(ws.state(), document.id);
    ASSERT_TRUE(now.has_value());
    EXPECT_FALSE(now->notebook_id.has_value());
  }
  auto still_archived = get_document(ws.state(), documents[2].id);
  EXPECT_EQ(still_archived->revision, archived->revision);  // detaching is no document change
  EXPECT_EQ(still_archived->updated_at, archived->updated_at);

  // Deleting is not repeatable: the second attempt meets the tombstone and is refused, while an id
  // that never existed is reported as not found.
  EXPECT_EQ(code_of(delete_notebook(ws.state(), notebook->id)), "INVALID_CHANGE");
  EXPECT_EQ(code_of(delete_notebook(ws.state(), "missing")), "NOT_FOUND");
  EXPECT_EQ(code_of(delete_notebook(ws.state(), "")), "INVALID_CHANGE");
  // Only the creation and the deletion are recorded. Detaching three documents adds no mutations
  // of its own, and neither do the refused calls.
  EXPECT_EQ(mutation_count(ws), 2);
}

TEST(MoveDocumentsToNotebook, AllOrNothingInAscendingOrder) {
  TestWorkspace ws;
  auto notebook = create_notebook(ws.state(), "Box");
  ASSERT_TRUE(notebook.has_value());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(ws.new_document().id);
  std::vector<std::string> descending = {ids[1], ids[0]};
  // Sorting through reverse iterators leaves the larger id first, whatever order the generated ids
  // came in. The result must list them the other way round, so it cannot simply echo the request.
  std::sort(descending.rbegin(), descending.rend());

  auto moved = move_documents_to_notebook(ws.state(), descending, notebook->id);
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  ASSERT_EQ(moved->documents.size(), 2u);
  EXPECT_EQ(moved->documents[0].id, descending[1]);
  EXPECT_EQ(moved->documents[1].id, descending[0]);
  for (const auto& summary : moved->documents) EXPECT_EQ(summary.notebook_id, notebook->id);

  ASSERT_TRUE(archive_document(ws.state(), ids[2]));
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::optional<std::string> notebook_id;
    const char* code;
  };
  // Each list that is not empty starts with a document that could be moved, so a move carried out
  // step by step would have changed it before reaching the bad entry. In the rows without a target
  // notebook that would show as a lost notebook id.
  const Case refusals[] = {
      {"archived among them", {ids[0], ids[2]}, std::nullopt, "INVALID_CHANGE"},
      {"none", {}, notebook->id, "INVALID_CHANGE"},
      {"repeated", {ids[0], ids[0]}, notebook->id, "INVALID_CHANGE"},
      {"blank", {ids[0], " "}, notebook->id, "INVALID_CHANGE"},
      {"too many", std::vector<std::string>(1001, ids[0]), notebook->id, "INVALID_CHANGE"},
      {"unknown document", {ids[0], "missing"}, std::nullopt, "NOT_FOUND"},
      {"unknown notebook", {ids[0]}, "n-missing", "NOT_FOUND"},
  };
  // Taken after the successful move, so the refusals are measured against it and must leave it
  // unchanged.
  const std::int64_t mutations = mutation_count(ws);
  for (const Case& c : refusals) {
    // The view points into the case's own string, which outlives the call; an empty optional asks
    // for documents to be taken out of their notebook.
    std::optional<std::string_view> target;
    if (c.notebook_id) target = *c.notebook_id;
    EXPECT_EQ(code_of(move_documents_to_notebook(ws.state(), c.ids, target)), c.code) << c.name;
    auto first = get_document(ws.state(), ids[0]);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->notebook_id, notebook->id) << c.name;
  }
  EXPECT_EQ(mutation_count(ws), mutations);

  auto out = move_documents_to_notebook(ws.state(), std::vector<std::string>{ids[0]},
                                        std::nullopt);
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->documents[0].notebook_id.has_value());
  // Taking a document out of its notebook is recorded just as other changes are.
  EXPECT_EQ(mutation_count(ws), mutations + 1);
}

}  // namespace
}  // namespace orbel::desktop::documents
