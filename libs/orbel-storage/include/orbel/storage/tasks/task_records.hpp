#pragma once
// The `tasks` table: one row per task with its frozen scope and origin, and the mutable columns
// of its lifecycle. Writing a row, reading it back (decoded and re-validated: a row that does
// not hold up is never returned), updating its mutable columns, and the state changes the task
// repository applies itself.
//
// Everything here runs inside the caller's transaction (or on the plain connection for reads)
// and opens none. Timestamps are stored as RFC 3339 UTC text with nine fraction digits and a Z,
// so text order is time order.

#include <optional>
#include <string>
#include <string_view>

#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/agent/task_state.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// Stored strings: "inline", "document", "workspace"; "fast-edit", "document-loop-v1";
// "conversation", "edit"; "queued", "running", "awaiting_review", "paused", "completed",
// "failed", "cancelled".
std::string_view task_entry_point_text(core::TaskEntryPoint value);
std::string_view task_execution_mode_text(core::TaskExecutionMode value);
std::string_view task_purpose_text(core::TaskPurpose value);
std::string_view task_state_text(core::TaskState value);
// Exact, case-sensitive readers of the same strings; InvalidData "unknown persisted task entry
// point {}", "... execution mode {}", "... purpose {}", "... status {}" otherwise.
StorageResult<core::TaskEntryPoint> parse_task_entry_point(std::string_view text);
StorageResult<core::TaskExecutionMode> parse_task_execution_mode(std::string_view text);
StorageResult<core::TaskPurpose> parse_task_purpose(std::string_view text);
StorageResult<core::TaskState> parse_task_state(std::string_view text);

// Writes a new row with every column of the record (scope and origin as their stored JSON).
// A duplicate id, a CHECK or a foreign key is Sqlite.
StorageStatus insert_task_row(Connection& conn, const core::TaskRecord& record);

// The task, or nothing without a row. The row's scope must decode (Serialization), name the
// row's id and hash to the row's scope_hash (InvalidData "task {} has a corrupt immutable
// Scope"); the enumerations must be stored strings; the timestamps valid (InvalidData "invalid
// timestamp: {}"); and the record must pass `validate_stored_task_record` (Domain).
StorageResult<std::optional<core::TaskRecord>> read_task_record(Connection& conn,
                                                                std::string_view task_id);
// `read_task_record`, with no row as NotFound "task".
StorageResult<core::TaskRecord> require_task(Connection& conn, std::string_view task_id);

// Writes the mutable columns (status, attempt, current proposal, pause reason, last error,
// updated_at, completed_at); NotFound "task" unless exactly one row changed.
StorageStatus update_task_row(Connection& conn, const core::TaskRecord& record);

// Which tables `require_referenced_row` may look into.
enum class ReferencedTable { Workspaces, Documents };
// NotFound "workspace" / "document" with `id` when the table holds no row with that id.
StorageStatus require_referenced_row(Connection& conn, ReferencedTable table, std::string_view id);

// InvalidTaskState "task {} cannot {operation} while it is {stored status}".
StorageError invalid_task_state(const core::TaskRecord& record, std::string_view operation);
// `invalid_task_state` unless the task is a Fast Edit task / an edit task.
StorageStatus require_fast_edit_task(const core::TaskRecord& record, std::string_view operation);
StorageStatus require_edit_task(const core::TaskRecord& record, std::string_view operation);

// The repository's own state changes, in memory; the caller writes them with `update_task_row`.
// Queued to failed before any attempt: proposal, pause reason and completed_at cleared, last
// error set (refused: to "FailedBeforeAttempt").
StorageStatus task_transition_failed_before_attempt(core::TaskRecord& record,
                                                    std::string error_text, core::Timestamp now);
// Running to awaiting review with the proposal as the current one.
StorageStatus task_transition_awaiting_review(core::TaskRecord& record, std::string proposal_id,
                                              core::Timestamp now);
// Running to failed: proposal cleared, last error set.
StorageStatus task_transition_failed(core::TaskRecord& record, std::string error_text,
                                     core::Timestamp now);
// Running or awaiting review to paused: proposal cleared, pause reason set (refused: to
// "Paused"). A caller that pauses a task awaiting review supersedes its pending proposal in the
// same transaction (`pause_task_row` does both).
StorageStatus task_transition_paused(core::TaskRecord& record, std::string reason,
                                     core::Timestamp now);

// `task_transition_paused`, then, for a task that was awaiting review, its pending proposals
// superseded at `now` (so the next proposal does not meet the one-pending index), then
// `update_task_row`.
StorageStatus pause_task_row(Connection& conn, core::TaskRecord& record, std::string reason,
                             core::Timestamp now);

}  // namespace orbel::storage
