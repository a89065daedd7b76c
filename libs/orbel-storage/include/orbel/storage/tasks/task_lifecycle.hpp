#pragma once
// The task repository's lifecycle operations: create a task, begin or queue an attempt, fail,
// fail before an attempt, cancel, pause the tasks a restart interrupted, and list tasks.
//
// Each mutating operation is one write transaction on the repository's connection (begun
// IMMEDIATE, as every writer of the workspace database, see repository.hpp); it checks, re-checks
// the task's frozen scope against the store before its first write, writes, reads the task's
// detail back inside the transaction and commits. Any failure rolls everything back. The caller
// holds the application's "document repository" lock. `now` is read once per operation from the
// repository's clock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/storage_error.hpp"
#include "orbel/storage/tasks/task_detail.hpp"

namespace orbel::storage {

// The checks before a create opens its transaction: `validate_task_record` (Domain); queued at
// attempt 0 without proposal or completion (InvalidData "a new task must be queued at attempt
// zero without a proposal"); `validate_task_message` (Domain); the message is the task's
// sequence-0 user message equal to the scope's instruction (InvalidData "the initial task
// message must be sequence zero and match the Scope instruction").
StorageStatus check_new_task(const core::TaskRecord& record, const core::TaskMessage& message,
                             core::Timestamp now);

// Stores a new task with its initial message, source-file bindings and, for a scope with a
// conversation seed, its "answer_insert" link under the seed's conversation. NotFound
// "workspace" / "document"; AlreadyExists "task"; the store check's refusals.
StorageResult<TaskDetail> create_task(DocumentRepository& repository,
                                      const core::TaskRecord& record,
                                      const core::TaskMessage& message);

// The checks of a workspace task's output before its create opens a transaction: a new active
// one-block draft with a normalized title, its block at version 1 with its canonical hash, the
// discovery rules, and a full-coverage read-many / write-one scope with all actions off.
StorageStatus check_workspace_task_output(const core::Document& document,
                                          const core::TaskRecord& record);

// Stores the output document and a new workspace task writing to it. AlreadyExists "document"
// or "task"; the checks above.
StorageResult<TaskDetail> create_workspace_task(DocumentRepository& repository,
                                                const core::Document& document,
                                                const core::TaskRecord& record,
                                                const core::TaskMessage& message);

// Stores a new Document Agent task with its initial message, source-file bindings and its
// Resource Selection (created now). InvalidData "Resource Selection requires a Document Agent
// task" (before the transaction), "Document Agent task requires a target document"; NotFound;
// AlreadyExists "task"; the selection's refusals. A conversation seed links the task under the
// seed's conversation as `create_task` does, so deleting that conversation deletes it too.
StorageResult<TaskDetail> save_task_resource_selection(DocumentRepository& repository,
                                                       const core::TaskRecord& record,
                                                       const core::TaskMessage& message,
                                                       const core::ResourceSelection& selection);

// Starts (running, attempt + 1) or queues the next attempt of a Fast Edit task, with an
// optional new user turn, which supersedes a pending proposal. InvalidTaskState "begin a Fast
// Edit attempt", "begin an attempt while write Scope is pending", "begin an attempt without a
// new turn", "continue a completed edit task" (and the "queue ..." forms); the transition's
// refusal; TaskMessageTooLarge. A begun attempt hands the task's read documents, as its store
// check loaded and passed them, in read-scope order, to `read_documents` when given (untouched
// on failure), so that a caller still holding the lock need not read them again.
StorageResult<TaskDetail> begin_task_attempt(DocumentRepository& repository,
                                             std::string_view task_id,
                                             const std::optional<std::string>& new_turn,
                                             std::vector<core::Document>* read_documents = nullptr);
StorageResult<TaskDetail> queue_task_attempt(DocumentRepository& repository,
                                             std::string_view task_id,
                                             const std::optional<std::string>& new_turn);

// A running Fast Edit task becomes failed with `error_text` (InvalidTaskState "fail a Fast Edit
// task" for another mode; the transition's refusal for another state).
StorageResult<TaskDetail> fail_task(DocumentRepository& repository, std::string_view task_id,
                                    std::string error_text);
// A queued task becomes failed before any attempt ran; any other task is left as it is.
StorageResult<TaskDetail> fail_task_before_attempt(DocumentRepository& repository,
                                                   std::string_view task_id,
                                                   std::string error_text);
// Cancels a Fast Edit task and rejects its pending proposals (InvalidTaskState "cancel a Fast
// Edit task"; a completed task is the transition's refusal; a cancelled one is answered as it is).
StorageResult<TaskDetail> cancel_task_record(DocumentRepository& repository,
                                             std::string_view task_id);

// One of the start-up recoveries (workspace/startup_recovery.hpp): tasks left 'queued' or
// 'running' are paused with the reason "client_restarted", oldest updated_at first, all at one
// `now`: a running task through the paused transition (which also clears its current proposal),
// a queued one changing only its status, pause reason and updated_at. Answers how many were
// paused; with no such tasks it writes nothing.
StorageResult<std::uint64_t> pause_tasks_interrupted_by_restart(DocumentRepository& repository);

// The details of the workspace's tasks, or of those whose primary document is `document_id`,
// newest updated_at first, then by id. NotFound "workspace"; the first unreadable task fails all.
StorageResult<std::vector<TaskDetail>> list_task_ids(DocumentRepository& repository,
                                                     std::string_view workspace_id,
                                                     const std::optional<std::string>& document_id);

// `list_task_ids` kept to the tasks whose origin is an external agent, in the same order; its
// failures unchanged.
StorageResult<std::vector<TaskDetail>> list_external_agent_tasks_for_document(
    DocumentRepository& repository, std::string_view workspace_id,
    const std::optional<std::string>& document_id);

}  // namespace orbel::storage
