// The tasks table: row writer, reader and the repository's own state changes.

#include "orbel/storage/tasks/task_records.hpp"

#include <utility>

#include "orbel/storage/database/stored_time.hpp"
#include "orbel/storage/sqlite/columns.hpp"
#include "orbel/storage/tasks/task_origin.hpp"

namespace orbel::storage {

namespace {

using core::TaskEntryPoint;
using core::TaskExecutionMode;
using core::TaskPurpose;
using core::TaskRecord;
using core::TaskState;

// Moves task records into and out of the tasks table and changes a record's state in memory. When
// writing, enums become fixed texts while scope and origin become JSON. When reading, read_raw
// copies the columns, then decode parses them, rechecks the scope hash and validates the finished
// record. The task_transition functions touch only the record they are given, so a caller stores
// the result with update_task_row; pause_task_row does both steps. Failures come back as
// StorageError values, and read_task_record alone reports a missing row as an empty result.
constexpr std::string_view kInsert =
    "INSERT INTO tasks (task_id, workspace_id, primary_document_id, scope_json, scope_hash, "
    "entry_point, execution_mode, task_purpose, origin_json, status, attempt, "
    "current_proposal_id, pause_reason, last_error, created_at, updated_at, completed_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";
// read_raw takes these columns by position from 0 (task_id) to 16 (completed_at), so a column
// added or moved here must be added or moved there at the same place.
constexpr std::string_view kSelect =
    "SELECT task_id, workspace_id, primary_document_id, scope_json, scope_hash, entry_point, "
    "execution_mode, task_purpose, origin_json, status, attempt, current_proposal_id, "
    "pause_reason, last_error, created_at, updated_at, completed_at FROM tasks WHERE task_id = ?1";
// Identity, scope, origin, purpose and created_at are left as inserted. Changing one of those
// fields in a record passed to update_task_row stores nothing for it, and the scope hash that
// decode recomputes still belongs to the inserted scope.
constexpr std::string_view kUpdate =
    "UPDATE tasks SET status = ?1, attempt = ?2, current_proposal_id = ?3, pause_reason = ?4, "
    "last_error = ?5, updated_at = ?6, completed_at = ?7 WHERE task_id = ?8";
constexpr std::string_view kWorkspaceExists = "SELECT 1 FROM workspaces WHERE id = ?1";
constexpr std::string_view kDocumentExists = "SELECT 1 FROM documents WHERE id = ?1";
// The status filter leaves proposals that were resolved earlier with their own status and
// resolved_at.
constexpr std::string_view kSupersedePending =
    "UPDATE task_proposals SET status = 'superseded', resolved_at = ?1 "
    "WHERE task_id = ?2 AND status = 'pending'";

// Turns a stored text into the enumerator whose numeric value is the text's index in names.
// "paused" sits at index 3 of kStates and becomes static_cast<TaskState>(3). The match is exact
// and case-sensitive, so "Paused" or an empty text ends in an invalid_data error that names the
// field through what.
template <class E, std::size_t N>
StorageResult<E> parse_exact(std::string_view text, const std::string_view (&names)[N],
                             std::string_view what) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::unexpected(StorageError::invalid_data("unknown persisted task " + std::string(what) +
                                                    " " + std::string(text)));
}

// In this array and the three below, a text's position must equal the numeric value of its
// enumerator, because both parsing and writing go through the index. Reordering entries would
// change the meaning of stored rows without any error, and a new enumerator needs its text at the
// matching place. The texts themselves are persisted, so renaming one makes existing rows
// unreadable.
constexpr std::string_view kEntryPoints[] = {"inline", "document", "workspace"};
constexpr std::string_view kModes[] = {"fast-edit", "document-loop-v1"};
constexpr std::string_view kPurposes[] = {"conversation", "edit"};
constexpr std::string_view kStates[] = {"queued",    "running", "awaiting_review", "paused",
                                        "completed", "failed",  "cancelled"};

// The raw columns of one row.
struct RawTask {
  std::string task_id, workspace_id;
  std::optional<std::string> primary_document_id;
  std::string scope_json, scope_hash, entry_point, execution_mode, task_purpose, origin_json,
      status;
  std::int64_t attempt = 0;
  std::optional<std::string> current_proposal_id, pause_reason, last_error;
  std::string created_at, updated_at;
  std::optional<std::string> completed_at;
};

// The argument order has to follow kSelect, since columns are assigned by position. Many
// neighbours share the type string, so swapping two of them would still compile and would only
// show up later in decode, if at all.
std::expected<RawTask, SqliteError> read_raw(const Row& row) {
  RawTask raw;
  ORBEL_TRY(read_columns(row, 0, raw.task_id, raw.workspace_id, raw.primary_document_id,
                         raw.scope_json, raw.scope_hash, raw.entry_point, raw.execution_mode,
                         raw.task_purpose, raw.origin_json, raw.status, raw.attempt,
                         raw.current_proposal_id, raw.pause_reason, raw.last_error, raw.created_at,
                         raw.updated_at, raw.completed_at));
  return raw;
}

// Takes the raw row by value so that its strings can be moved into the record. Any text that fails
// to parse rejects the whole row; no partly filled record is returned.
StorageResult<TaskRecord> decode(RawTask raw) {
  auto scope = ORBEL_TRY_AS(core::deserialize_task_scope(raw.scope_json), StorageError);
  // The scope is stored beside its hash and carries its own task_id, so both are compared with the
  // row's columns. This catches a scope copied from another task as well as one whose content
  // changed after insertion.
  if (scope.task_id != raw.task_id || core::task_scope_hash(scope) != raw.scope_hash) {
    return std::unexpected(
        StorageError::invalid_data("task " + raw.task_id + " has a corrupt immutable Scope"));
  }
  TaskRecord record;
  auto entry = ORBEL_TRY(parse_task_entry_point(raw.entry_point));
  auto mode = ORBEL_TRY(parse_task_execution_mode(raw.execution_mode));
  auto purpose = ORBEL_TRY(parse_task_purpose(raw.task_purpose));
  auto origin = ORBEL_TRY_AS(core::read_json<core::TaskOrigin>(raw.origin_json), StorageError);
  auto status = ORBEL_TRY(parse_task_state(raw.status));
  auto created = ORBEL_TRY(parse_stored_timestamp(raw.created_at));
  auto updated = ORBEL_TRY(parse_stored_timestamp(raw.updated_at));
  // An absent completed_at stays absent, while a present one must parse like the two required
  // times.
  if (raw.completed_at) {
    auto completed = ORBEL_TRY(parse_stored_timestamp(*raw.completed_at));
    record.completed_at = completed;
  }
  // Moving starts only after the last parse and the corruption message, which still read the raw
  // strings.
  record.task_id = std::move(raw.task_id);
  record.workspace_id = std::move(raw.workspace_id);
  record.primary_document_id = std::move(raw.primary_document_id);
  record.scope = std::move(scope);
  record.scope_hash = std::move(raw.scope_hash);
  record.entry_point = entry;
  record.execution_mode = mode;
  record.task_purpose = purpose;
  record.origin = std::move(origin);
  record.status = status;
  record.attempt = raw.attempt;
  record.current_proposal_id = std::move(raw.current_proposal_id);
  record.pause_reason = std::move(raw.pause_reason);
  record.last_error = std::move(raw.last_error);
  record.created_at = created;
  record.updated_at = updated;
  // Runs last because it needs the complete record, so it can judge fields in combination where
  // the parsers above see one text each.
  ORBEL_TRY_AS(core::validate_stored_task_record(record), StorageError);
  return record;
}

std::optional<std::string> optional_time(const std::optional<core::Timestamp>& t) {
  if (!t) return std::nullopt;
  return stored_timestamp_text(*t);
}

// Reads record.status as the state being left, so it has to be called before the transition
// overwrites that field. It only builds the error; the caller returns it.
StorageError refused(const TaskRecord& record, std::string_view to) {
  return StorageError(core::DomainError::invalid_task_transition(
      std::string(core::task_state_debug_name(record.status)), std::string(to)));
}

}  // namespace

// The four text functions index their array directly with no range check, so value must be a
// declared enumerator that has an entry there.
std::string_view task_entry_point_text(TaskEntryPoint value) {
  return kEntryPoints[static_cast<std::size_t>(value)];
}
std::string_view task_execution_mode_text(TaskExecutionMode value) {
  return kModes[static_cast<std::size_t>(value)];
}
std::string_view task_purpose_text(TaskPurpose value) {
  return kPurposes[static_cast<std::size_t>(value)];
}
std::string_view task_state_text(TaskState value) {
  return kStates[static_cast<std::size_t>(value)];
}
// The parse functions are the inverse of the text functions above: they share the same arrays, so
// a text written by one is read back as the same enumerator by the other.
StorageResult<TaskEntryPoint> parse_task_entry_point(std::string_view text) {
  return parse_exact<TaskEntryPoint>(text, kEntryPoints, "entry point");
}
StorageResult<TaskExecutionMode> parse_task_execution_mode(std::string_view text) {
  return parse_exact<TaskExecutionMode>(text, kModes, "execution mode");
}
StorageResult<TaskPurpose> parse_task_purpose(std::string_view text) {
  return parse_exact<TaskPurpose>(text, kPurposes, "purpose");
}
StorageResult<TaskState> parse_task_state(std::string_view text) {
  return parse_exact<TaskState>(text, kStates, "status");
}

// Stores scope_hash as the record carries it and does not recompute it. The caller must supply the
// hash of exactly this scope, otherwise the insert can succeed but decode refuses the row on the
// next read.
StorageStatus insert_task_row(Connection& conn, const TaskRecord& record) {
  std::string scope_json;
  core::serialize_task_scope(scope_json, record.scope);
  const std::string origin_json = core::to_json_string(record.origin);
  const std::string created = stored_timestamp_text(record.created_at);
  const std::string updated = stored_timestamp_text(record.updated_at);
  const std::optional<std::string> completed = optional_time(record.completed_at);
  ORBEL_TRY_AS(
      conn.execute(
          kInsert,
          {record.task_id, record.workspace_id, record.primary_document_id, scope_json,
           record.scope_hash, task_entry_point_text(record.entry_point),
           task_execution_mode_text(record.execution_mode), task_purpose_text(record.task_purpose),
           origin_json, task_state_text(record.status), record.attempt, record.current_proposal_id,
           record.pause_reason, record.last_error, created, updated, completed}),
      StorageError);
  return {};
}

// An unknown task_id is a successful result holding nullopt, whereas a row that exists but does
// not decode is an error. Callers can thus tell "no such task" from "damaged task".
StorageResult<std::optional<TaskRecord>> read_task_record(Connection& conn,
                                                          std::string_view task_id) {
  auto raw = ORBEL_TRY_AS(conn.query_optional(kSelect, {task_id}, read_raw), StorageError);
  if (!raw) return std::optional<TaskRecord>();
  auto record = ORBEL_TRY(decode(std::move(*raw)));
  return std::optional<TaskRecord>(std::move(record));
}

// For callers that cannot go on without the task: the empty result of read_task_record becomes a
// not_found error.
StorageResult<TaskRecord> require_task(Connection& conn, std::string_view task_id) {
  auto record = ORBEL_TRY(read_task_record(conn, task_id));
  if (!record) return std::unexpected(StorageError::not_found("task", std::string(task_id)));
  return std::move(*record);
}

// Writes the mutable columns from the record as they stand, without checking that the state change
// is legal; the transition functions have to be called first. updated_at is also taken from the
// record, not from the clock.
StorageStatus update_task_row(Connection& conn, const TaskRecord& record) {
  const std::string updated = stored_timestamp_text(record.updated_at);
  const std::optional<std::string> completed = optional_time(record.completed_at);
  auto changed =
      ORBEL_TRY_AS(conn.execute(kUpdate, {task_state_text(record.status), record.attempt,
                                          record.current_proposal_id, record.pause_reason,
                                          record.last_error, updated, completed, record.task_id}),
                   StorageError);
  // task_id selects the row, so a count of 0 means that the task is not stored, and the caller
  // learns that nothing was saved.
  if (changed != 1) return std::unexpected(StorageError::not_found("task", record.task_id));
  return {};
}

// Only the presence of a row counts; the selected constant 1 is never looked at. Any table value
// other than Workspaces is treated as the documents table.
StorageStatus require_referenced_row(Connection& conn, ReferencedTable table, std::string_view id) {
  const bool workspaces = table == ReferencedTable::Workspaces;
  auto found =
      ORBEL_TRY_AS(conn.query_optional(workspaces ? kWorkspaceExists : kDocumentExists, {id},
                                       [](const Row& row) { return row.column_i64(0); }),
                   StorageError);
  if (!found) {
    return std::unexpected(
        StorageError::not_found(workspaces ? "workspace" : "document", std::string(id)));
  }
  return {};
}

// Builds the error for an operation that the task does not permit, using the persisted status
// text, while refused uses the core debug name for a forbidden transition.
StorageError invalid_task_state(const TaskRecord& record, std::string_view operation) {
  return StorageError::invalid_task_state(record.task_id, operation,
                                          std::string(task_state_text(record.status)));
}

// This check and require_edit_task look at mode and purpose respectively, not at status, although
// the error they return quotes the status.
StorageStatus require_fast_edit_task(const TaskRecord& record, std::string_view operation) {
  if (record.execution_mode != TaskExecutionMode::FastEdit) {
    return std::unexpected(invalid_task_state(record, operation));
  }
  return {};
}

StorageStatus require_edit_task(const TaskRecord& record, std::string_view operation) {
  if (record.task_purpose != TaskPurpose::Edit) {
    return std::unexpected(invalid_task_state(record, operation));
  }
  return {};
}

// Fails a task that is still queued, without passing through Running. The core helper used by the
// other failure path starts from Running, so the status is checked and set here. A refusal leaves
// the record untouched.
StorageStatus task_transition_failed_before_attempt(TaskRecord& record, std::string error_text,
                                                    core::Timestamp now) {
  if (record.status != TaskState::Queued) {
    return std::unexpected(refused(record, "FailedBeforeAttempt"));
  }
  record.status = TaskState::Failed;
  // Proposal, pause reason and completion time are cleared so that the failed record keeps only
  // its error; attempt stays as it was.
  record.current_proposal_id.reset();
  record.pause_reason.reset();
  record.completed_at.reset();
  record.last_error = std::move(error_text);
  record.updated_at = now;
  return {};
}

// The core transition comes first, so a refusal returns before the proposal id and updated_at are
// replaced.
StorageStatus task_transition_awaiting_review(TaskRecord& record, std::string proposal_id,
                                              core::Timestamp now) {
  ORBEL_TRY_AS(core::task_transition_from_running(record, TaskState::AwaitingReview), StorageError);
  record.current_proposal_id = std::move(proposal_id);
  record.updated_at = now;
  return {};
}

// Covers failure during a run; a queued task goes through task_transition_failed_before_attempt
// instead. The proposal is dropped because a failed task has none to review.
StorageStatus task_transition_failed(TaskRecord& record, std::string error_text,
                                     core::Timestamp now) {
  ORBEL_TRY_AS(core::task_transition_from_running(record, TaskState::Failed), StorageError);
  record.current_proposal_id.reset();
  record.last_error = std::move(error_text);
  record.updated_at = now;
  return {};
}

// Accepts two starting states, Running and AwaitingReview. The current proposal is cleared in both
// cases, so a caller leaving AwaitingReview must also retire the stored proposal, as
// pause_task_row does. last_error and attempt are kept.
StorageStatus task_transition_paused(TaskRecord& record, std::string reason, core::Timestamp now) {
  if (record.status != TaskState::Running && record.status != TaskState::AwaitingReview) {
    return std::unexpected(refused(record, "Paused"));
  }
  record.status = TaskState::Paused;
  record.current_proposal_id.reset();
  record.pause_reason = std::move(reason);
  record.updated_at = now;
  return {};
}

// Pauses in memory first and then writes, so a refused transition reaches no table. If a statement
// fails afterwards, record already holds the paused state. No transaction is opened here, so
// keeping both updates together is up to the caller.
StorageStatus pause_task_row(Connection& conn, TaskRecord& record, std::string reason,
                             core::Timestamp now) {
  // Must be read before the transition, which overwrites status with Paused; read afterwards it
  // would be false every time and the pending proposal would stay open.
  const bool was_reviewing = record.status == TaskState::AwaitingReview;
  ORBEL_TRY(task_transition_paused(record, std::move(reason), now));
  if (was_reviewing) {
    ORBEL_TRY_AS(conn.execute(kSupersedePending, {stored_timestamp_text(now), record.task_id}),
                 StorageError);
  }
  return update_task_row(conn, record);
}

}  // namespace orbel::storage
