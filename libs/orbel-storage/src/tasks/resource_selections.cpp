// The task resource selection repository.

#include "orbel/storage/tasks/resource_selections.hpp"

#include "orbel/core/agent/task_scope_validation.hpp"

namespace orbel::storage {

namespace {

// The text comes first and the hash second, because `read_text_and_hash` reads columns by
// position; `kSelectScope` keeps the same order.
constexpr std::string_view kSelectForComparison =
    "SELECT selection_json, selection_hash FROM task_resource_selections WHERE task_id = ?1";
// The cast makes SQLite count bytes where `length` on text counts characters: "é" is one character
// but two bytes in UTF-8. The insert measures `json.size()`, which is bytes too.
constexpr std::string_view kSelectWithSize =
    "SELECT selection_json, length(CAST(selection_json AS BLOB)), selection_hash "
    "FROM task_resource_selections WHERE task_id = ?1";
constexpr std::string_view kSelectGate =
    "SELECT status, attempt, execution_mode, scope_hash FROM tasks WHERE task_id = ?1";
constexpr std::string_view kInsert =
    "INSERT INTO task_resource_selections (task_id, selection_json, selection_hash, created_at) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kSelectScope =
    "SELECT scope_json, scope_hash FROM tasks WHERE task_id = ?1";

struct StoredText {
  std::string json;
  std::string hash;
};

std::expected<StoredText, SqliteError> read_text_and_hash(const Row& row) {
  auto json = ORBEL_TRY(row.column_text(0));
  auto hash = ORBEL_TRY(row.column_text(1));
  return StoredText{std::move(json), std::move(hash)};
}

StorageResult<std::optional<StoredText>> stored_for_comparison(Connection& conn,
                                                               std::string_view task_id) {
  auto stored = ORBEL_TRY_AS(
      conn.query_optional(kSelectForComparison, {task_id}, read_text_and_hash), StorageError);
  return stored;
}

StorageError invalid(std::string_view message) {
  return StorageError::invalid_data(std::string(message));
}

}  // namespace

// Loads the scope and proves it before use: the row must exist, the text must decode, the hash
// must match and the stored-scope rules must hold.
StorageResult<core::TaskScope> load_stored_task_scope(Connection& conn, std::string_view task_id) {
  auto stored =
      ORBEL_TRY_AS(conn.query_optional(kSelectScope, {task_id}, read_text_and_hash), StorageError);
  if (!stored) return std::unexpected(StorageError::not_found("task", std::string(task_id)));
  auto scope = ORBEL_TRY_AS(core::deserialize_task_scope(stored->json), StorageError);
  // The hash is recomputed from the decoded scope, not from the raw text, so it vouches for the
  // value callers receive.
  if (core::task_scope_hash(scope) != stored->hash) {
    return std::unexpected(invalid("persisted task Scope Hash does not match its payload"));
  }
  ORBEL_TRY_AS(core::validate_stored_task_scope(scope), StorageError);
  return scope;
}

// Freezes a task's selection. Writing the same selection again succeeds without a change, a
// different one is refused, and a first write is allowed only while the task is queued and has not
// been attempted.
StorageStatus insert_task_resource_selection(Connection& conn, const ResourceTaskSubject& task,
                                             const core::ResourceSelection& selection,
                                             std::string_view created_at) {
  if (task.execution_mode != core::TaskExecutionMode::DocumentLoopV1) {
    return std::unexpected(invalid("Resource Selection requires a Document Agent task"));
  }
  ORBEL_TRY_AS(core::validate_resource_selection(selection, task.scope), StorageError);
  const std::string json = core::write_resource_selection(selection);
  // The same bound the loader applies, so a selection accepted here is not turned away for its
  // size when read back. Exactly `kStoredSelectionMaxBytes` bytes still passes.
  if (json.size() > kStoredSelectionMaxBytes) {
    return std::unexpected(StorageError::task_context_too_large("Resource Selection"));
  }
  // Compares the serialized text as well as the hash, so two selections count as equal only when
  // they are written byte for byte alike.
  auto same_as_stored = [&](const StoredText& stored) {
    return stored.json == json && stored.hash == selection.selection_hash;
  };

  // Comes before the gate on purpose: a repeated call with the same selection succeeds even after
  // the task has left the queue, when the gate would refuse it.
  auto stored = ORBEL_TRY(stored_for_comparison(conn, task.task_id));
  if (stored) {
    if (same_as_stored(*stored)) return {};
    return std::unexpected(invalid("Resource Selection is immutable after Preflight"));
  }

  struct Gate {
    std::string status;
    std::int64_t attempt = 0;
    std::string execution_mode;
    std::string scope_hash;
  };
  // The gate reads the task row itself and does not rely on `task`, whose fields the caller
  // supplied. For example, a row that is queued again with attempt 1 is refused, as is one whose
  // scope hash differs from the scope the selection was validated against.
  auto gate = ORBEL_TRY_AS(
      conn.query_one(kSelectGate, {task.task_id},
                     [](const Row& row) -> std::expected<Gate, SqliteError> {
                       Gate g;
                       auto status = ORBEL_TRY(row.column_text(0));
                       auto attempt = ORBEL_TRY(row.column_i64(1));
                       auto mode = ORBEL_TRY(row.column_text(2));
                       auto hash = ORBEL_TRY(row.column_text(3));
                       return Gate{std::move(status), attempt, std::move(mode), std::move(hash)};
                     }),
      StorageError);
  if (gate.status != "queued" || gate.attempt != 0 || gate.execution_mode != "document-loop-v1" ||
      gate.scope_hash != task.scope_hash) {
    return std::unexpected(
        invalid("Resource Selection must be frozen with the queued Task before the first Run"));
  }

  ORBEL_TRY_AS(conn.execute(kInsert, {task.task_id, json, selection.selection_hash, created_at}),
               StorageError);

  // Reads the row back, so success means the table holds exactly this text and hash.
  auto written = ORBEL_TRY(stored_for_comparison(conn, task.task_id));
  if (!written || !same_as_stored(*written)) {
    return std::unexpected(invalid("Resource Selection is immutable after Preflight"));
  }
  return {};
}

// An empty result means that the task exists with a valid scope but has no selection. A selection
// that is returned has passed the size bound, validation against the stored scope and the hash
// comparison.
StorageResult<std::optional<core::ResourceSelection>> load_task_resource_selection(
    Connection& conn, std::string_view task_id) {
  struct Sized {
    std::string json;
    std::int64_t bytes = 0;
    std::string hash;
  };
  // The size is read first and the text only when it fits, so an oversized row is never
  // copied out of SQLite, let alone decoded.
  auto stored = ORBEL_TRY_AS(
      conn.query_optional(kSelectWithSize, {task_id},
                          [](const Row& row) -> std::expected<Sized, SqliteError> {
                            Sized s;
                            auto bytes = ORBEL_TRY(row.column_i64(1));
                            s.bytes = bytes;
                            // An oversized row leaves with its byte count set and its text and
                            // hash empty. The row callback reports this as success, so the caller
                            // must repeat the size test before it touches `json`.
                            if (s.bytes > static_cast<std::int64_t>(kStoredSelectionMaxBytes))
                              return s;
                            auto json = ORBEL_TRY(row.column_text(0));
                            auto hash = ORBEL_TRY(row.column_text(2));
                            s.json = std::move(json);
                            s.hash = std::move(hash);
                            return s;
                          }),
      StorageError);
  if (!stored) {
    // Called for its errors alone: an unknown task gives not found, and a damaged scope fails,
    // where an empty result would hide both.
    ORBEL_TRY(load_stored_task_scope(conn, task_id));
    return std::optional<core::ResourceSelection>();
  }
  const Sized& row = *stored;
  if (row.bytes > static_cast<std::int64_t>(kStoredSelectionMaxBytes)) {
    return std::unexpected(StorageError::task_context_too_large("Resource Selection"));
  }
  auto selection = ORBEL_TRY_AS(core::read_resource_selection(row.json), StorageError);
  // Validates against the scope stored with the task, so the caller needs nothing but the id.
  auto scope = ORBEL_TRY(load_stored_task_scope(conn, task_id));
  ORBEL_TRY_AS(core::validate_resource_selection(selection, scope), StorageError);
  // The hash column and the hash carried by the decoded selection must agree, which catches a row
  // where one was changed without the other.
  if (row.hash != selection.selection_hash) {
    return std::unexpected(invalid("persisted Resource Selection Hash does not match its payload"));
  }
  return std::optional<core::ResourceSelection>(std::move(selection));
}

}  // namespace orbel::storage
