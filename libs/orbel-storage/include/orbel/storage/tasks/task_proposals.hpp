#pragma once
// The `task_proposals` table: the proposal of each attempt of an edit task (a `PatchProposal`
// stored as JSON), pending until it is accepted, rejected or superseded, exactly once. A task
// holds at most one pending proposal (a unique index).
//
// Everything here runs inside the caller's transaction and opens none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// Stored "pending", "accepted", "rejected", "superseded".
enum class TaskProposalStatus : std::uint8_t { Pending, Accepted, Rejected, Superseded };
std::string_view task_proposal_status_text(TaskProposalStatus status);
// Exact comparison; InvalidData "unknown persisted proposal status {}" otherwise.
StorageResult<TaskProposalStatus> parse_proposal_status(std::string_view text);

struct TaskProposal {
  core::PatchProposal proposal;
  std::int64_t task_attempt = 0;  // above 0
  TaskProposalStatus status = TaskProposalStatus::Pending;
  std::optional<core::Timestamp> resolved_at;
  std::optional<std::string> applied_change_id;
  friend bool operator==(const TaskProposal&, const TaskProposal&) = default;
};

// Stores a new pending row for the task's current attempt. AlreadyExists "proposal" for a stored
// id; a second pending proposal, an unknown document or attempt 0 are Sqlite.
StorageStatus insert_task_proposal(Connection& conn, const core::TaskRecord& task,
                                   const core::PatchProposal& proposal);

// Moves the named pending proposal to `status` at `resolved_at`; NotFound "pending proposal"
// unless exactly one pending row changed.
StorageStatus resolve_pending_proposal(Connection& conn, std::string_view task_id,
                                       std::string_view proposal_id, TaskProposalStatus status,
                                       core::Timestamp resolved_at,
                                       const std::optional<std::string>& applied_change_id);

// Every pending proposal of the task becomes superseded / rejected at `now` (none is fine).
StorageStatus supersede_pending_proposals(Connection& conn, std::string_view task_id,
                                          core::Timestamp now);
StorageStatus reject_pending_proposals(Connection& conn, std::string_view task_id,
                                       core::Timestamp now);

// The columns of one proposal row as the task detail reads them.
struct StoredProposalRow {
  std::string proposal_id;
  std::int64_t task_attempt = 0;
  std::string proposal_json;
  std::string status;
  std::optional<std::string> resolved_at;
  std::optional<std::string> applied_change_id;
};
// Decodes one row of the task `task_id`: Serialization for JSON that does not decode, InvalidData
// "proposal {} has inconsistent persisted identity" when its id or scope task id disagree.
StorageResult<TaskProposal> decode_task_proposal_row(std::string_view task_id,
                                                     StoredProposalRow row);

// Every proposal of the task ordered by attempt, then proposal id.
StorageResult<std::vector<TaskProposal>> read_task_proposals(Connection& conn,
                                                             std::string_view task_id);

// The task's named pending proposal: the task must await review with it as its current one
// (InvalidTaskState "resolve the named proposal"), the row must exist (NotFound "proposal"),
// decode consistently, belong to the task (ProposalTaskMismatch) and still be pending
// (InvalidTaskState "resolve a non-pending proposal").
StorageResult<TaskProposal> load_named_pending_proposal(Connection& conn,
                                                        const core::TaskRecord& task,
                                                        std::string_view proposal_id);

}  // namespace orbel::storage
