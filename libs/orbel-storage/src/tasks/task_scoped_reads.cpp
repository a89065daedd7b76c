// Scoped chunk reads of a task's sources.

#include "orbel/storage/tasks/task_scoped_reads.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "orbel/core/base/text.hpp"
#include "orbel/storage/sources/source_repository.hpp"

namespace orbel::storage {

namespace {

// Guards reads of source chunks by a task's attached files and its frozen scope. Both public reads
// load the task detail first and put each source through the scope check before using it.
// get_scoped_source_chunks then returns the chunks of one source, while count_task_source_chunks
// adds up the recorded counts and compares them with what is stored. COALESCE turns the NULL that
// SUM gives for no rows into 0.
constexpr std::string_view kMeasure =
    "SELECT COUNT(*), COALESCE(SUM(length(source_chunks.text)), 0) FROM source_chunks JOIN "
    "task_source_files ON task_source_files.source_file_id = source_chunks.source_file_id "
    "WHERE task_source_files.task_id = ?1";

StorageError invalid(std::string message) { return StorageError::invalid_data(std::move(message)); }

std::string unavailable(std::string_view source, std::string_view task) {
  return "source file " + std::string(source) + " is unavailable for task " + std::string(task);
}

}  // namespace

// Checks in order that the file is attached to the task, lies within the read scope, and is ready
// with usage Available or Used. The entry is returned as a copy, so it does not depend on detail
// staying alive.
StorageResult<TaskSourceFile> find_scoped_source_file(const TaskDetail& detail,
                                                      std::string_view source_file_id) {
  const std::string& task_id = detail.task.task_id;
  auto entry = std::find_if(detail.source_files.begin(), detail.source_files.end(),
                            [&](const TaskSourceFile& f) { return f.source.id == source_file_id; });
  if (entry == detail.source_files.end()) {
    return std::unexpected(invalid("source file " + std::string(source_file_id) +
                                   " is not attached to task " + task_id));
  }
  ORBEL_TRY(check_stored_source_read_scope(detail.task.scope, entry->source));
  if (entry->source.parse_status != SourceParseStatus::Ready ||
      (entry->usage_status != SourceUsageStatus::Available &&
       entry->usage_status != SourceUsageStatus::Used)) {
    return std::unexpected(invalid(unavailable(source_file_id, task_id)));
  }
  return *entry;
}

// An empty chunk_ids means the whole source, not an empty result. Otherwise the chunks come back
// in the order load_source_chunks gave them, whatever order was requested.
StorageResult<std::vector<SourceChunk>> get_scoped_source_chunks(
    DocumentRepository& repository, std::string_view task_id, std::string_view source_file_id,
    std::span<const std::string> chunk_ids) {
  Connection& conn = repository.connection();
  auto detail = ORBEL_TRY(read_task_detail(conn, task_id));
  // Called for its checks alone; an inaccessible source stops here, before any chunk text is
  // loaded.
  ORBEL_TRY(find_scoped_source_file(detail, source_file_id));
  auto chunks = ORBEL_TRY(load_source_chunks(conn, source_file_id));
  if (chunk_ids.empty()) return chunks;
  std::unordered_set<std::string_view> wanted;
  for (const std::string& id : chunk_ids) {
    // Uniqueness is what makes the size comparison below meaningful: with a repeated id, one
    // stored chunk would answer two requests and look like a missing one.
    if (core::is_blank(id) || !wanted.insert(id).second) {
      return std::unexpected(invalid("source chunk IDs must be non-empty and unique"));
    }
  }
  std::vector<SourceChunk> kept;
  for (SourceChunk& chunk : chunks) {
    if (wanted.contains(chunk.id)) kept.push_back(std::move(chunk));
  }
  // Three unique ids with only two matches give 2 < 3, so the whole request is refused and the two
  // found chunks are not returned.
  if (kept.size() < chunk_ids.size()) {
    return std::unexpected(
        invalid("one or more requested chunks do not belong to the scoped source"));
  }
  return kept;
}

// Returns the chunk count and the total character length. Failed sources add nothing, ready ones
// add their recorded chunk_count, and any other parse status refuses the whole task.
StorageResult<std::pair<std::int64_t, std::int64_t>> count_task_source_chunks(
    DocumentRepository& repository, std::string_view task_id) {
  Connection& conn = repository.connection();
  auto detail = ORBEL_TRY(read_task_detail(conn, task_id));
  std::int64_t total = 0;
  for (const TaskSourceFile& entry : detail.source_files) {
    ORBEL_TRY(check_stored_source_read_scope(detail.task.scope, entry.source));
    switch (entry.source.parse_status) {
      case SourceParseStatus::Failed:
        // A source that failed to parse may be skipped only if the task also records it as failed;
        // otherwise the two records contradict each other.
        if (entry.usage_status != SourceUsageStatus::Failed) {
          return std::unexpected(invalid("failed source file " + entry.source.id +
                                         " has inconsistent task usage state"));
        }
        break;
      case SourceParseStatus::Ready: {
        ORBEL_TRY(find_scoped_source_file(detail, entry.source.id));
        // Compares against the remaining room because adding first could overflow. With total at
        // the maximum minus 3, a count of 4 is refused and a count of 3 still fits.
        if (entry.source.chunk_count > std::numeric_limits<std::int64_t>::max() - total) {
          return std::unexpected(invalid("task source chunk count overflow"));
        }
        total += entry.source.chunk_count;
        break;
      }
      default:
        return std::unexpected(invalid(unavailable(entry.source.id, task_id)));
    }
  }
  auto measured = ORBEL_TRY_AS(
      conn.query_one(
          kMeasure, {task_id},
          [](const Row& row) -> std::expected<std::pair<std::int64_t, std::int64_t>, SqliteError> {
            auto count = ORBEL_TRY(row.column_i64(0));
            auto chars = ORBEL_TRY(row.column_i64(1));
            return std::pair{count, chars};
          }),
      StorageError);
  // Recorded counts of 3 and 4 require exactly 7 stored chunks. The query does not filter by parse
  // status, so chunks stored under a failed source also cause a mismatch.
  if (measured.first != total) {
    return std::unexpected(invalid("task " + std::string(task_id) +
                                   " source chunk count does not match its frozen Scope"));
  }
  if (total < 0) return std::unexpected(invalid("task source chunk count is invalid"));
  if (measured.second < 0)
    return std::unexpected(invalid("task source character count is invalid"));
  return std::pair{total, measured.second};
}

}  // namespace orbel::storage
