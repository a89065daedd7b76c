/*
 * Checks how documents and their blocks are written to rows, read back and refused, and which
 * values the rules around them accept. The fixture tests store a small document, rewrite its block
 * list or damage its rows, and look at ids, positions and stamps through SQL. The larger tests run
 * the block writer beside rewrite_every_row, a deliberately plain rewrite, on separate in-memory
 * databases, and demand identical dumps of block rows and full-text entries after each round. The
 * random ones carry the document on from step to step, so a difference shows at the step that
 * caused it. The last tests take titles, block lists, identifiers, timestamps and equality without
 * a database.
 */
#include "orbel/storage/documents/documents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "../../src/documents/document_rows_internal.hpp"
#include "document_store_fixture.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/block_body.hpp"
#include "orbel/core/document/patch_engine.hpp"
#include "orbel/core/document/stored_encoding.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace orbel::storage {
namespace {

using testing::at;
using testing::block_with_id;
using testing::DocumentStoreTest;
using testing::paragraph;
using testing::paragraph_content;

// Adds to the store fixture a view of the raw row order and a write of the block list alone, which
// leaves the document row as it is.
class DocumentRowsTest : public DocumentStoreTest {
 protected:
  // The (id, position) pairs of a document's rows in position order.
  std::vector<std::pair<std::string, std::int64_t>> positions(const std::string& document_id) {
    // Reads the table directly and not through the loader, so a gap or a wrong index shows even
    // where the loaded order would look right.
    auto rows = conn().query_all(
        "SELECT id, position FROM blocks WHERE document_id = ?1 ORDER BY position", {document_id},
        [](const Row& row) -> std::expected<std::pair<std::string, std::int64_t>, SqliteError> {
          auto id = ORBEL_TRY(row.column_text(0));
          auto position = ORBEL_TRY(row.column_i64(1));
          return std::pair{id, position};
        });
    if (!rows) throw std::runtime_error(rows.error().to_string());
    return *rows;
  }

  // Hands the status back instead of throwing, because several tests expect the write to be
  // refused and then check that the transaction left the earlier rows in place.
  StorageStatus write(const core::Document& document) {
    return run_write_transaction(conn(), [&](Connection& c) {
      return write_document_blocks(c, document, clock_);
    });
  }
};

TEST_F(DocumentRowsTest, LoadsWhatWasStoredInStoredOrder) {
  // The code block fills the optional fields too (properties, both markdown texts and a typed
  // body), so the comparison after loading covers columns that a plain paragraph leaves empty.
  core::BlockContent code;
  code.kind = core::BlockKind::CodeBlock;
  code.content = "x = 1";
  code.properties = core::JsonObject{{"language", core::JsonValue("py")}};
  code.markdown_source = "```py\nx = 1\n```";
  code.original_markdown = "```py\nx = 1\n```\n";
  code.body = core::BlockBody(core::CodeContent{"x = 1", "py"});
  auto code_block = core::new_block_with_id("a", code);
  ASSERT_TRUE(code_block) << code_block.error().to_string();

  // The ids c, a, b are neither ascending nor descending, so a loader that sorted by id could not
  // pass by luck.
  const core::Document stored =
      store_document({block_with_id("c", "third id, first place"), *code_block,
                      block_with_id("b", "last")});
  std::vector<std::string> ids;
  for (const core::Block& block : stored.blocks) ids.push_back(block.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(stored.blocks[1], *code_block);
  EXPECT_EQ(stored.title, "Notes");
  EXPECT_EQ(stored.status, core::DocumentStatus::Active);
  EXPECT_EQ(stored.created_at, clock_.now());

  // A missing document is not an error for the two load functions: they succeed with an empty
  // optional. require_document turns the same case into a not_found error.
  auto missing = load_document(conn(), "no-such-document");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  // The head is the document as loaded, without its blocks.
  auto head = load_document_head(conn(), stored.id);
  ASSERT_TRUE(head && head->has_value());
  core::Document without_blocks = stored;
  without_blocks.blocks.clear();
  EXPECT_EQ(**head, without_blocks);
  auto no_head = load_document_head(conn(), "no-such-document");
  ASSERT_TRUE(no_head);
  EXPECT_FALSE(no_head->has_value());
  auto required = require_document(repo(), "no-such-document");
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error(), StorageError::not_found("document", "no-such-document"));
}

TEST_F(DocumentRowsTest, RewritingRenumbersKeepsCreatedAtAndDropsUnlistedRows) {
  core::Document document =
      store_document({block_with_id("a", "A"), block_with_id("b", "B"), block_with_id("c", "C")});
  const std::string first_write = stored_timestamp_text(clock_.now());

  struct Step {
    const char* name;
    std::vector<std::string> ids;
  };
  // The lists build on each other, each one written over the rows the one before left. "insert in
  // the middle", for example, keeps f and a at 0 and 1, puts g at 2 and pushes e, c and d to 3, 4
  // and 5.
  const std::vector<Step> steps = {
      {"drop the middle and reorder", {"c", "a"}},
      {"longer than the stored rows", {"d", "c", "e", "a", "f"}},
      {"reverse", {"f", "a", "e", "c", "d"}},
      {"insert in the middle", {"f", "a", "g", "e", "c", "d"}},
      {"empty", {}},
      {"again after empty", {"a", "h"}},
  };
  // Holds every block made so far, including those whose rows were dropped, so an id that returns
  // brings the same content with it.
  std::vector<core::Block> known = document.blocks;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Each step gets its own time, which lets the count below tell rows stamped by this write from
    // rows left with an older stamp.
    clock_.advance(1'000);
    document.blocks.clear();
    for (const std::string& id : step.ids) {
      auto found = std::find_if(known.begin(), known.end(),
                                [&](const core::Block& b) { return b.id == id; });
      if (found == known.end()) {
        known.push_back(block_with_id(id, "new " + id));
        // push_back may have moved the vector's storage, so the iterator is taken anew before it
        // is read.
        found = known.end() - 1;
      }
      document.blocks.push_back(*found);
    }
    ASSERT_TRUE(write(document));
    auto rows = positions(document.id);
    ASSERT_EQ(rows.size(), step.ids.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].first, step.ids[i]);
      EXPECT_EQ(rows[i].second, static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(load(document.id).blocks, document.blocks);
    // Stamping covers rows that neither moved nor changed: no row may keep the updated_at of an
    // earlier step.
    EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE document_id = ?1 AND updated_at <> ?2",
                    {document.id, stored_timestamp_text(clock_.now())}),
              0);
  }
  // "a" has lived through every write but the empty one, which deleted it; "c" was kept from
  // the first write until the empty list.
  EXPECT_NE(text("SELECT created_at FROM blocks WHERE id = 'a'"), first_write);
  // The last list names a and h, so c has no row again, while a came back with a later creation
  // time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE id = 'c'"), 0);
}

TEST_F(DocumentRowsTest, RowsAtScatteredPositionsMoveIntoPlace) {
  // Positions as another writer may leave them, with gaps and in an order of their own: rows
  // wait for the rows in their way, cycles and rows dropped inside the new length step aside,
  // and every write still ends with the listed ids at 0..n-1, every row stamped.
  struct Case {
    const char* name;
    std::vector<std::string> ids;
  };
  // The stored positions are b 0, d 2, c 4, e 6, a 9. For the list d, a, b, c, e the row d must go
  // to 0 where b sits, and b to 2 where d sits, so neither can move first without a step aside.
  // For e, a the dropped row b holds position 0, which e needs.
  const std::vector<Case> cases = {
      {"every row moves, over the gaps", {"a", "b", "c", "d", "e"}},
      {"rows dropped inside the new length", {"e", "a"}},
      {"reverse of the stored order", {"a", "e", "c", "d", "b"}},
      {"two rows trading places", {"d", "a", "b", "c", "e"}},
      {"a new block first", {"f", "b", "d", "c", "e", "a"}},
      {"the stored order", {"b", "d", "c", "e", "a"}},
      {"the stored order, one dropped", {"b", "c", "e", "a"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database and ids are unique in it, so each round has its own set: r0-a,
    // r1-a and so on.
    const std::string prefix = "r" + std::to_string(round++) + "-";
    std::vector<core::Block> blocks;
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) {
      blocks.push_back(block_with_id(prefix + id, id));
    }
    // f is built with the others but taken out before the document is stored, so it is a new row
    // when a case lists it.
    const core::Block fresh = blocks.back();
    blocks.pop_back();
    core::Document document = store_document(blocks);
    // b, d, c, e, a at 0, 2, 4, 6, 9 (set in an order that keeps the pairs unique).
    for (const auto& [id, position] : std::vector<std::pair<const char*, std::int64_t>>{
             {"a", 9}, {"e", 6}, {"c", 4}, {"d", 2}, {"b", 0}}) {
      // Starting from a 0, b 1, c 2, d 3, e 4, each row moves to a free place: a to 9, e to 6, c
      // to the 4 that e left, d to the 2 that c left, b to the 0 that a left. In another order two
      // rows could meet at one position and the update would fail.
      exec("UPDATE blocks SET position = ?1 WHERE id = ?2", {position, prefix + id});
    }
    clock_.advance(1'000);
    document.blocks.clear();
    for (const std::string& id : c.ids) {
      if (id == "f") {
        document.blocks.push_back(fresh);
        continue;
      }
      // Copies the blocks in the order of the case. Their content is as stored, so the write has
      // nothing but positions and stamps to change, apart from a new f and dropped rows.
      for (const core::Block& block : blocks) {
        if (block.id == prefix + id) document.blocks.push_back(block);
      }
    }
    ASSERT_TRUE(write(document));
    auto rows = positions(document.id);
    ASSERT_EQ(rows.size(), c.ids.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].first, prefix + c.ids[i]);
      EXPECT_EQ(rows[i].second, static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(load(document.id).blocks, document.blocks);
    EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE document_id = ?1 AND updated_at <> ?2",
                    {document.id, stored_timestamp_text(clock_.now())}),
              0);
  }
}

TEST_F(DocumentRowsTest, KeepsCreatedAtOfRowsThatStay) {
  core::Document document =
      store_document({block_with_id("a", "A"), block_with_id("b", "B"), block_with_id("c", "C")});
  const std::string created = stored_timestamp_text(clock_.now());
  clock_.advance(5'000);
  // c goes from 2 to 0, a from 0 to 1, and b is dropped. The content of a is unchanged, yet its
  // updated_at must move on while created_at stays.
  document.blocks = {document.blocks[2], document.blocks[0]};
  ASSERT_TRUE(write(document));
  EXPECT_EQ(text("SELECT created_at FROM blocks WHERE id = 'a'"), created);
  EXPECT_EQ(text("SELECT created_at FROM blocks WHERE id = 'c'"), created);
  EXPECT_EQ(text("SELECT updated_at FROM blocks WHERE id = 'a'"),
            stored_timestamp_text(clock_.now()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE id = 'b'"), 0);
}

TEST_F(DocumentRowsTest, BlockOfAnotherDocumentIsRefusedAndLeftAlone) {
  // Two documents in one database. The second will list a block id that already belongs to the
  // first.
  const core::Document other = store_document({block_with_id("shared", "theirs")});
  core::Document mine = store_document({block_with_id("m", "mine")});
  const std::string before = text("SELECT updated_at FROM blocks WHERE id = 'shared'");
  clock_.advance(1'000);
  mine.blocks.push_back(block_with_id("shared", "stolen"));
  auto written = write(mine);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), StorageError::already_exists("block", "shared"));
  // A plain upsert by id would have overwritten the other document's row. Both its content and its
  // stamp must be as they were.
  EXPECT_EQ(load(other.id).blocks, other.blocks);
  EXPECT_EQ(text("SELECT updated_at FROM blocks WHERE id = 'shared'"), before);
}

TEST_F(DocumentRowsTest, BlockOfAnotherDocumentInARunOfNewRowsIsRefusedByName) {
  // 300 new rows go in one full statement, two small ones and twelve single rows; the first
  // taken id is named wherever it sits, and nothing of the write is left.
  const core::Document other =
      store_document({block_with_id("taken", "theirs"), block_with_id("also taken", "theirs")});
  // Indexes among the 300 new rows, which split as 256 + 2 * 16 + 12. So 0 and 255 are the ends of
  // the full statement, 260 lies in the first small one (256 to 271), and 299 is the last single
  // row.
  const std::size_t places[] = {0, 255, 260, 299};
  for (std::size_t place : places) {
    SCOPED_TRACE(place);
    // A new document with a new block id for every place. It has one stored row, which the refused
    // write must leave alone.
    core::Document mine = store_document({block_with_id("m" + std::to_string(place), "mine")});
    const auto before = positions(mine.id);
    for (int i = 0; i < 300; ++i) mine.blocks.push_back(paragraph("new " + std::to_string(i)));
    // The stored block "mine" is at index 0, so new row number n is at n + 1.
    mine.blocks[place + 1] = block_with_id("taken", "stolen");
    // A second taken id follows at once, except after place 299, where the list ends. At place 255
    // the two fall into different statements; in either case the one earlier in the list must be
    // named, although "also taken" sorts first.
    if (place + 1 < 300) mine.blocks[place + 2] = block_with_id("also taken", "stolen");
    auto written = write(mine);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), StorageError::already_exists("block", "taken"));
    EXPECT_EQ(load(other.id).blocks, other.blocks);
    EXPECT_EQ(positions(mine.id), before);
  }
}

TEST_F(DocumentRowsTest, LargeDocumentsNeedNoParameterPerBlock) {
  // The delete of unlisted rows binds two values whatever the length, so a document longer
  // than the connection's parameter limit is written like any other.
  conn().set_limit(Limit::VariableNumber, 100);
  // 300 blocks are three times the lowered limit of 100, so even storing them has to be spread
  // over several statements.
  std::vector<core::Block> blocks;
  for (int i = 0; i < 300; ++i) blocks.push_back(paragraph("block " + std::to_string(i)));
  core::Document document = store_document(blocks);
  // The blocks at indexes 10 to 19 go, and 290 stay. A delete that listed the ids to keep would
  // need a parameter for each of them.
  document.blocks.erase(document.blocks.begin() + 10, document.blocks.begin() + 20);
  ASSERT_TRUE(write(document));
  EXPECT_EQ(count("SELECT COUNT(*) FROM blocks WHERE document_id = ?1", {document.id}), 290);
}

TEST_F(DocumentRowsTest, PositionsWithoutRoomToRenumberAreRefused) {
  core::Document document = store_document({block_with_id("a", "A"), block_with_id("b", "B")});
  // One below the largest 64-bit integer. With the shift that rewrite_every_row uses, highest + n
  // + 1, a list of one block would already give a value past the range.
  exec("UPDATE blocks SET position = 9223372036854775806 WHERE id = 'b'");
  // Even a list that would leave every row where it is needs the room of a full renumbering.
  for (const std::vector<core::Block>& blocks :
       {std::vector<core::Block>{document.blocks[0]},
        std::vector<core::Block>{document.blocks[1], document.blocks[0]}}) {
    // The loop's lists were copied from document.blocks before the first pass, so cutting the
    // document to one block here does not disturb the second list.
    document.blocks = blocks;
    auto written = write(document);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), StorageError::invalid_data("Block position overflow"));
  }
}

TEST_F(DocumentRowsTest, StoredRowsThatDoNotReadBack) {
  const core::Document document = store_document({block_with_id("b1", "text")});
  // Rows the schema's checks would refuse, as an older or foreign writer may have left them.
  exec("PRAGMA ignore_check_constraints = 1");
  struct Case {
    const char* name;
    // The loop binds the document id for every statement, so those that address block b1 still
    // mention ?1, in a condition that holds for a real id.
    const char* corrupt;  // one statement over document `?1` / block 'b1'
    StorageError::Kind kind;
    const char* message;  // for InvalidData
  };
  const std::vector<Case> cases = {
      {"favourite flag 2", "UPDATE documents SET is_favorite = 2 WHERE id = ?1",
       StorageError::Kind::InvalidData, ""},
      {"time without offset", "UPDATE documents SET updated_at = '2025-03-01T08:30:00' WHERE id = ?1",
       StorageError::Kind::InvalidData, "invalid timestamp: "},
      {"unknown kind", "UPDATE blocks SET kind_json = '\"Paragraph\"' WHERE id = 'b1' AND ?1 <> ''",
       StorageError::Kind::Serialization, ""},
      {"properties not an object",
       "UPDATE blocks SET properties_json = '[]' WHERE id = 'b1' AND ?1 <> ''",
       StorageError::Kind::Serialization, ""},
      {"unknown status", "UPDATE documents SET status_json = '\"gone\"' WHERE id = ?1",
       StorageError::Kind::Serialization, ""},
      {"body of no known variant",
       "UPDATE blocks SET body_json = '{\"kind\":\"nope\"}' WHERE id = 'b1' AND ?1 <> ''",
       StorageError::Kind::Serialization, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each damage is done inside a transaction that is rolled back at the end of the pass, so the
    // next case starts from a readable document and errors cannot pile up.
    auto transaction = conn().transaction(TransactionMode::Immediate);
    ASSERT_TRUE(transaction);
    exec(c.corrupt, {document.id});
    auto loaded = load_document(conn(), document.id);
    ASSERT_FALSE(loaded);
    // The kind separates a value that breaks a storage rule (InvalidData) from JSON text that does
    // not decode to a known form (Serialization).
    EXPECT_EQ(loaded.error().kind, c.kind) << loaded.error().debug_string();
    if (c.kind == StorageError::Kind::InvalidData) {
      EXPECT_TRUE(loaded.error().message.starts_with(c.message)) << loaded.error().message;
    }
    ASSERT_TRUE(transaction->rollback());
  }
  // This message contains the generated document id, so its full text is checked here and not from
  // the table. Nothing is read after it, so the damage need not be rolled back.
  exec("UPDATE documents SET is_favorite = 2 WHERE id = ?1", {document.id});
  auto favourite = load_document(conn(), document.id);
  ASSERT_FALSE(favourite);
  EXPECT_EQ(favourite.error().message,
            "document " + document.id + " has invalid favorite state 2");
}

TEST_F(DocumentRowsTest, ReadsAnyRfc3339OffsetAndNullBody) {
  const core::Document document = store_document({block_with_id("b1", "text")});
  // 16:30 at +08:00 is 08:30 in UTC, the same instant as the clock's. The second value has a space
  // in place of the T and half a second, both of which must survive the reading.
  exec("UPDATE documents SET updated_at = '2025-03-01T16:30:00+08:00', "
       "created_at = '2025-03-01 08:30:00.5Z' WHERE id = ?1",
       {document.id});
  // A NULL body reads as no body, not as an error.
  exec("UPDATE blocks SET body_json = NULL WHERE id = 'b1'");
  const core::Document loaded = load(document.id);
  EXPECT_EQ(loaded.updated_at, at("2025-03-01T08:30:00Z"));
  EXPECT_EQ(loaded.created_at, at("2025-03-01T08:30:00.5Z"));
  EXPECT_FALSE(loaded.blocks[0].body.has_value());
}

TEST_F(DocumentRowsTest, WritesTheColumnTexts) {
  core::Block todo = paragraph("buy milk");
  todo.kind = core::BlockKind::Todo;
  // The members are given with "checked" first, but the stored text below has "a" first: the
  // column holds the keys in sorted order, so equal properties have equal text.
  todo.properties = core::JsonObject{{"checked", core::JsonValue(true)},
                                     {"a", core::JsonValue(std::int64_t{1})}};
  // The block was hashed as a plain paragraph. After the changes the hash must be computed again,
  // since a block whose hash does not match its content is not valid for writing.
  core::refresh_block_hash(todo);
  const core::Document document = store_document({todo});
  EXPECT_EQ(text("SELECT kind_json FROM blocks WHERE id = ?1", {todo.id}), "\"todo\"");
  EXPECT_EQ(text("SELECT properties_json FROM blocks WHERE id = ?1", {todo.id}),
            "{\"a\":1,\"checked\":true}");
  EXPECT_EQ(text("SELECT status_json FROM documents WHERE id = ?1", {document.id}),
            "\"active\"");
  // Nine fraction digits even for a whole second. With a fixed width and UTC, stored times can be
  // compared as text.
  EXPECT_EQ(text("SELECT updated_at FROM blocks WHERE id = ?1", {todo.id}),
            "2025-03-01T08:30:00.000000000Z");
  EXPECT_EQ(text("SELECT sync_status FROM documents WHERE id = ?1", {document.id}), "local");
}

// ---------------------------------------------------------------------------------------------
// The writer against the plain rewrite: whatever the sequence of lists, both leave the same
// block rows and the same full-text entries.

// Shift every row, upsert every block at its index, delete the ids no longer listed.
StorageStatus rewrite_every_row(Connection& c, const core::Document& document,
                                const std::string& now) {
  // COALESCE gives 0 for a document without rows, so the shift below has a number to work with.
  auto highest = ORBEL_TRY_AS(
      c.query_one("SELECT COALESCE(MAX(position), 0) FROM blocks WHERE document_id = ?1",
                  {document.id}, [](const Row& row) { return row.column_i64(0); }),
      StorageError);
  const auto n = static_cast<std::int64_t>(document.blocks.size());
  // Moves the old rows out of the way of the new indexes. With rows at 0, 1, 2 and three blocks
  // the shift is 2 + 3 + 1 = 6, giving 6, 7, 8. That is above both the old positions and the new
  // range 0 to 2, so no two rows meet at one position during the update or the upserts.
  ORBEL_TRY_AS(c.execute("UPDATE blocks SET position = position + ?1 WHERE document_id = ?2",
                         {highest + n + 1, document.id}),
               StorageError);
  for (std::size_t i = 0; i < document.blocks.size(); ++i) {
    const core::Block& b = document.blocks[i];
    std::string properties;
    core::serialize_block_properties(properties, b.properties);
    std::optional<std::string> body;
    // Without a body the optional stays empty and NULL is stored, the form the loader reads back
    // as no body.
    if (b.body) body = core::serialize_block_body(*b.body);
    // An existing row keeps its created_at, because the update part does not set it; a new row
    // takes the time for both stamps. The WHERE at the end leaves a row of another document
    // unchanged. An id listed twice is written twice, and its one row ends at the later index,
    // which leaves a gap at the earlier one.
    ORBEL_TRY_AS(
        c.execute(
            "INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, "
            "content_hash, version, original_markdown, markdown_source, body_json, created_at, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12) ON "
            "CONFLICT(id) DO UPDATE SET position = excluded.position, kind_json = "
            "excluded.kind_json, "
            "content = excluded.content, properties_json = excluded.properties_json, content_hash "
            "= "
            "excluded.content_hash, version = excluded.version, original_markdown = "
            "excluded.original_markdown, markdown_source = excluded.markdown_source, body_json = "
            "excluded.body_json, updated_at = excluded.updated_at WHERE blocks.document_id = "
            "excluded.document_id",
            {b.id, document.id, static_cast<std::int64_t>(i), core::block_kind_json(b.kind),
             b.content, properties, b.content_hash, b.version, b.original_markdown,
             b.markdown_source, body, now}),
        StorageError);
  }
  // With an empty list there is no NOT IN part, and the statement deletes all rows of the
  // document.
  std::string sql = "DELETE FROM blocks WHERE document_id = ?1";
  if (n > 0) {
    sql += " AND id NOT IN (";
    // Placeholder 1 is the document id, so the blocks start at ?2: two blocks give "?2, ?3". The
    // number of parameters grows with the document, which ties this form to the connection's
    // parameter limit.
    for (std::int64_t i = 0; i < n; ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 2);
    sql += ")";
  }
  auto statement = ORBEL_TRY_AS(c.prepare(sql), StorageError);
  ORBEL_TRY_AS(statement.bind(1, document.id), StorageError);
  for (std::int64_t i = 0; i < n; ++i) {
    ORBEL_TRY_AS(
        statement.bind(static_cast<int>(i + 2), document.blocks[static_cast<std::size_t>(i)].id),
        StorageError);
  }
  ORBEL_TRY_AS(statement.execute(), StorageError);
  return {};
}

// One of several databases that receive the same changes and are then compared row by row.
struct Twin {
  DocumentRepository repository;
  Connection& conn() { return repository.connection(); }
};

Twin open_twin(const core::Clock& clock) {
  auto repository = open_memory_database(clock);
  if (!repository) throw std::runtime_error(repository.error().debug_string());
  Twin twin{std::move(*repository)};
  // Gives every twin a workspace under the same fixed id. The rows and index entries can then be
  // compared as text, whatever id the database's default workspace has.
  auto done = twin.conn().execute(
      "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES ('ws', 'W', 't', 't')");
  if (!done) throw std::runtime_error(done.error().to_string());
  return twin;
}

// Turns each row into one line with a bar after every column and a marker for NULL, so a NULL and
// an empty text stay distinct and a mismatch prints readably.
std::vector<std::string> dump(Connection& c, std::string_view sql) {
  auto rows = c.query_all(sql, {}, [](const Row& row) -> std::expected<std::string, SqliteError> {
    std::string line;
    for (int i = 0; i < row.column_count(); ++i) {
      auto value = ORBEL_TRY(row.column_optional_text(i));
      line += value.has_value() ? *value : std::string("<null>");
      line += '|';
    }
    return line;
  });
  if (!rows) throw std::runtime_error(rows.error().to_string());
  return *rows;
}

// Numbers are cast to text because dump reads its columns as text. Both time stamps are included,
// so a writer that reset created_at or skipped a stamp would show up.
constexpr std::string_view kDumpBlocks =
    "SELECT id, document_id, CAST(position AS TEXT), kind_json, content, properties_json, "
    "content_hash, CAST(version AS TEXT), original_markdown, markdown_source, body_json, "
    "created_at, updated_at FROM blocks WHERE document_id = 'doc' ORDER BY position";
// Body comes last in the order so that entries agreeing in kind and entity id still have a fixed
// order. Otherwise equal indexes could be listed differently.
constexpr std::string_view kDumpIndex =
    "SELECT workspace_id, result_kind, entity_id, container_id, title, body, location, "
    "updated_at FROM workspace_search WHERE workspace_id = 'ws' ORDER BY result_kind, entity_id, "
    "body";
// Ranked matches with their scores and snippets, which read the index's per-row sizes and the
// inverted index itself.
constexpr std::string_view kDumpMatches =
    "SELECT result_kind, entity_id, printf('%.17g', bm25(workspace_search)) AS score, "
    "snippet(workspace_search, 5, '[', ']', '~', 4) FROM workspace_search WHERE "
    "workspace_search MATCH 'text OR inserted OR seed' ORDER BY score, result_kind, entity_id";

bool index_consistent(Connection& c) {
  return c.exec("INSERT INTO workspace_search (workspace_search) VALUES ('integrity-check')")
             .has_value() &&
         dump(c, "PRAGMA integrity_check") == std::vector<std::string>{"ok|"};
}

// Three writers side by side: the plain rewrite; the writer comparing against the rows as read
// from the file; and the writer over the copy that the last write left (as a repository keeps
// it between edits), which takes a block equal to its stored one as stored as it must be.
TEST(DocumentBlockWriter, LeavesTheRowsAndIndexOfAFullRewrite) {
  core::FakeClock clock(at("2025-03-01T08:30:00Z"));
  Twin incremental = open_twin(clock);
  Twin reference = open_twin(clock);
  Twin kept = open_twin(clock);
  std::optional<detail::LoadedDocument> held;  // kept's copy of its rows, as last written
  // A fixed seed repeats the same run of changes, so the step number in a failure's trace is
  // enough to reach it again.
  std::mt19937 random(20250301);
  // A number from 0 to n - 1. n must be at least 1, since n - 1 would wrap round for 0; this is
  // why the empty list is handled before the branches that pick a block.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };

  core::Document document;
  document.id = "doc";
  document.workspace_id = "ws";
  document.title = "Start";
  document.created_at = clock.now();
  document.updated_at = clock.now();
  for (int i = 0; i < 8; ++i) document.blocks.push_back(paragraph("seed " + std::to_string(i)));
  // Just the document row is inserted here. The eight seed blocks are first written by step 0, so
  // the writers also start from a document without rows.
  for (Twin* twin : {&incremental, &reference, &kept}) {
    ASSERT_TRUE(insert_document_row(twin->conn(), document, false));
  }

  int next_text = 0;
  for (int step = 0; step < 300; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    std::vector<core::Block>& blocks = document.blocks;
    // 99 matches no branch below, so step 0 writes the seed blocks as they are.
    const auto action = step == 0 ? 99 : pick(10);
    // The branches for actions 0 to 7 pick from the list and need at least one block, so an empty
    // list gets a new one instead. Actions 8 and 9 cope with an empty list themselves.
    if (blocks.empty() && action < 8) {
      blocks.push_back(paragraph("fresh " + std::to_string(next_text++)));
    } else if (action <= 1) {  // new text
      core::Block& b = blocks[pick(blocks.size())];
      b.content = "text " + std::to_string(next_text++);
      ++b.version;
      core::refresh_block_hash(b);
    } else if (action == 2) {  // the same text under another kind
      core::Block& b = blocks[pick(blocks.size())];
      b.kind = b.kind == core::BlockKind::Quote ? core::BlockKind::Paragraph : core::BlockKind::Quote;
      // The step number makes the properties differ from those of earlier steps, so the row
      // changes although its text does not.
      b.properties = core::JsonObject{{"n", core::JsonValue(std::int64_t{step})}};
      ++b.version;
      core::refresh_block_hash(b);
    } else if (action == 3) {  // insert anywhere
      // size + 1 possible places: the last one appends after the final block.
      blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(pick(blocks.size() + 1)),
                    paragraph("inserted " + std::to_string(next_text++)));
    } else if (action == 4) {
      blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(pick(blocks.size())));
    } else if (action == 5) {  // move one
      const std::size_t from = pick(blocks.size());
      core::Block moved = blocks[from];
      ++moved.version;
      blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(from));
      // The place is drawn after the erase, from the shortened list, so the block can land at
      // either end or back where it was.
      blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(pick(blocks.size() + 1)), moved);
    } else if (action == 6) {
      std::shuffle(blocks.begin(), blocks.end(), random);
    } else if (action == 7) {  // several at once
      // Drops fewer than half from the front: with 8 blocks pick gives 0 to 7, halved to 0 to 3.
      // At least one block is left before the new tail is added and swapped with the front.
      blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(
                                                        pick(blocks.size()) / 2));
      blocks.push_back(paragraph("tail " + std::to_string(next_text++)));
      if (!blocks.empty()) std::swap(blocks.front(), blocks.back());
    } else if (action == 8) {  // a list naming one id twice
      // The copy goes to the front and the original stays behind it. As the later index wins, x,
      // y, x leaves y at 1 and x at 2.
      if (!blocks.empty()) blocks.insert(blocks.begin(), blocks[pick(blocks.size())]);
    } else if (action == 9) {
      blocks.clear();
    }
    // What the change-set store does: the document row first (its trigger re-indexes the
    // document as stored), then the blocks; now and then the document leaves the index.
    clock.advance(1'000);
    const std::string now = stored_timestamp_text(clock.now());
    // About one step in seven archives the document. The next active step must bring its entries
    // back, also those of blocks that did not change meanwhile.
    const char* status = pick(7) == 0 ? "\"archived\"" : "\"active\"";
    const std::string title = "Title " + std::to_string(step % 4);
    for (Twin* twin : {&incremental, &reference, &kept}) {
      ASSERT_TRUE(twin->conn().execute(
          "UPDATE documents SET title = ?1, status_json = ?2, updated_at = ?3 WHERE id = 'doc'",
          {title, status, now}));
    }
    auto a = run_write_transaction(incremental.conn(), [&](Connection& c) {
      return write_document_blocks(c, document, clock);
    });
    auto b = run_write_transaction(reference.conn(), [&](Connection& c) {
      return rewrite_every_row(c, document, now);
    });
    // Happens once, at step 0, after the document row was updated and before the blocks are
    // written. From then on the copy is carried from write to write.
    if (!held) {
      auto read = detail::load_document_with_rows(kept.conn(), "doc");
      ASSERT_TRUE(read && read->has_value());
      held = std::move(**read);
    }
    std::vector<detail::StoredBlockSide> written;
    auto k = run_write_transaction(kept.conn(), [&](Connection& c) {
      const auto views = detail::stored_block_views(*held);
      detail::KnownRows known;
      // The old blocks are passed for comparison just when the copy is marked canonical. Without
      // that mark the writer has the row texts in the views to compare with.
      if (held->canonical) known.blocks = &held->document.blocks;
      return detail::write_document_blocks_over(c, document, views, now, known, &written);
    });
    // The writers must agree on whether a step succeeds, not just on the rows. Comparing the dumps
    // alone would miss an error that changed nothing.
    ASSERT_EQ(a.has_value(), b.has_value());
    ASSERT_EQ(k.has_value(), b.has_value());
    ASSERT_EQ(dump(incremental.conn(), kDumpBlocks), dump(reference.conn(), kDumpBlocks));
    ASSERT_EQ(dump(kept.conn(), kDumpBlocks), dump(reference.conn(), kDumpBlocks));
    for (Twin* twin : {&incremental, &kept}) {
      ASSERT_EQ(dump(twin->conn(), kDumpIndex), dump(reference.conn(), kDumpIndex));
      ASSERT_EQ(dump(twin->conn(), kDumpMatches), dump(reference.conn(), kDumpMatches));
      ASSERT_TRUE(index_consistent(twin->conn()));
    }
    // The copy the write leaves must be what reading the file gives; a list naming an id twice
    // leaves rows that differ from it, so the copy is read again then (as a repository does
    // when its copy no longer matches).
    std::unordered_set<std::string> ids;
    bool repeated = false;
    // The insert is evaluated for each block, since |= does not short-circuit, so the set is
    // complete even after the first repeat.
    for (const core::Block& block : document.blocks) repeated |= !ids.insert(block.id).second;
    auto fresh = detail::load_document_with_rows(kept.conn(), "doc");
    ASSERT_TRUE(fresh && fresh->has_value());
    if (repeated || !k) {
      held = std::move(**fresh);
    } else {
      // The SQL update above changed title, status and time in the row but not in the local
      // document. These fields are taken from the fresh read, so the comparison is about the
      // blocks and the side texts the writer handed back.
      core::Document as_written = document;
      as_written.revision = (*fresh)->document.revision;
      as_written.title = (*fresh)->document.title;
      as_written.status = (*fresh)->document.status;
      as_written.updated_at = (*fresh)->document.updated_at;
      held = detail::loaded_as_written(std::move(as_written), std::move(written));
      ASSERT_TRUE(*held == **fresh);
    }
    auto loaded = load_document(incremental.conn(), "doc");
    ASSERT_TRUE(loaded && loaded->has_value());
    // Goes on from the stored list, so a repeated id from action 8 does not stay in the list for
    // later steps.
    document.blocks = (*loaded)->blocks;  // a list with a repeated id leaves one row of it
  }
}

// Change sets committed through a repository, applied in place over its kept copy (as an edit
// left it, or as a read made it) or over the rows read from the file when the copy was dropped,
// beside the plain form of the same change: the engine on a copy, the document row, then every
// block row upserted at its index. Refused changes, which leave a copy changed halfway, come
// in between.
TEST(DocumentBlockWriter, ChangesAppliedInPlaceLeaveTheRowsAndIndexOfAFullRewrite) {
  core::FakeClock clock(at("2025-03-01T08:30:00Z"));
  Twin committed = open_twin(clock);
  Twin reference = open_twin(clock);
  std::mt19937 random(20251216);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };

  // The last accepted state. A change takes its base revision, hashes and title from here, and a
  // refused change leaves it as it is.
  core::Document current;
  current.id = "doc";
  current.workspace_id = "ws";
  current.title = "Start";
  current.created_at = clock.now();
  current.updated_at = clock.now();
  for (int i = 0; i < 12; ++i) current.blocks.push_back(paragraph("seed " + std::to_string(i)));
  for (Twin* twin : {&committed, &reference}) {
    ASSERT_TRUE(run_write_transaction(twin->conn(), [&](Connection& c) -> StorageStatus {
      if (auto done = insert_document_row(c, current, false); !done) return done;
      return write_document_blocks(c, current, clock);
    }));
  }

  int next_text = 0;
  // Counted so that the check at the end can prove that refusals really took place. Without it the
  // run could lose that part of its purpose unnoticed.
  int refused = 0;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::vector<core::Block>& blocks = current.blocks;
    std::vector<core::PatchOperation> operations;
    // Hashes are quoted from the state before the change set. A block that an earlier operation
    // replaced has another hash by then, so later operations keep away from it.
    std::unordered_set<std::string> used;
    // A block no earlier operation of the list names, when there is one.
    auto untouched = [&]() -> const core::Block* {
      // Eight random tries and then null, so the search ends even when nearly every block has been
      // named.
      for (int tries = 0; tries < 8; ++tries) {
        const core::Block& block = blocks[pick(blocks.size())];
        if (!used.contains(block.id)) return &block;
      }
      return nullptr;
    };
    // Three changes in four have one operation; the others have two or three.
    const std::size_t count = pick(4) == 0 ? 2 + pick(2) : 1;
    for (std::size_t j = 0; j < count; ++j) {
      const core::Block* block = untouched();
      if (block == nullptr) break;
      switch (pick(9)) {
        case 0:
        case 1:
          operations.emplace_back(
              core::ReplaceBlock{block->id, block->content_hash,
                                 paragraph_content("text " + std::to_string(next_text++))});
          used.insert(block->id);
          break;
        case 2: {  // the same text under another kind
          core::BlockContent content = paragraph_content(block->content);
          content.kind = block->kind == core::BlockKind::Quote ? core::BlockKind::Paragraph
                                                               : core::BlockKind::Quote;
          operations.emplace_back(core::ReplaceBlock{block->id, block->content_hash, content});
          used.insert(block->id);
          break;
        }
        case 3: {
          core::Block inserted = paragraph("inserted " + std::to_string(next_text++));
          // The new block's id is marked and not the anchor's: the insert leaves the anchor's
          // content as it was, so a later operation may still name it with the same hash.
          used.insert(inserted.id);
          if (pick(4) == 0) {
            operations.emplace_back(core::InsertBlock{std::nullopt, std::nullopt, inserted});
          } else {
            operations.emplace_back(core::InsertBlock{block->id, block->content_hash, inserted});
          }
          break;
        }
        case 4:
          operations.emplace_back(core::DeleteBlock{block->id, block->content_hash});
          used.insert(block->id);
          break;
        case 5:
        case 6: {
          // Marked before the anchor is drawn, so a block is never moved behind itself.
          used.insert(block->id);
          const core::Block* anchor = pick(4) == 0 ? nullptr : untouched();
          if (anchor == nullptr) {
            operations.emplace_back(
                core::MoveBlock{block->id, block->content_hash, std::nullopt, std::nullopt});
          } else {
            operations.emplace_back(
                core::MoveBlock{block->id, block->content_hash, anchor->id, anchor->content_hash});
          }
          break;
        }
        // A rename is guarded too: it quotes the title it expects to replace. With five titles in
        // turn, the new one may equal the old.
        case 7:
          operations.emplace_back(
              core::RenameDocument{current.title, "Title " + std::to_string(step % 5)});
          break;
        case 8:  // a guard that no longer holds
          operations.emplace_back(core::DeleteBlock{block->id, std::string(64, '0')});
          used.insert(block->id);
          break;
      }
    }
    if (operations.empty()) continue;
    // One step in eight makes the copy unusable by a direct write, and one in eight of the rest
    // replaces it by a fresh read. The remaining steps use whatever the previous commit left.
    if (pick(8) == 0) {
      // A write the kept copy cannot see drops it; the change then reads the rows.
      ASSERT_TRUE(
          committed.conn().execute("UPDATE documents SET sync_status = 'local' WHERE id = 'doc'"));
    } else if (pick(8) == 0) {
      // The copy of a read, whose row texts are not known to be the writer's own.
      committed.repository.document_cache().entry.reset();
      // With the entry gone, borrowing has to read the file and keeps what it read for the commit
      // that follows.
      ASSERT_TRUE(borrow_document(committed.repository, "doc"));
    }

    clock.advance(1'000);
    core::ChangeSet change;
    change.id = core::new_uuid_v7_string();
    change.workspace_id = "ws";
    change.document_id = "doc";
    change.device_id = committed.repository.default_device_id();
    change.base_revision = current.revision;
    change.actor = core::ChangeActor::Human;
    change.operations = std::move(operations);
    change.created_at = clock.now();

    // Half the changes lend the kept copy to their answer, which mostly comes back.
    const bool lend = pick(2) == 0;
    auto stored = lend ? commit_change_set_lending(committed.repository, change)
                       : commit_change_set(committed.repository, change);
    // The reference result: the engine applied to the unchanged document, with no cache or
    // database involved.
    auto applied = core::apply_change_set(current, change);
    // Both sides must accept or refuse alike. After a refusal the reference is not written, so the
    // dumps below then show that the refused commit left no trace either.
    ASSERT_EQ(stored.has_value(), applied.has_value());
    if (!applied) {
      ++refused;
    } else {
      const std::string now = stored_timestamp_text(clock.now());
      const core::Document& next = applied->document;
      ASSERT_TRUE(run_write_transaction(reference.conn(), [&](Connection& c) -> StorageStatus {
        // The document row goes before the blocks, in the order a commit uses, because its trigger
        // indexes the document again from the rows as they stand at that moment.
        ORBEL_TRY_AS(
            c.execute(
                "UPDATE documents SET title = ?1, revision = ?2, updated_at = ?3 WHERE id = 'doc'",
                {next.title, next.revision, stored_timestamp_text(next.updated_at)}),
            StorageError);
        return rewrite_every_row(c, next, now);
      }));
      // Compared before the document may be given back, since giving it back moves it out of the
      // answer.
      ASSERT_EQ(stored->document, next);
      ASSERT_EQ(stored->inverse_operations, applied->inverse_operations);
      // One lent answer in four is not returned. The next change must then manage without a kept
      // copy.
      if (lend && pick(4) != 0) {
        give_back_document(committed.repository, std::move(stored->document));
      }
      current = next;
    }
    ASSERT_EQ(dump(committed.conn(), kDumpBlocks), dump(reference.conn(), kDumpBlocks));
    ASSERT_EQ(dump(committed.conn(), kDumpIndex), dump(reference.conn(), kDumpIndex));
    ASSERT_EQ(dump(committed.conn(), kDumpMatches), dump(reference.conn(), kDumpMatches));
    ASSERT_TRUE(index_consistent(committed.conn()));
    // The copy kept for the next change is what the file holds.
    auto kept = borrow_document(committed.repository, "doc");
    ASSERT_TRUE(kept);
    auto fresh = load_document(committed.conn(), "doc");
    ASSERT_TRUE(fresh && fresh->has_value());
    ASSERT_EQ(**kept, **fresh);
    ASSERT_EQ(**fresh, current);
  }
  EXPECT_GT(refused, 20);
}

// The short-term gram index of document "doc", each gram beside the row it was indexed for.
std::vector<std::string> gram_rows(Connection& c) {
  // The instance form of fts5vocab has one row for each occurrence of a term, with the document it
  // occurs in. It is made in the temp schema, so the compared databases stay unchanged, and IF NOT
  // EXISTS allows the call once per round on one connection.
  if (!c.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.gram_terms USING "
              "fts5vocab(main, workspace_search_grams, 'instance')")) {
    throw std::runtime_error("fts5vocab");
  }
  // FTS5 names the columns of its content table by index, so c1 to c3 are the second to fourth
  // columns. The join to the content row replaces row numbers, which may differ between the two
  // databases, by values that can be compared.
  return dump(c,
              "SELECT v.term, s.c1, s.c2 FROM temp.gram_terms v JOIN workspace_search_content s "
              "ON s.id = v.doc WHERE s.c3 = 'doc' ORDER BY 1, 2, 3");
}

// New rows go in many to a statement. Runs of new rows around the statement sizes, between rows
// that stay, change, move or go, beside the row-by-row rewrite: the same rows, the same index
// entries and grams; and the copy kept from the write (its new rows' side texts) is the file's.
TEST(DocumentBlockWriter, RunsOfNewRowsLeaveTheRowsAndIndexOfARowByRowWrite) {
  struct Case {
    std::string_view name;
    int run;             // new rows in each run
    int variable_limit;  // 0: the connection's own
  };
  // Full statements take 256 rows and small ones 16. So 15 is one short of a small statement, and
  // 2 * 256 + 3 * 16 + 5 = 565 needs two full, three small and five single rows. 47 would be two
  // small statements and fifteen single rows, had the limit of 100 parameters not forced shorter
  // ones.
  const Case cases[] = {
      {"shorter than a small statement", 15, 0},
      {"one small statement", 16, 0},
      {"full statements, small ones and single rows", 2 * 256 + 3 * 16 + 5, 0},
      {"statements cut to a lowered parameter limit", 47, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::FakeClock clock(at("2025-03-01T08:30:00Z"));
    Twin batched = open_twin(clock);
    Twin reference = open_twin(clock);
    // The limit is lowered on the batched side alone. The reference binds one parameter per block
    // in its delete and would fail under it.
    if (c.variable_limit > 0) batched.conn().set_limit(Limit::VariableNumber, c.variable_limit);
    int next = 0;
    // The counter is shared by all runs of a case, so no two new blocks have the same text and a
    // mixed-up row shows in the dumps.
    const auto run = [&] {
      std::vector<core::Block> out;
      for (int i = 0; i < c.run; ++i) out.push_back(paragraph("new text " + std::to_string(next++)));
      return out;
    };
    core::Document document;
    document.id = "doc";
    document.workspace_id = "ws";
    document.title = "Runs";
    document.created_at = clock.now();
    document.updated_at = clock.now();
    for (int i = 0; i < 6; ++i) document.blocks.push_back(paragraph("seed " + std::to_string(i)));
    for (Twin* twin : {&batched, &reference}) {
      ASSERT_TRUE(run_write_transaction(twin->conn(), [&](Connection& conn) -> StorageStatus {
        ORBEL_TRY(insert_document_row(conn, document, false));
        // Both sides are seeded by the row-by-row form, so a difference found later comes from the
        // rounds and not from the start.
        return rewrite_every_row(conn, document, stored_timestamp_text(clock.now()));
      }));
    }
    const std::vector<core::Block> seeds = document.blocks;
    // Round 0 uses write_document_blocks. Round 1 passes rows loaded beforehand to the lower
    // function, which also hands back the side texts needed to rebuild a copy.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      std::vector<core::Block> blocks;
      const auto append = [&](std::vector<core::Block> more) {
        for (core::Block& b : more) blocks.push_back(std::move(b));
      };
      if (round == 0) {
        // A run first, one after a changed row, one at the end; seed 4 goes.
        append(run());
        blocks.insert(blocks.end(), seeds.begin(), seeds.begin() + 3);
        // The block at the back is seed 2 here, so the second run follows a row that must be
        // updated, while seeds 0 and 1 just move.
        blocks.back().content = "seed 2, changed";
        ++blocks.back().version;
        core::refresh_block_hash(blocks.back());
        append(run());
        blocks.push_back(seeds[3]);
        blocks.push_back(seeds[5]);
        append(run());
      } else {
        // The stored rows reversed, with runs between them.
        auto loaded = load_document(reference.conn(), "doc");
        ASSERT_TRUE(loaded && loaded->has_value());
        std::vector<core::Block> stored = (*loaded)->blocks;
        std::reverse(stored.begin(), stored.end());
        // With runs of 15, round 0 left 3 * 15 + 5 = 50 rows. They are split 25 and 25, with one
        // run between the halves and one after them, 80 in all.
        const std::size_t half = stored.size() / 2;
        blocks.assign(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(half));
        append(run());
        blocks.insert(blocks.end(), stored.begin() + static_cast<std::ptrdiff_t>(half),
                      stored.end());
        append(run());
      }
      document.blocks = std::move(blocks);
      clock.advance(1'000);
      const std::string now = stored_timestamp_text(clock.now());
      std::optional<detail::LoadedDocument> held;
      if (round == 1) {
        auto read = detail::load_document_with_rows(batched.conn(), "doc");
        ASSERT_TRUE(read && read->has_value());
        // Read before the write, so the views describe the rows as they are when the writer
        // starts. Rows changed in between would make the copy wrong.
        held = std::move(**read);
      }
      std::vector<detail::StoredBlockSide> written;
      ASSERT_TRUE(run_write_transaction(batched.conn(), [&](Connection& conn) -> StorageStatus {
        if (!held) return write_document_blocks(conn, document, clock);
        const auto views = detail::stored_block_views(*held);
        detail::KnownRows known;
        if (held->canonical) known.blocks = &held->document.blocks;
        return detail::write_document_blocks_over(conn, document, views, now, known, &written);
      }));
      ASSERT_TRUE(run_write_transaction(reference.conn(), [&](Connection& conn) {
        return rewrite_every_row(conn, document, now);
      }));
      ASSERT_EQ(dump(batched.conn(), kDumpBlocks), dump(reference.conn(), kDumpBlocks));
      ASSERT_EQ(dump(batched.conn(), kDumpIndex), dump(reference.conn(), kDumpIndex));
      ASSERT_EQ(dump(batched.conn(), kDumpMatches), dump(reference.conn(), kDumpMatches));
      ASSERT_EQ(gram_rows(batched.conn()), gram_rows(reference.conn()));
      ASSERT_TRUE(index_consistent(batched.conn()));
      if (held) {
        auto fresh = detail::load_document_with_rows(batched.conn(), "doc");
        ASSERT_TRUE(fresh && fresh->has_value());
        // The block writer does not report the fields of the document row, so they come from the
        // fresh read. What is tested is that the blocks and side texts agree with the file, those
        // of new rows included.
        core::Document as_written = document;
        as_written.revision = (*fresh)->document.revision;
        as_written.title = (*fresh)->document.title;
        as_written.status = (*fresh)->document.status;
        as_written.updated_at = (*fresh)->document.updated_at;
        ASSERT_TRUE(detail::loaded_as_written(std::move(as_written), std::move(written)) ==
                    **fresh);
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Rules and values

TEST(DocumentTitle, TrimsUnicodeWhiteSpace) {
  struct Case {
    const char* title;
    const char* expected;  // null: refused
  };
  // The ideographic space, the em space and the no-break space are trimmed like ASCII blanks. The
  // two spaces inside "Two  words" stay, since just the ends are touched.
  const Case cases[] = {
      {"  Plan\u3000", "Plan"},
      {"\t\nTwo  words \u00a0", "Two  words"},
      {"Plain", "Plain"},
      {"   ", nullptr},
      {"\u3000\u2003", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto title = normalize_document_title(c.title);
    if (c.expected == nullptr) {
      ASSERT_FALSE(title);
      EXPECT_EQ(title.error(), StorageError::invalid_data("document title cannot be empty"));
    } else {
      ASSERT_TRUE(title);
      EXPECT_EQ(*title, c.expected);
    }
  }
}

TEST(BlocksForWrite, FirstBrokenRuleInListOrder) {
  const core::Block good = block_with_id("a", "fine");
  core::Block zero_version = block_with_id("v", "fine");
  zero_version.version = 0;
  core::Block wrong_hash = block_with_id("h", "fine");
  // Has the length of a real hash, so it is refused for its value and not for its form.
  wrong_hash.content_hash = std::string(64, '0');
  core::Block upper_hash = block_with_id("u", "fine");
  // The same digest in capitals. The hash is compared as text, so it does not match.
  for (char& c : upper_hash.content_hash) c = static_cast<char>(std::toupper(c));
  core::Block oversized = block_with_id("big", "");
  // One byte over 1 MiB. The hash is refreshed afterwards so that size is the one rule the block
  // breaks.
  oversized.content.assign(1024 * 1024 + 1, 'x');
  core::refresh_block_hash(oversized);

  struct Case {
    const char* name;
    std::vector<core::Block> blocks;
    std::optional<StorageError> error;
  };
  // Rules are checked block by block, so the first bad block decides. In the last case the blank
  // id at index 1 is reported before the repeat of a at index 2. The id "a " counts as different
  // from "a", so ids are compared untrimmed.
  const std::vector<Case> cases = {
      {"valid", {good, block_with_id("a ", "trailing space is another id")}, std::nullopt},
      {"blank id", {block_with_id(" \u3000", "x")}, StorageError::empty_id("block")},
      {"repeated id", {good, block_with_id("a", "again")},
       StorageError::invalid_data("block ID a appears more than once")},
      {"version 0", {zero_version},
       StorageError::invalid_data("block v has a non-positive version")},
      {"hash of other content", {wrong_hash},
       StorageError::invalid_data("block h content hash does not match its content")},
      {"hash in upper case", {upper_hash},
       StorageError::invalid_data("block u content hash does not match its content")},
      {"blank id before a later repeat", {good, block_with_id("", "x"), good},
       StorageError::empty_id("block")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_blocks_for_write(c.blocks);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().debug_string();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.error);
    }
  }
  // Kept out of the table because this refusal comes from the document model and arrives wrapped
  // as a Domain error, of which just the kinds are compared.
  auto too_big = validate_blocks_for_write(std::vector<core::Block>{oversized});
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, StorageError::Kind::Domain);
  EXPECT_EQ(too_big.error().domain.kind, core::DomainError::Kind::InvalidBlock);
}

TEST(RequiredIdentifier, BlankIsRefusedUnderItsName) {
  // Blanks around an identifier are accepted; it is refused when nothing else is there. The line
  // separator in the next call counts as white space too.
  EXPECT_TRUE(require_non_blank_field("notebook", " n1 "));
  auto blank = require_non_blank_field("notebook", "\u2028 ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message, "notebook ID cannot be empty");
}

TEST(StoredTimestamp, ReadsOffsetsAndRefusesOthers) {
  EXPECT_EQ(parse_stored_timestamp("2025-03-01T16:30:00+08:00").value(),
            at("2025-03-01T08:30:00Z"));
  // A lower-case t and z are read like capitals, and all nine fraction digits are kept.
  EXPECT_EQ(parse_stored_timestamp("2025-03-01t08:30:00.123456789z").value(),
            at("2025-03-01T08:30:00.123456789Z"));
  // Without an offset the text does not name an instant, so it is refused and no zone is assumed.
  auto bad = parse_stored_timestamp("2025-03-01T08:30:00");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("invalid timestamp: ")) << bad.error().message;
  // The fraction is padded on the right: .1 becomes .100000000.
  EXPECT_EQ(stored_timestamp_text(at("2025-03-01T08:30:00.1Z")), "2025-03-01T08:30:00.100000000Z");
}

TEST(DocumentValues, EqualityIsFieldByField) {
  core::Document a;
  a.id = "d";
  a.workspace_id = "w";
  a.title = "T";
  core::Block block = block_with_id("b", "x");
  block.properties = core::JsonObject::from_members(
      {{"z", core::JsonValue(std::int64_t{1})}, {"a", core::JsonValue(true)}});
  a.blocks = {block};
  const core::Document copy = document_clone(a);
  EXPECT_TRUE(document_eq(a, copy));

  core::Document later = copy;
  // A nanosecond is the smallest step in which two times can differ, and it must be enough to make
  // the documents unequal.
  later.updated_at = *later.updated_at.add_nanos(1);
  EXPECT_FALSE(document_eq(a, later));

  core::Document reordered = copy;
  // The same members in the other order. Neither equality nor the stored text may depend on the
  // order in which they were given.
  reordered.blocks[0].properties = core::JsonObject::from_members(
      {{"a", core::JsonValue(true)}, {"z", core::JsonValue(std::int64_t{1})}});
  EXPECT_TRUE(document_eq(a, reordered));
  std::string one;
  std::string other;
  core::serialize_block_properties(one, a.blocks[0].properties);
  core::serialize_block_properties(other, reordered.blocks[0].properties);
  EXPECT_EQ(one, other);

  core::Document as_float = copy;
  // 1.0 and 1 have the same numeric value, but a float and an integer count as different
  // properties.
  as_float.blocks[0].properties = core::JsonObject::from_members(
      {{"z", core::JsonValue(core::JsonNumber::from_f64(1.0))}, {"a", core::JsonValue(true)}});
  EXPECT_FALSE(document_eq(a, as_float));

  core::BlockContent content = paragraph_content("x");
  core::BlockContent with_source = content;
  // The visible text is the same, but the markdown source is part of the content, so its presence
  // alone makes the two differ.
  with_source.markdown_source = "x";
  EXPECT_TRUE(block_content_eq(content, paragraph_content("x")));
  EXPECT_FALSE(block_content_eq(content, with_source));
}

}  // namespace
}  // namespace orbel::storage
