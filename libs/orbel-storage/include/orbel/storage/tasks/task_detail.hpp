#pragma once
// `TaskDetail`: one task with everything that hangs off it, the one read model every task
// operation answers. Built fresh on every read, never cached; a part that does not hold up fails
// the whole read.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/agent/task_record.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/sources/task_sources.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"
#include "orbel/storage/tasks/document_answer.hpp"
#include "orbel/storage/tasks/task_model_routes.hpp"
#include "orbel/storage/tasks/task_proposals.hpp"

namespace orbel::storage {

// What a workspace task searched, read, cited and created.
struct WorkspaceTaskReceipt {
  std::vector<std::string> searched_collection_ids;
  std::vector<std::string> searched_queries;
  std::vector<std::string> candidate_document_ids;
  std::vector<std::string> read_document_ids;
  std::vector<std::string> cited_document_ids;
  std::vector<std::string> cited_source_file_ids;
  std::vector<std::string> created_document_ids;
  friend bool operator==(const WorkspaceTaskReceipt&, const WorkspaceTaskReceipt&) = default;
};

struct TaskDetail {
  core::TaskRecord task;
  std::vector<core::TaskMessage> messages;  // by sequence
  std::vector<TaskProposal> proposals;      // by attempt, then proposal id
  std::optional<TaskModelRoute> latest_model_route;
  std::vector<TaskSourceFile> source_files;             // by ordinal
  std::vector<core::TaskCitation> citations;            // by created_at, then citation id
  std::optional<WorkspaceTaskReceipt> receipt;          // workspace-level tasks only
  std::optional<core::TaskScopeRequest> scope_request;  // the latest, whatever its status
  std::optional<DocumentAgentAnswerResult> document_answer;
  friend bool operator==(const TaskDetail&, const TaskDetail&) = default;
};

// The receipt of a workspace-level task, nothing for any other level. Reads nothing.
std::optional<WorkspaceTaskReceipt> build_workspace_task_receipt(
    const core::TaskRecord& task, const std::vector<TaskProposal>& proposals,
    const std::vector<core::TaskCitation>& citations);

// The task's detail on `conn` (inside the caller's transaction when it has one): NotFound "task"
// when it has no row, else the first failure of any part.
StorageResult<TaskDetail> read_task_detail(Connection& conn, std::string_view task_id);

// `read_task_detail` on the repository's connection, in autocommit.
StorageResult<TaskDetail> get_task_detail(DocumentRepository& repository, std::string_view task_id);

// The compact JSON of a detail as the task commands send it: keys in declared order, `task`,
// `messages` and `proposals` always, `sourceFiles` and `citations` only when not empty, the
// optional parts only when present.
void serialize_task_detail(std::string& out, const TaskDetail& detail);

}  // namespace orbel::storage
