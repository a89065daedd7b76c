#include "check.hpp"

#include <fmt/format.h>

#include <string_view>

#include "orbel/storage/database/migrations.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"

namespace orbel::tools {
namespace {

using orbel::storage::Row;

// A query whose rows each describe one problem (an empty answer is sound).
struct Check {
  // Put before each row the query returns, so one label can head several problem lines.
  std::string_view what;
  // Run with no bound values, and only its first column is read, so that column has to name the
  // offending record by itself.
  std::string_view sql;
};

// The search index is looked up through its content table, where c1, c2 and c3 hold result_kind,
// entity_id and container_id and a B-tree index covers (c1, c2): FTS5 can compare its UNINDEXED
// columns only by reading every row, which made one lookup per block a pass over the index each.
constexpr Check kChecks[] = {
    {"foreign key violation", "SELECT \"table\" || ' row ' || coalesce(rowid, '?') || ' -> ' || parent "
                              "FROM pragma_foreign_key_check"},
    {"default workspaces (exactly one expected)",
     "SELECT 'found ' || count(*) FROM workspaces WHERE is_default = 1 HAVING count(*) <> 1"},
    {"default devices (exactly one expected)",
     "SELECT 'found ' || count(*) FROM devices WHERE is_default = 1 HAVING count(*) <> 1"},
    {"default workspace without an Inbox",
     "SELECT w.id FROM workspaces w WHERE w.is_default = 1 AND NOT EXISTS "
     "(SELECT 1 FROM documents d WHERE d.workspace_id = w.id AND d.is_inbox = 1)"},
    {"document without blocks",
     "SELECT d.id FROM documents d WHERE NOT EXISTS (SELECT 1 FROM blocks b WHERE b.document_id "
     "= d.id)"},
    {"block positions not 0..n-1",
     "SELECT document_id FROM blocks GROUP BY document_id HAVING min(position) <> 0 OR "
     "max(position) <> count(*) - 1 OR count(DISTINCT position) <> count(*)"},
    {"search rows of documents that are not active",
     "SELECT s.c2 FROM workspace_search_content s WHERE s.c1 = 'document' AND NOT EXISTS "
     "(SELECT 1 FROM documents d WHERE d.id = s.c2 AND d.status_json = '\"active\"')"},
    {"active documents missing from the search index",
     "SELECT d.id FROM documents d WHERE d.status_json = '\"active\"' AND NOT EXISTS (SELECT 1 "
     "FROM workspace_search_content s WHERE s.c1 = 'document' AND s.c2 = d.id)"},
    {"blocks of active documents missing from the search index",
     "SELECT b.id FROM blocks b JOIN documents d ON d.id = b.document_id WHERE d.status_json = "
     "'\"active\"' AND NOT EXISTS (SELECT 1 FROM workspace_search_content s WHERE s.c1 = "
     "'document_block' AND s.c2 = b.id)"},
};

}  // namespace

std::expected<std::vector<std::string>, std::string> check_workspace_database(
    storage::Connection& conn) {
  std::vector<std::string> problems;
  auto integrity =
      conn.query_all("PRAGMA integrity_check", {}, [](const Row& row) { return row.column_text(0); });
  if (!integrity) {
    return std::unexpected(
        fmt::format("integrity check failed: {}", integrity.error().to_string()));
  }
  for (const std::string& line : *integrity) {
    if (line != "ok") problems.push_back(fmt::format("integrity: {}", line));
  }
  auto version = storage::read_schema_version(conn);
  if (!version) return std::unexpected(version.error().to_string());
  if (*version != storage::kWorkspaceSchemaVersion) {
    problems.push_back(fmt::format("schema version {}, expected {} (run orbel-db init to migrate)",
                                   *version, storage::kWorkspaceSchemaVersion));
    // Stops here because the queries below would fail or mislead on another schema. Integrity
    // problems already found are still returned.
    return problems;
  }
  // For block positions, 0, 1, 3 fail because the maximum 3 is not 3 - 1, while 0, 0, 2 pass the
  // minimum and maximum tests and are caught by the distinct count, 2 against 3. The
  // default-record counts have no GROUP BY, so an empty table still gives a row, "found 0".
  for (const Check& c : kChecks) {
    auto rows = conn.query_all(c.sql, {}, [](const Row& row) { return row.column_text(0); });
    if (!rows) {
      problems.push_back(fmt::format("{}: query failed: {}", c.what, rows.error().to_string()));
      // One query that cannot run does not keep the others from reporting.
      continue;
    }
    for (const std::string& row : *rows) problems.push_back(fmt::format("{}: {}", c.what, row));
  }
  return problems;
}

}  // namespace orbel::tools
