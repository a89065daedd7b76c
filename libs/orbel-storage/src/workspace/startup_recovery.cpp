/*
 * Settles rows that a stopped process left in the middle of work, as one step of opening a
 * database. run_startup_recoveries runs its recoveries in a fixed order and returns at the first
 * error, so later ones are then not tried. The two defined here each do their work inside one
 * write transaction and take the time from the repository's clock.
 */
#include "orbel/storage/workspace/startup_recovery.hpp"

#include <string>
#include <vector>

#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"

namespace orbel::storage {

namespace {

constexpr std::string_view kInterruptedParseError = "上次解析因应用退出而中断，请重试";

// A file that has a task_source_files row is passed over, so a parse that belongs to a task keeps
// its 'parsing' status here.
StorageStatus fail_parses(Connection& conn, const std::string& now) {
  auto ids = ORBEL_TRY_AS(
      conn.query_all(
          "SELECT source_file_id FROM source_files WHERE parse_status = 'parsing' AND NOT EXISTS "
          "(SELECT 1 FROM task_source_files WHERE task_source_files.source_file_id = "
          "source_files.source_file_id) ORDER BY updated_at, source_file_id",
          {}, [](const Row& row) { return row.column_text(0); }),
      StorageError);
  for (const std::string& id : ids) {
    // Chunks of the half-done parse are dropped so that the zero chunk_count and null
    // chunk_set_hash written below agree with what is stored.
    ORBEL_TRY_AS(conn.execute("DELETE FROM source_chunks WHERE source_file_id = ?1", {id}),
                 StorageError);
    ORBEL_TRY_AS(
        conn.execute(
            "UPDATE source_files SET parse_status = 'failed', extraction_strategy = NULL, "
            "parse_error = ?2, chunk_count = 0, chunk_set_hash = NULL, updated_at = ?3 WHERE "
            "source_file_id = ?1",
            {id, kInterruptedParseError, now}),
        StorageError);
  }
  return {};
}

}  // namespace

StorageStatus fail_interrupted_source_parses(DocumentRepository& repository) {
  const core::Clock& clock = repository.clock();
  // Formatted once, so the files failed in one run share the same updated_at.
  const std::string now = core::format_rfc3339_nanos(clock.now());
  return run_write_transaction(repository.connection(),
                               [&](Connection& conn) { return fail_parses(conn, now); });
}

// The run recovery itself is in tasks/agent_runs.cpp.
StorageStatus recover_active_agent_runs(DocumentRepository& repository) {
  const core::Timestamp now = repository.clock().now();
  return run_write_transaction(repository.connection(), [&](Connection& conn) -> StorageStatus {
    ORBEL_TRY(recover_active_agent_run_rows(conn, now));
    return {};
  });
}

StorageStatus run_startup_recoveries(DocumentRepository& repository) {
  ORBEL_TRY(fail_interrupted_source_parses(repository));
  ORBEL_TRY(recover_active_agent_runs(repository));
  ORBEL_TRY(pause_tasks_interrupted_by_restart(repository));
  return {};
}

}  // namespace orbel::storage
