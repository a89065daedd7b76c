// The task proposal table.

#include "orbel/storage/tasks/task_proposals.hpp"

#include <utility>

#include "orbel/core/agent/task_scope.hpp"
#include "orbel/storage/database/stored_time.hpp"
#include "orbel/storage/tasks/task_records.hpp"

namespace orbel::storage {

namespace {

// Keeps proposals as JSON next to columns for task, attempt, status and resolution. New rows start
// as pending, and the updates match only pending rows, so a proposal is resolved at most once.
// Reads turn a row into plain texts first and then decode it, comparing the ids inside the JSON
// with those of the row. The functions here work on the caller's connection and open no
// transaction, so the caller decides which writes belong together.
constexpr std::string_view kExists = "SELECT 1 FROM task_proposals WHERE proposal_id = ?1";
constexpr std::string_view kInsert =
    "INSERT INTO task_proposals (proposal_id, task_id, document_id, task_attempt, proposal_json, "
    "status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, 'pending', ?6)";
// Matching the task id as well keeps a proposal of another task from being resolved by its id
// alone.
constexpr std::string_view kResolve =
    "UPDATE task_proposals SET status = ?1, resolved_at = ?2, applied_change_id = ?3 "
    "WHERE proposal_id = ?4 AND task_id = ?5 AND status = 'pending'";
constexpr std::string_view kSupersede =
    "UPDATE task_proposals SET status = 'superseded', resolved_at = ?1 "
    "WHERE task_id = ?2 AND status = 'pending'";
constexpr std::string_view kReject =
    "UPDATE task_proposals SET status = 'rejected', resolved_at = ?1 "
    "WHERE task_id = ?2 AND status = 'pending'";
constexpr std::string_view kSelectOfTask =
    "SELECT proposal_id, task_attempt, proposal_json, status, resolved_at, applied_change_id "
    "FROM task_proposals WHERE task_id = ?1 ORDER BY task_attempt, proposal_id";
// Column 0 is the task id here, while the select above has the proposal id there. The other five
// columns have the same order, so one reader serves both.
constexpr std::string_view kSelectNamed =
    "SELECT task_id, task_attempt, proposal_json, status, resolved_at, applied_change_id "
    "FROM task_proposals WHERE proposal_id = ?1";

// The position is the numeric value of the status enum, used in both directions below. Reordering
// either side alone would give stored rows another meaning.
constexpr std::string_view kStatuses[] = {"pending", "accepted", "rejected", "superseded"};

// Reads the six columns of either select; column 0 is the proposal id or the task id.
std::expected<StoredProposalRow, SqliteError> read_row(const Row& row) {
  StoredProposalRow out;
  auto first = ORBEL_TRY(row.column_text(0));
  auto attempt = ORBEL_TRY(row.column_i64(1));
  auto json = ORBEL_TRY(row.column_text(2));
  auto status = ORBEL_TRY(row.column_text(3));
  auto resolved = ORBEL_TRY(row.column_optional_text(4));
  auto applied = ORBEL_TRY(row.column_optional_text(5));
  // Holds whatever column 0 was, so after the named select this field contains a task id.
  out.proposal_id = std::move(first);
  out.task_attempt = attempt;
  out.proposal_json = std::move(json);
  out.status = std::move(status);
  out.resolved_at = std::move(resolved);
  out.applied_change_id = std::move(applied);
  return out;
}

// Takes the expected ids as arguments because the row's first field differs between the two
// selects.
StorageResult<TaskProposal> decode(std::string_view expected_id, std::string_view task_id,
                                   StoredProposalRow row) {
  auto proposal = ORBEL_TRY_AS(core::deserialize_patch_proposal(row.proposal_json), StorageError);
  // The scope is carried as an object; it must also read as a stored task scope.
  auto scope = ORBEL_TRY_AS(
      core::deserialize_task_scope_value(core::JsonValue(proposal.task_scope)), StorageError);
  // The ids exist both in the columns and inside the JSON, and a row where they disagree is
  // refused.
  if (proposal.id != expected_id || scope.task_id != task_id) {
    return std::unexpected(StorageError::invalid_data("proposal " + std::string(expected_id) +
                                                      " has inconsistent persisted identity"));
  }
  auto status = ORBEL_TRY(parse_proposal_status(row.status));
  TaskProposal out;
  // A row without a resolution time, such as a freshly inserted pending one, leaves the field
  // unset.
  if (row.resolved_at) {
    auto resolved = ORBEL_TRY(parse_stored_timestamp(*row.resolved_at));
    out.resolved_at = resolved;
  }
  out.proposal = std::move(proposal);
  out.task_attempt = row.task_attempt;
  out.status = status;
  out.applied_change_id = std::move(row.applied_change_id);
  return out;
}

}  // namespace

std::string_view task_proposal_status_text(TaskProposalStatus status) {
  return kStatuses[static_cast<std::size_t>(status)];
}

StorageResult<TaskProposalStatus> parse_proposal_status(std::string_view text) {
  // The matching index becomes the enum value, so "accepted" at index 1 gives the value 1. The
  // comparison is exact, and other text is an error.
  for (std::size_t i = 0; i < std::size(kStatuses); ++i) {
    if (kStatuses[i] == text) return static_cast<TaskProposalStatus>(i);
  }
  return std::unexpected(
      StorageError::invalid_data("unknown persisted proposal status " + std::string(text)));
}

StorageStatus insert_task_proposal(Connection& conn, const core::TaskRecord& task,
                                   const core::PatchProposal& proposal) {
  // Looks the id up first, so a duplicate is reported as already_exists and the insert does not
  // run.
  auto exists = ORBEL_TRY_AS(
      conn.query_optional(kExists, {proposal.id}, [](const Row& row) { return row.column_i64(0); }),
      StorageError);
  if (exists) return std::unexpected(StorageError::already_exists("proposal", proposal.id));
  std::string json;
  core::serialize_patch_proposal(json, proposal);
  // The attempt comes from the task record and is kept in its own column, which the per-task
  // listing sorts by.
  ORBEL_TRY_AS(conn.execute(kInsert, {proposal.id, task.task_id, proposal.document_id, task.attempt,
                                      json, stored_timestamp_text(proposal.created_at)}),
               StorageError);
  return {};
}

StorageStatus resolve_pending_proposal(Connection& conn, std::string_view task_id,
                                       std::string_view proposal_id, TaskProposalStatus status,
                                       core::Timestamp resolved_at,
                                       const std::optional<std::string>& applied_change_id) {
  auto changed = ORBEL_TRY_AS(
      conn.execute(kResolve, {task_proposal_status_text(status), stored_timestamp_text(resolved_at),
                              applied_change_id, proposal_id, task_id}),
      StorageError);
  // Zero rows means an unknown id, a proposal of another task or one that is already resolved. All
  // three are reported as not found.
  if (changed != 1) {
    return std::unexpected(StorageError::not_found("pending proposal", std::string(proposal_id)));
  }
  return {};
}

// Closes whatever is pending for the task. The row count is ignored, so having nothing pending
// counts as success.
StorageStatus supersede_pending_proposals(Connection& conn, std::string_view task_id,
                                          core::Timestamp now) {
  ORBEL_TRY_AS(conn.execute(kSupersede, {stored_timestamp_text(now), task_id}), StorageError);
  return {};
}

// Works like the supersede call with another final status, and likewise accepts zero matching
// rows.
StorageStatus reject_pending_proposals(Connection& conn, std::string_view task_id,
                                       core::Timestamp now) {
  ORBEL_TRY_AS(conn.execute(kReject, {stored_timestamp_text(now), task_id}), StorageError);
  return {};
}

StorageResult<TaskProposal> decode_task_proposal_row(std::string_view task_id,
                                                     StoredProposalRow row) {
  // Copied because the row is moved in the next call, while decode still needs a valid view of the
  // id.
  const std::string id = row.proposal_id;
  return decode(id, task_id, std::move(row));
}

StorageResult<std::vector<TaskProposal>> read_task_proposals(Connection& conn,
                                                             std::string_view task_id) {
  auto rows = ORBEL_TRY_AS(conn.query_all(kSelectOfTask, {task_id}, read_row), StorageError);
  std::vector<TaskProposal> proposals;
  proposals.reserve(rows.size());
  for (StoredProposalRow& row : rows) {
    // One row that fails to decode fails the whole listing; it is not skipped.
    auto decoded = ORBEL_TRY(decode_task_proposal_row(task_id, std::move(row)));
    proposals.push_back(std::move(decoded));
  }
  return proposals;
}

// Checks the task's state and current proposal before reading the table, then the row's
// consistency, its owner and its status. The accept and reject operations rely on it to refuse a
// proposal that is not the one under review.
StorageResult<TaskProposal> load_named_pending_proposal(Connection& conn,
                                                        const core::TaskRecord& task,
                                                        std::string_view proposal_id) {
  constexpr std::string_view kOperation = "resolve the named proposal";
  if (task.status != core::TaskState::AwaitingReview || !task.current_proposal_id) {
    return std::unexpected(invalid_task_state(task, kOperation));
  }
  // The task is awaiting review, but for another proposal, so the state is passed as fixed text.
  if (*task.current_proposal_id != proposal_id) {
    return std::unexpected(
        StorageError::invalid_task_state(task.task_id, kOperation, "awaiting_review"));
  }
  auto row = ORBEL_TRY_AS(conn.query_optional(kSelectNamed, {proposal_id}, read_row), StorageError);
  if (!row) return std::unexpected(StorageError::not_found("proposal", std::string(proposal_id)));
  const std::string row_task = row->proposal_id;  // column 0 of this select is the task id
  // Decoded against the row's own task id and not the caller's. A sound proposal of another task
  // then reaches the check below and gives a mismatch error instead of an inconsistent identity
  // error.
  auto decoded = decode(proposal_id, row_task, std::move(*row));
  if (!decoded) return std::unexpected(std::move(decoded).error());
  if (row_task != task.task_id) {
    return std::unexpected(
        StorageError::proposal_task_mismatch(task.task_id, std::string(proposal_id)));
  }
  // The task row and the proposal row must agree: a task awaiting review whose proposal is already
  // resolved is refused.
  if (decoded->status != TaskProposalStatus::Pending) {
    return std::unexpected(invalid_task_state(task, "resolve a non-pending proposal"));
  }
  return decoded;
}

}  // namespace orbel::storage
