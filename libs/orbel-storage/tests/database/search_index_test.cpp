// The full-text index's triggers find the rows they replace through B-tree indexes on the index's
// content table, and restamp a document's rows in place when only its updated_at changes. These
// tests hold them to the triggers first written, which found the rows by reading the whole index
// and re-inserted every row of a touched document: the same writes must leave the same rows,
// sizes and matches, and no statement of a trigger may read the index from end to end. The
// index of one- and two-character grams follows the same writes, and an upgraded file gets it
// filled from the rows it holds.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../../src/database/schema/migration_steps_internal.hpp"
#include "../support/sqlite_test_util.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "schema_fixture.hpp"

namespace {

using orbel::storage::Connection;
using orbel::storage::migration_steps::kCurrentSchemaVersion;
using orbel::storage::migration_steps::run_migration_steps;
using orbel::storage::testing::open_current_schema;
using orbel::storage::testing::open_schema_at;
using orbel::storage::testing_support::ok;
using orbel::storage::testing_support::rows;

// The last version whose triggers delete by the UNINDEXED columns: step 25 replaces them.
constexpr std::uint32_t kScanningVersion = 25;

void exec(Connection& conn, std::string_view script) {
  ASSERT_TRUE(ok(conn.exec(script))) << script;
}

// ---------------------------------------------------------------------------------------------
// Same writes, same index

// Ids are shared across kinds on purpose: "x" is a document, a block, a source file and a chunk,
// and document "f1" has the id of a source file, so that a lookup that forgets the kind, or
// mixes up entity and container, takes another kind's rows with it.
constexpr std::string_view kSeed = R"sql(
INSERT INTO workspaces (id, name, is_default, created_at, updated_at)
VALUES ('w1', 'One', 1, 't', 't'), ('w2', 'Two', 0, 't', 't');
INSERT INTO documents (id, workspace_id, title, status_json, created_at, updated_at)
VALUES ('x', 'w1', '会议纪要', '"active"', 't', 'T1'),
       ('f1', 'w1', 'Plans', '"active"', 't', 'T2'),
       ('d3', 'w1', 'Archive', '"archived"', 't', 'T3'),
       ('d4', 'w2', 'Elsewhere', '"active"', 't', 'T4');
INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, content_hash,
                    version, created_at, updated_at)
VALUES ('b1', 'x', 0, '"paragraph"', '讨论季度预算与人员安排', '{}', 'h', 1, 't', 't'),
       ('b2', 'x', 1, '"paragraph"', 'second paragraph of the minutes', '{}', 'h', 1, 't', 't'),
       ('x', 'f1', 0, '"heading"', 'plan for the quarter', '{}', 'h', 1, 't', 't'),
       ('b4', 'f1', 1, '"paragraph"', '季度目标', '{}', 'h', 1, 't', 't'),
       ('b5', 'd3', 0, '"paragraph"', 'archived text', '{}', 'h', 1, 't', 't'),
       ('b6', 'd4', 0, '"paragraph"', 'other workspace quarter', '{}', 'h', 1, 't', 't');
INSERT INTO source_files (source_file_id, workspace_id, file_name, media_type, format, byte_size,
                          content_hash, modified_at, lifecycle, parse_status, local_path,
                          created_at, updated_at)
VALUES ('x', 'w1', 'report.pdf', 'application/pdf', 'pdf', 10, printf('%.64c', 'a'), 't',
        'workspace_knowledge', 'pending', 'x.pdf', 't', 'F1'),
       ('f1', 'w1', 'notes.md', 'text/markdown', 'markdown', 5, printf('%.64c', 'b'), 't',
        'workspace_knowledge', 'pending', 'f1.md', 't', 'F2'),
       ('f3', 'w1', 'draft.md', 'text/markdown', 'markdown', 5, printf('%.64c', 'c'), 't',
        'temporary', 'pending', 'f3.md', 't', 'F3');
INSERT INTO source_chunks (chunk_id, source_file_id, ordinal, heading, page_number, text,
                           content_hash)
VALUES ('x', 'x', 0, '摘要', 3, '季度收入增长', printf('%.64c', 'a')),
       ('k2', 'x', 1, NULL, 4, 'quarter revenue', printf('%.64c', 'a')),
       ('b1', 'f1', 0, 'Intro', NULL, 'notes about the plan', printf('%.64c', 'a')),
       ('k4', 'f3', 0, NULL, NULL, 'draft quarter', printf('%.64c', 'a'));
)sql";

struct WriteStep {
  std::string_view what;
  std::string_view sql;
};

// Every trigger, over rows that share ids with other kinds, and the FTS5 commands in between.
const WriteStep kWrites[] = {
    {"seed", kSeed},
    {"block content edited", "UPDATE blocks SET content = 'edited quarter plan' WHERE id = 'x'"},
    {"block moved and reordered, no index change",
     "UPDATE blocks SET position = 9, kind_json = '\"quote\"' WHERE id = 'b2'"},
    {"block moved to another active document",
     "UPDATE blocks SET document_id = 'x', position = 5 WHERE id = 'b4'"},
    {"block moved into an archived document",
     "UPDATE blocks SET document_id = 'd3', position = 5 WHERE id = 'b2'"},
    {"document renamed", "UPDATE documents SET title = 'Minutes', updated_at = 'T5' WHERE id = 'x'"},
    {"document edited (updated_at only)", "UPDATE documents SET updated_at = 'T6' WHERE id = 'f1'"},
    {"document archived", "UPDATE documents SET status_json = '\"archived\"' WHERE id = 'f1'"},
    {"archived document restored",
     "UPDATE documents SET status_json = '\"active\"', updated_at = 'T7' WHERE id = 'd3'"},
    {"document moved to another workspace",
     "UPDATE documents SET workspace_id = 'w2' WHERE id = 'x'"},
    {"every document touched at once", "UPDATE documents SET updated_at = 'T8'"},
    {"document row rewritten as an edit writes it",
     "UPDATE documents SET workspace_id = workspace_id, title = title, status_json = "
     "status_json, updated_at = 'T10' WHERE id = 'd4'"},
    {"document row rewritten unchanged",
     "UPDATE documents SET title = title, updated_at = updated_at WHERE id = 'd4'"},
    {"blocks inserted into active and archived documents", R"sql(
       INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json,
                           content_hash, version, created_at, updated_at)
       VALUES ('b7', 'x', 7, '"paragraph"', 'late quarter note', '{}', 'h', 1, 't', 't'),
              ('b8', 'f1', 8, '"paragraph"', 'quiet', '{}', 'h', 1, 't', 't'),
              ('f1', 'd4', 8, '"paragraph"', 'block named like a file', '{}', 'h', 1, 't', 't');
     )sql"},
    {"block deleted", "DELETE FROM blocks WHERE id = 'b1'"},
    {"index rebuilt", "INSERT INTO workspace_search (workspace_search) VALUES ('rebuild')"},
    {"source file renamed",
     "UPDATE source_files SET file_name = 'final.pdf', updated_at = 'F4' WHERE source_file_id = 'x'"},
    {"source file made temporary",
     "UPDATE source_files SET lifecycle = 'temporary' WHERE source_file_id = 'f1'"},
    {"temporary source file made knowledge",
     "UPDATE source_files SET lifecycle = 'workspace_knowledge' WHERE source_file_id = 'f3'"},
    {"chunks changed and moved", R"sql(
       UPDATE source_chunks SET heading = NULL, page_number = 8 WHERE chunk_id = 'x';
       UPDATE source_chunks SET text = 'quarter revenue, revised' WHERE chunk_id = 'k2';
       UPDATE source_chunks SET source_file_id = 'f3', ordinal = 1 WHERE chunk_id = 'k2';
       UPDATE source_chunks SET ordinal = 5 WHERE chunk_id = 'k4';
     )sql"},
    {"chunks inserted", R"sql(
       INSERT INTO source_chunks (chunk_id, source_file_id, ordinal, heading, page_number, text,
                                  content_hash)
       VALUES ('k5', 'x', 2, 'Late', 1, 'added quarter', printf('%.64c', 'a')),
              ('d4', 'f1', 1, NULL, NULL, 'chunk named like a document', printf('%.64c', 'a'));
     )sql"},
    {"index optimized", "INSERT INTO workspace_search (workspace_search) VALUES ('optimize')"},
    {"chunk deleted", "DELETE FROM source_chunks WHERE chunk_id = 'x'"},
    {"source file deleted with its chunks", "DELETE FROM source_files WHERE source_file_id = 'x'"},
    {"index segments merged",
     "INSERT INTO workspace_search (workspace_search, rank) VALUES ('merge', 16)"},
    {"document deleted with its blocks", "DELETE FROM documents WHERE id = 'x'"},
    {"documents renamed after the delete",
     "UPDATE documents SET title = title || ' (kept)', updated_at = 'T9'"},
};

// Every row of the index with the per-row sizes bm25 reads, and ranked matches with their
// scores and snippets. Rowids are left out: a restamped row keeps its rowid where the first
// triggers gave it a new one, and with it the inverted index's pages differ in layout.
std::vector<std::string> index_state(Connection& conn) {
  std::vector<std::string> state = rows(
      conn, "SELECT c0, c1, c2, c3, c4, c5, c6, c7, hex(sz) FROM workspace_search_content "
            "JOIN workspace_search_docsize USING (id) ORDER BY c1, c2, c3, c0, c7");
  for (std::string_view term : {"\"quarter\"", "\"季度目\" OR \"季度预\" OR \"季度收\"", "\"plan\" OR \"note\""}) {
    for (std::string& line :
         rows(conn, "SELECT result_kind, entity_id, printf('%.17g', bm25(workspace_search, 0.0, "
                    "0.0, 0.0, 0.0, 4.0, 1.0, 0.0, 0.0)) AS score, snippet(workspace_search, 5, "
                    "'[', ']', '~', 4) FROM workspace_search WHERE workspace_search MATCH '" +
                    std::string(term) + "' ORDER BY score, result_kind, entity_id")) {
      state.push_back(std::string(term) + " " + line);
    }
  }
  return state;
}

// Both FTS5's own check of its index against its content and SQLite's of every table and
// B-tree index, including the two on the content table.
void expect_consistent(Connection& conn) {
  EXPECT_TRUE(ok(conn.exec(
      "INSERT INTO workspace_search (workspace_search) VALUES ('integrity-check')")));
  EXPECT_EQ(rows(conn, "PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
}

// The gram index of short terms as the triggers kept it, against one built from scratch out of
// the full-text index's rows, gram by gram and row by row; and FTS5's own check of it.
void expect_grams_match_a_rebuild(Connection& conn) {
  exec(conn, R"sql(
    DROP TABLE IF EXISTS temp.grams_rebuilt;
    CREATE VIRTUAL TABLE temp.grams_rebuilt USING fts5 (
      text, content = '', detail = none, columnsize = 0, tokenize = 'workspace_grams');
    INSERT INTO temp.grams_rebuilt (rowid, text)
    SELECT id, CASE WHEN c1 IN ('document', 'source') THEN c4 ELSE c5 END
    FROM workspace_search_content;
    CREATE VIRTUAL TABLE IF NOT EXISTS temp.grams_kept_terms
      USING fts5vocab(main, workspace_search_grams, 'instance');
    CREATE VIRTUAL TABLE IF NOT EXISTS temp.grams_rebuilt_terms
      USING fts5vocab(temp, grams_rebuilt, 'instance');
  )sql");
  const std::vector<std::string> rebuilt =
      rows(conn, "SELECT term, doc FROM temp.grams_rebuilt_terms ORDER BY term, doc");
  EXPECT_EQ(rows(conn, "SELECT term, doc FROM temp.grams_kept_terms ORDER BY term, doc"), rebuilt);
  EXPECT_TRUE(ok(conn.exec(
      "INSERT INTO workspace_search_grams (workspace_search_grams) VALUES ('integrity-check')")));
}

Connection open_scanning_schema() { return open_schema_at(kScanningVersion); }

struct IndexedForm {
  std::string_view name;
  Connection (*open)();
  // Writes made before the migration to the current version, which then runs over the rows
  // they left; 0 when `open` already gives the current version.
  std::size_t upgrade_after;
};

const IndexedForm kIndexedForms[] = {
    {"current schema", &open_current_schema, 0},
    {"file of the scanning form upgraded halfway", &open_scanning_schema, 11},
};

TEST(SearchIndexTest, SameWritesLeaveTheSameIndexAsTheScanningTriggers) {
  for (const IndexedForm& form : kIndexedForms) {
    SCOPED_TRACE(form.name);
    Connection scanning = open_scanning_schema();
    Connection indexed = form.open();
    for (std::size_t i = 0; i < std::size(kWrites); ++i) {
      const WriteStep& step = kWrites[i];
      SCOPED_TRACE(step.what);
      exec(scanning, step.sql);
      exec(indexed, step.sql);
      if (i + 1 == form.upgrade_after) {
        ASSERT_TRUE(ok(run_migration_steps(indexed, kScanningVersion, kCurrentSchemaVersion)));
      }
      const std::vector<std::string> expected = index_state(scanning);
      ASSERT_EQ(index_state(indexed), expected);
      expect_consistent(indexed);
      if (i + 1 >= form.upgrade_after) expect_grams_match_a_rebuild(indexed);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// How the deleting statements reach the index

// `statement` with each OLD.column reference replaced by a string literal, so that it can be
// planned on its own.
std::string without_old_row(std::string statement) {
  for (std::size_t at = statement.find("OLD."); at != std::string::npos;
       at = statement.find("OLD.", at)) {
    std::size_t end = at + 4;
    while (end < statement.size() &&
           (std::isalnum(static_cast<unsigned char>(statement[end])) != 0 ||
            statement[end] == '_')) {
      ++end;
    }
    statement.replace(at, end - at, "'an-id'");
  }
  return statement;
}

// The statements of the full-text triggers on `conn` that start with `verb`, by trigger name,
// ready to plan.
std::vector<std::pair<std::string, std::string>> trigger_statements(Connection& conn,
                                                                    std::string_view verb) {
  std::vector<std::pair<std::string, std::string>> deletes;
  for (const std::string& line :
       rows(conn, "SELECT name || char(1) || sql FROM sqlite_schema "
                  "WHERE type = 'trigger' AND sql LIKE '%workspace_search%' ORDER BY name")) {
    const std::size_t split = line.find('\x01');
    const std::string name = line.substr(0, split);
    const std::string sql = line.substr(split + 1);
    const std::size_t begin = sql.find("\nBEGIN\n");
    const std::size_t end = sql.rfind("END");
    if (begin == std::string::npos || end == std::string::npos || end < begin) {
      ADD_FAILURE() << "unexpected trigger text: " << sql;
      continue;
    }
    std::string body = sql.substr(begin + 7, end - begin - 7);
    std::size_t from = 0;
    while (from < body.size()) {
      std::size_t semicolon = body.find(';', from);
      if (semicolon == std::string::npos) semicolon = body.size();
      std::string statement = body.substr(from, semicolon - from);
      from = semicolon + 1;
      statement.erase(0, statement.find_first_not_of(" \n"));
      if (statement.starts_with(verb)) {
        deletes.emplace_back(name, without_old_row(std::move(statement)));
      }
    }
  }
  return deletes;
}

// An empty string when `plan` (the detail column of EXPLAIN QUERY PLAN) reaches the full-text
// table by rowid and its content table through an index only; otherwise the offending step.
// FTS5 names its rowid lookup with "=" in the index string after the colon; a plan with no
// constraint there reads every row.
std::string full_scan_in(const std::vector<std::string>& plan) {
  bool reaches_index = false;
  for (const std::string& step : plan) {
    if (step.starts_with("SCAN workspace_search VIRTUAL TABLE INDEX ")) {
      reaches_index = true;
      const std::string index_string = step.substr(step.find(':') + 1);
      if (index_string.find('=') == std::string::npos) return step;
    } else if (step.find("workspace_search_content") != std::string::npos) {
      if (!step.starts_with("SEARCH workspace_search_content USING ") ||
          step.find("INDEX") == std::string::npos) {
        return step;
      }
    }
  }
  return reaches_index ? std::string() : "the plan never reaches workspace_search";
}

struct PlanCase {
  std::string_view schema;
  Connection (*open)();
  bool scans;
};

const PlanCase kPlanCases[] = {
    {"step 3's triggers (the check sees their scans)", &open_scanning_schema, true},
    {"current schema", &open_current_schema, false},
};

TEST(SearchIndexTest, NoTriggerDeleteReadsTheWholeIndex) {
  for (const PlanCase& plan_case : kPlanCases) {
    SCOPED_TRACE(plan_case.schema);
    Connection conn = plan_case.open();
    const auto deletes = trigger_statements(conn, "DELETE");
    // Every trigger that replaces or removes rows was found and checked.
    std::vector<std::string> triggers;
    for (const auto& [trigger, statement] : deletes) {
      if (triggers.empty() || triggers.back() != trigger) triggers.push_back(trigger);
    }
    EXPECT_EQ(triggers, (std::vector<std::string>{
                            "blocks_search_delete", "blocks_search_update",
                            "documents_search_delete", "documents_search_update",
                            "source_chunks_search_delete", "source_chunks_search_update",
                            "source_files_search_delete", "source_files_search_update",
                        }));
    for (const auto& [trigger, statement] : deletes) {
      SCOPED_TRACE(trigger + ": " + statement);
      // EXPLAIN QUERY PLAN gives id|parent|notused|detail.
      std::vector<std::string> plan = rows(conn, "EXPLAIN QUERY PLAN " + statement);
      for (std::string& step : plan) {
        for (int column = 0; column < 3; ++column) step.erase(0, step.find('|') + 1);
      }
      const std::string scan = full_scan_in(plan);
      if (plan_case.scans) {
        EXPECT_FALSE(scan.empty());
      } else {
        EXPECT_EQ(scan, "");
      }
    }
  }
}

TEST(SearchIndexTest, TheRestampReachesTheContentTableThroughItsIndexes) {
  Connection conn = open_current_schema();
  const auto updates = trigger_statements(conn, "UPDATE");
  ASSERT_EQ(updates.size(), 2u);
  for (const auto& [trigger, statement] : updates) {
    SCOPED_TRACE(trigger + ": " + statement);
    EXPECT_EQ(trigger, "documents_search_restamp");
    EXPECT_TRUE(statement.starts_with("UPDATE workspace_search_content SET c7 = NEW.updated_at"));
    std::string planned = statement;
    planned.replace(planned.find("NEW.updated_at"), 14, "'T'");
    for (std::string step : rows(conn, "EXPLAIN QUERY PLAN " + planned)) {
      for (int column = 0; column < 3; ++column) step.erase(0, step.find('|') + 1);
      EXPECT_TRUE(step.starts_with("SEARCH workspace_search_content USING INDEX ")) << step;
    }
  }
}

}  // namespace
