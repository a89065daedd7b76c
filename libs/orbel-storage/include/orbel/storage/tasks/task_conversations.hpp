#pragma once
// The operations of a Fast Edit conversation: storing its answers, finishing it, deleting its
// whole session, and its requests for write scope (asking, answering only, cancelling and
// approving, which stores the widened edit task as a session child). Each is one write
// transaction that answers the conversation's detail (the child's for an approval), except the
// session delete, which answers the source files it released.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/agent/task_record.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/storage_error.hpp"
#include "orbel/storage/tasks/task_detail.hpp"

namespace orbel::storage {

// The request-time check of a request against its read-only parent conversation.
StorageStatus check_write_scope_request_within_parent(const core::TaskRecord& parent,
                                                      const core::TaskScopeRequest& request);
// The approval-time check of the child edit task against its parent, the request and the user
// instruction that triggered it.
StorageStatus check_approved_child_task(const core::TaskRecord& parent,
                                        const core::TaskScopeRequest& request,
                                        const core::TaskRecord& child,
                                        std::string_view instruction);

// Stores the answer of a running conversation as an assistant message with its citations and
// pauses the conversation with "waiting_for_user".
StorageResult<TaskDetail> save_conversation_answer(DocumentRepository& repository,
                                                   std::string_view task_id, std::string content,
                                                   std::span<const core::TaskCitation> citations);
// Completes a running or paused conversation.
StorageResult<TaskDetail> finish_conversation(DocumentRepository& repository,
                                              std::string_view task_id);
// Deletes a top-level conversation with every task derived from it and releases the temporary
// source files only they used (marked removed from the library); answers those ids in order.
StorageResult<std::vector<std::string>> delete_conversation_session(DocumentRepository& repository,
                                                                    std::string_view workspace_id,
                                                                    std::string_view task_id);

// Stores a new pending request of a running conversation and pauses it with
// "scope_change_requested".
StorageResult<TaskDetail> request_write_scope(DocumentRepository& repository,
                                              const core::TaskScopeRequest& request);
// Closes the pending request as answer-only (the conversation stays paused) or as cancelled
// (the conversation is cancelled).
StorageResult<TaskDetail> answer_write_scope_request(DocumentRepository& repository,
                                                     std::string_view task_id);
StorageResult<TaskDetail> cancel_write_scope_request(DocumentRepository& repository,
                                                     std::string_view task_id);
// Stores `child` (built by the caller for the parent's pending request) with its first message,
// links it under the parent, closes the request as approved and completes the parent.
StorageResult<TaskDetail> approve_write_scope_request(DocumentRepository& repository,
                                                      std::string_view parent_task_id,
                                                      const core::TaskRecord& child,
                                                      const core::TaskMessage& child_message);

}  // namespace orbel::storage
