/*
 * Resolves a discussion's pending request for write access. Approval does most of the work here:
 * it takes the instruction from the conversation, checks that the documents are still current,
 * builds and validates a child scope, and hands the finished child task and its first message to
 * the repository in one call. The other two bodies only check the task's origin and leave the
 * state of the request to the repository.
 */
#include "task_runtime/commands/scope_request_commands_internal.hpp"

#include <utility>
#include <vector>

#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/storage/tasks/task_conversations.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "task_runtime/commands/command_errors_internal.hpp"
#include "task_runtime/errors/task_errors_internal.hpp"
#include "task_runtime/rules/scope_builders_internal.hpp"
#include "task_runtime/rules/selection_checks_internal.hpp"
#include "task_runtime/rules/task_records_internal.hpp"

namespace orbel::desktop::task_runtime {

using commands::command_error;
using commands::map_storage_error;
using commands::Result;
using storage::TaskDetail;

namespace {

// The instruction is the user's latest turn, even when assistant and tool messages followed it.
const core::TaskMessage* latest_user_message(const TaskDetail& detail) {
  // Walks from the back, so for user "A", assistant, user "B", assistant it gives "B". The pointer
  // refers into `detail.messages` and is valid only while that detail lives unchanged; null means
  // there is no user turn.
  for (auto it = detail.messages.rbegin(); it != detail.messages.rend(); ++it) {
    if (it->role == core::TaskMessageRole::User) return &*it;
  }
  return nullptr;
}

ScopeResult build_child_scope(const core::TaskRecord& parent, const core::TaskScopeRequest& request,
                              const core::Document& document, std::string_view child_id,
                              std::string_view instruction,
                              const std::optional<std::string>& anchor_block_id,
                              const core::Clock& clock) {
  // Each kind returns its builder's result directly. A `break` means that the kind lacks the data
  // it needs and leads to the shared error after the switch.
  switch (request.kind) {
    case core::WriteScopeRequestKind::EditSelection: {
      if (!parent.scope.selection_snapshot) break;
      // Block ids and offsets come from the parent's frozen selection, not from the request. They
      // can be applied to `document` because the caller has run the freshness check first.
      std::vector<SelectionRange> ranges;
      for (const core::FrozenSelectionBlock& b : parent.scope.selection_snapshot->blocks) {
        ranges.push_back({b.block_id, b.start, b.end});
      }
      return build_text_selection_scope(child_id, instruction, document, std::move(ranges), clock);
    }
    case core::WriteScopeRequestKind::EditBlocks:
      return collect_selection_blocks(child_id, instruction, document, request.block_ids, clock);
    case core::WriteScopeRequestKind::EditDocument: {
      // The blocks the document has now, not those the discussion froze.
      std::vector<std::string> ids;
      // Collected in document order. The ids listed in the request play no part for this kind.
      ids.reserve(document.blocks.size());
      for (const core::Block& b : document.blocks) ids.push_back(b.id);
      return collect_selection_blocks(child_id, instruction, document, std::move(ids), clock);
    }
    case core::WriteScopeRequestKind::InsertAfterAnchor: {
      // With "b7" passed in and "b2" in the request the anchor is "b7"; with nothing passed in it
      // is "b2".
      const std::optional<std::string>& anchor =
          anchor_block_id ? anchor_block_id : request.anchor_block_id;
      if (!anchor) break;
      return build_scope_request_edit_scope(child_id, instruction, document, *anchor, clock);
    }
  }
  // An edit of the selection without a frozen selection, or an insertion without an anchor.
  return std::unexpected(core::DomainError::with_text(core::DomainError::Kind::InvalidTaskScope,
                                                      "the request lacks its selection"));
}

// Loads the task under the held lock and refuses an external agent's.
Result<TaskDetail> load_gateway_task(storage::DocumentRepository& repository,
                                     std::string_view task_id) {
  auto detail = ORBEL_TRY_AS(storage::get_task_detail(repository, task_id), map_storage_error);
  ORBEL_TRY(require_gateway_origin(detail.task));
  return detail;
}

}  // namespace

Result<TaskDetail> approve_agent_scope_request_body(
    commands::AppState& state, std::string_view task_id,
    const std::optional<std::string>& anchor_block_id) {
  // One id links the child's records: it goes into the scope and into the first message.
  // `new_task_record` is not given it separately, so both must be built from this same value.
  const std::string child_id = core::new_uuid_v7_string();
  auto guard = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& repository = *guard;
  const core::Clock& clock = repository.clock();

  auto parent = ORBEL_TRY(load_gateway_task(repository, task_id));
  const core::TaskMessage* turn = latest_user_message(parent);
  if (turn == nullptr) return std::unexpected(invalid_task_scope_error());
  const std::string instruction = turn->content;
  // The test for presence must come first, as the status is read through the optional. A request
  // that has already been resolved is refused like an absent one.
  if (!parent.scope_request || parent.scope_request->status != core::ScopeRequestStatus::Pending) {
    return std::unexpected(command_error("INVALID_SCOPE_REQUEST", "当前没有待确认的修改权限请求"));
  }
  const core::TaskScopeRequest& request = *parent.scope_request;

  // The search below covers only the documents this check returns. `document` points into the
  // vector, so `documents` must outlive the building of the scope.
  auto documents = ORBEL_TRY(check_task_scope_fresh(repository, parent.task));
  const core::Document* document = nullptr;
  for (const core::Document& d : documents) {
    if (d.id == request.document_id) {
      document = &d;
      break;
    }
  }
  if (document == nullptr) return std::unexpected(invalid_task_scope_error());

  auto scope = build_child_scope(parent.task, request, *document, child_id, instruction,
                                 anchor_block_id, clock);
  // The builder's own reason is dropped here; the caller sees the same scope error whichever kind
  // of request failed.
  if (!scope) return std::unexpected(invalid_task_scope_error());
  // The child reads exactly what the discussion read.
  scope->read_scope = parent.task.scope.read_scope;
  // Validated only after the read scope has been replaced, so the check covers the combination
  // that the child will carry rather than the one the builder made.
  if (auto valid = core::validate_task_scope(*scope, clock.now()); !valid) {
    return std::unexpected(invalid_task_scope_error());
  }

  // Consumes `scope`, which must not be read afterwards. The document id comes from the request,
  // the workspace from the parent.
  auto child = new_task_record(parent.task.workspace_id, request.document_id, std::move(*scope),
                               core::TaskExecutionMode::FastEdit, core::TaskPurpose::Edit, clock);
  if (!child) return std::unexpected(invalid_task_error());
  auto message = task_message_for_new_task(child_id, instruction, clock);
  if (!message) return std::unexpected(invalid_task_error());

  // Until this call the child exists only in memory, so a refusal above leaves no child task
  // behind. Both records go in together, so the repository gets the child along with its
  // instruction.
  auto approved =
      ORBEL_TRY_AS(storage::approve_write_scope_request(repository, task_id, *child, *message),
                   map_storage_error);
  return approved;
}

Result<TaskDetail> answer_agent_scope_request_body(commands::AppState& state,
                                                   std::string_view task_id) {
  auto guard = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& repository = *guard;
  // Called for its checks alone; the loaded detail is dropped. Whether a request is pending is
  // left to the repository call that follows.
  ORBEL_TRY(load_gateway_task(repository, task_id));
  // Has to precede the queueing, which is meant for a task whose request is resolved. Its result
  // is ignored because the detail returned by the queueing is the newer one.
  ORBEL_TRY_AS(storage::answer_write_scope_request(repository, task_id), map_storage_error);
  auto queued = ORBEL_TRY_AS(storage::queue_task_attempt(repository, task_id, std::nullopt),
                             map_storage_error);
  return queued;
}

Result<TaskDetail> cancel_agent_scope_request_body(commands::AppState& state,
                                                   std::string_view task_id) {
  auto guard = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& repository = *guard;
  ORBEL_TRY(load_gateway_task(repository, task_id));
  // The answer is the detail from the cancellation itself, not the one loaded for the origin
  // check.
  auto cancelled =
      ORBEL_TRY_AS(storage::cancel_write_scope_request(repository, task_id), map_storage_error);
  return cancelled;
}

}  // namespace orbel::desktop::task_runtime
