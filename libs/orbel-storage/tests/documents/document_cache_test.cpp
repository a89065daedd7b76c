// The repository keeps the last document it read or stored so that an edit need not read it
// again. These tests change the stored document behind that copy in every way the copy cannot
// see and check that the next read and the next change work from the stored rows.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../../src/documents/document_rows_internal.hpp"
#include "../support/sqlite_test_util.hpp"
#include "document_store_fixture.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace orbel::storage {
namespace {

using testing::paragraph;
using testing::paragraph_content;
using testing_support::TempDir;

class DocumentCacheTest : public ::testing::Test {
 public:
  DocumentCacheTest() : path_(dir_ / "workspace.sqlite3") {
    auto opened = open_workspace_database(path_, false, clock_);
    if (!opened) throw std::runtime_error(opened.error().debug_string());
    repository_.emplace(std::move(*opened));
    core::Document document;
    document.id = "doc";
    document.workspace_id = repo().default_workspace_id();
    document.title = "Notes";
    document.blocks = {paragraph("alpha"), paragraph("beta"), paragraph("gamma")};
    document.created_at = clock_.now();
    document.updated_at = document.created_at;
    auto stored = run_write_transaction(conn(), [&](Connection& c) -> StorageStatus {
      if (auto done = insert_document_row(c, document, false); !done) return done;
      return write_document_blocks(c, document, clock_);
    });
    if (!stored) throw std::runtime_error(stored.error().debug_string());
  }

  DocumentRepository& repo() { return *repository_; }
  Connection& conn() { return repository_->connection(); }
  const std::string& path() const { return path_; }

  core::Document stored() {
    auto loaded = require_document(conn(), "doc");
    if (!loaded) throw std::runtime_error(loaded.error().debug_string());
    return std::move(*loaded);
  }

  // Replaces the first block of `read` (the document as the caller read it).
  StorageResult<CommittedChange> edit_first_block(const core::Document& read, std::string text,
                                                  bool lend = false) {
    core::ChangeSet change;
    change.id = core::new_uuid_v7_string();
    change.workspace_id = read.workspace_id;
    change.document_id = read.id;
    change.device_id = repo().default_device_id();
    change.base_revision = read.revision;
    change.operations = {core::ReplaceBlock{read.blocks[0].id, read.blocks[0].content_hash,
                                            paragraph_content(std::move(text))}};
    change.created_at = clock_.now();
    return lend ? commit_change_set_lending(repo(), change) : commit_change_set(repo(), change);
  }

 private:
  TempDir dir_;
  std::string path_;
  core::SystemClock clock_;
  std::optional<DocumentRepository> repository_;
};

TEST_F(DocumentCacheTest, WritesTheKeptCopyCannotSeeAreReadFromTheFile) {
  struct Case {
    const char* name;
    std::function<void(DocumentCacheTest&)> change_behind;
  };
  const std::vector<Case> cases = {
      {"another connection commits",
       [](DocumentCacheTest& t) {
         auto other = Connection::open(t.path());
         ASSERT_TRUE(other);
         ASSERT_TRUE(other->execute(
             "UPDATE blocks SET content = 'changed elsewhere' WHERE document_id = 'doc' "
             "AND position = 1"));
       }},
      {"this connection writes past the repository's operations",
       [](DocumentCacheTest& t) {
         ASSERT_TRUE(t.conn().execute(
             "UPDATE blocks SET content = 'changed here' WHERE document_id = 'doc' "
             "AND position = 1"));
       }},
      {"a change that fails after writing is rolled back",
       [](DocumentCacheTest& t) {
         // The change row is refused after the document and block rows were written; all of
         // it is rolled back.
         ASSERT_TRUE(t.conn().exec(
             "CREATE TRIGGER refuse_change BEFORE INSERT ON changesets "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
         auto read = require_document(t.repo(), "doc");
         ASSERT_TRUE(read);
         EXPECT_FALSE(t.edit_first_block(*read, "never stored"));
         ASSERT_TRUE(t.conn().exec("DROP TRIGGER refuse_change"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = require_document(repo(), "doc");  // kept
    ASSERT_TRUE(read) << read.error().debug_string();
    c.change_behind(*this);
    if (::testing::Test::HasFatalFailure()) return;
    const core::Document now = stored();

    auto again = require_document(repo(), "doc");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, now);

    // An edit over the first read still sees the stored rows of the other blocks.
    auto committed = edit_first_block(*read, std::string("edited after ") + c.name);
    ASSERT_TRUE(committed) << committed.error().debug_string();
    EXPECT_EQ(committed->document.blocks[1], now.blocks[1]);
    EXPECT_EQ(committed->document, stored());
    EXPECT_EQ(*require_document(repo(), "doc"), stored());
  }
}

TEST_F(DocumentCacheTest, TheDocumentAsEditedStandsForTheStoredOne) {
  // Edits in a row, each over the answer of the one before, as the editor sends them.
  core::Document document = *require_document(repo(), "doc");
  for (const char* text : {"one", "two *three*", "four"}) {
    auto committed = edit_first_block(document, text);
    ASSERT_TRUE(committed) << committed.error().debug_string();
    document = *require_document(repo(), "doc");
    EXPECT_EQ(document, committed->document);
    EXPECT_EQ(document, stored());
  }
  // A refused change (stale revision) leaves nothing kept that the file does not hold.
  core::Document stale = document;
  stale.revision -= 1;
  auto refused = edit_first_block(stale, "refused");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StorageError::Kind::RevisionConflict);
  EXPECT_EQ(*require_document(repo(), "doc"), stored());
}

TEST_F(DocumentCacheTest, ALentDocumentIsKeptAgainOnlyWhenNothingHappenedSince) {
  struct Case {
    const char* name;
    std::function<void(DocumentCacheTest&, core::Document&)> between;
    bool kept;  // whether the document given back is the copy kept
  };
  const std::vector<Case> cases = {
      {"nothing", [](DocumentCacheTest&, core::Document&) {}, true},
      {"another connection commits",
       [](DocumentCacheTest& t, core::Document&) {
         auto other = Connection::open(t.path());
         ASSERT_TRUE(other);
         ASSERT_TRUE(other->execute("UPDATE documents SET title = 'Elsewhere' WHERE id = 'doc'"));
       },
       false},
      {"this connection writes",
       [](DocumentCacheTest& t, core::Document&) {
         ASSERT_TRUE(t.conn().execute("UPDATE documents SET title = 'Here' WHERE id = 'doc'"));
       },
       false},
      {"the document is read meanwhile",
       [](DocumentCacheTest& t, core::Document&) { ASSERT_TRUE(require_document(t.repo(), "doc")); },
       false},
      {"the answer was changed", [](DocumentCacheTest&, core::Document& d) { d.revision += 1; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = require_document(repo(), "doc");
    ASSERT_TRUE(read);
    auto committed = edit_first_block(*read, std::string("lent for ") + c.name, true);
    ASSERT_TRUE(committed) << committed.error().debug_string();
    EXPECT_EQ(committed->document, stored());
    EXPECT_TRUE(repo().document_cache().lent);

    core::Document answered = std::move(committed->document);
    c.between(*this, answered);
    if (::testing::Test::HasFatalFailure()) return;
    // The very blocks given back, not an equal read of them.
    const core::Block* given = answered.blocks.data();
    give_back_document(repo(), std::move(answered));
    const detail::DocumentCache& cache = repo().document_cache();
    EXPECT_FALSE(cache.lent);
    EXPECT_EQ(cache.entry && cache.entry->document.blocks.data() == given, c.kept);

    // Whatever was kept, the next read and edit work from what the file holds.
    EXPECT_EQ(*require_document(repo(), "doc"), stored());
    auto next = edit_first_block(stored(), std::string("after ") + c.name);
    ASSERT_TRUE(next) << next.error().debug_string();
    EXPECT_EQ(next->document, stored());
  }
}

}  // namespace
}  // namespace orbel::storage
