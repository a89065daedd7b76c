// Merging the full-text indexes' segments in bounded steps, away from the edits' transactions.

#include <algorithm>
#include <array>
#include <optional>

#include "orbel/storage/documents/search.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"

namespace orbel::storage {

namespace {

// A positive budget: FTS5 then merges only levels of at least 'usermerge' (4) segments, or one
// whose merge is under way. A negative one would first put every segment on one level and merge
// the whole index, gigabytes at tens of thousands of notes, again after every edit.
constexpr std::array<std::string_view, 2> kMergeSteps = {
    "INSERT INTO workspace_search (workspace_search, rank) VALUES ('merge', ?1)",
    "INSERT INTO workspace_search_grams (workspace_search_grams, rank) VALUES ('merge', ?1)"};

StorageResult<std::int64_t> total_changes(Connection& conn) {
  auto changes = ORBEL_TRY_AS(conn.query_one("SELECT total_changes()", {},
                                             [](const Row& row) { return row.column_i64(0); }),
                              StorageError);
  return changes;
}

}  // namespace

StorageResult<bool> merge_search_index_step(Connection& connection, int page_budget) {
  std::optional<Transaction> write;
  if (!connection.in_transaction()) {
    write.emplace(ORBEL_TRY_AS(connection.transaction(TransactionMode::Immediate), StorageError));
  }
  const std::int64_t budget = std::max(page_budget, 1);
  bool merged = false;
  for (std::string_view step : kMergeSteps) {
    // The command's own row counts one change; a merge that wrote segments counts more.
    const std::int64_t before = ORBEL_TRY(total_changes(connection));
    ORBEL_TRY_AS(connection.execute(step, {budget}), StorageError);
    const std::int64_t after = ORBEL_TRY(total_changes(connection));
    merged = merged || after - before >= 2;
  }
  if (write) ORBEL_TRY_AS(write->commit(), StorageError);
  return merged;
}

}  // namespace orbel::storage
