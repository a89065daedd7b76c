#include "task_runtime/commands/plan_commands_internal.hpp"

#include <utility>
#include <variant>

#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "task_runtime/commands/command_errors_internal.hpp"
#include "task_runtime/rules/document_context_internal.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using commands::map_storage_error;
using commands::Result;

// One member of the object being written into `out`, which holds that object alone (a comma
// after its first member).
template <class T>
void member(std::string& out, std::string_view key, const T& value) {
  if (out.size() > 1) out += ',';
  core::write_json_string(out, key);
  out += ':';
  core::JsonCodec<T>::write(out, value);
}

// Whether a user or assistant message of the task was written at or after `at`: the
// conversation went on after the user chose how the scope request ends.
bool conversation_went_on_since(const storage::TaskDetail& detail, const core::Timestamp& at) {
  for (const core::TaskMessage& message : detail.messages) {
    const bool turn = message.role == core::TaskMessageRole::User ||
                      message.role == core::TaskMessageRole::Assistant;
    if (turn && message.created_at >= at) return true;
  }
  return false;
}

// The run a retried task gets. A conversation whose write-scope request the user settled as
// "answer only" runs again as a plain conversation, unless it went on after that choice.
AgentTaskJobKind retry_job_kind(const storage::TaskDetail& detail) {
  if (detail.task.task_purpose == core::TaskPurpose::Edit) return AgentTaskJobKind::Edit;
  const std::optional<core::TaskScopeRequest>& request = detail.scope_request;
  if (request && request->status == core::ScopeRequestStatus::AnswerOnly && request->resolved_at &&
      !conversation_went_on_since(detail, *request->resolved_at)) {
    return AgentTaskJobKind::Conversation;
  }
  return AgentTaskJobKind::Intent;
}

// Reads the task, lets `kind_of` pick its run, and queues its next attempt with `new_turn`.
template <class KindOf>
Result<QueuedTaskAttempt> queue_next_attempt(commands::AppState& state, std::string_view task_id,
                                             const std::optional<std::string>& new_turn,
                                             const KindOf& kind_of) {
  auto guard = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& repository = *guard;
  auto detail = ORBEL_TRY_AS(storage::get_task_detail(repository, task_id), map_storage_error);
  // An external agent's task is settled through its integration, never run again from here.
  ORBEL_TRY(require_gateway_origin(detail.task));
  const AgentTaskJobKind kind = kind_of(detail);
  auto queued =
      ORBEL_TRY_AS(storage::queue_task_attempt(repository, task_id, new_turn), map_storage_error);
  return QueuedTaskAttempt{std::move(queued), kind};
}

}  // namespace

std::string serialize_document_task_plan(const DocumentTaskPlan& plan) {
  std::string out = "{";
  if (const auto* blocked = std::get_if<DocumentTaskRequiresBlockSelection>(&plan)) {
    member(out, "kind", std::string("requiresBlockSelection"));
    member(out, "reason", blocked->reason);
    out += '}';
    return out;
  }
  const auto& ready = std::get<DocumentTaskReady>(plan);
  member(out, "kind", std::string("ready"));
  member(out, "expectedRevision", ready.expected_revision);
  member(out, "readBlockCount", ready.read_block_count);
  out += R"(,"anchor":)";
  write_document_task_anchor(out, ready.anchor);
  out += R"(,"anchors":[)";
  for (std::size_t i = 0; i < ready.anchors.size(); ++i) {
    if (i > 0) out += ',';
    write_document_task_anchor(out, ready.anchors[i]);
  }
  out += ']';
  member(out, "operation", std::string("insertAfter"));
  out += '}';
  return out;
}

Result<DocumentTaskPlan> plan_document_task_body(
    commands::AppState& state, std::string document_id, std::string instruction,
    const std::optional<std::string>& preferred_anchor_block_id) {
  auto id = ORBEL_TRY(validate_document_id(std::move(document_id)));
  auto text = ORBEL_TRY(validate_document_task_instruction(std::move(instruction)));

  auto guard = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  auto document = ORBEL_TRY(load_document_task_context(*guard, id));
  return classify_rewrite_instruction(document, text, preferred_anchor_block_id);
}

Result<QueuedTaskAttempt> continue_task_body(commands::AppState& state, std::string task_id,
                                             std::string instruction) {
  auto turn =
      ORBEL_TRY(validate_agent_instruction(std::move(instruction), kContinueTaskInstructionLabel));
  // A conversation continues as an intent task, which may still turn into an edit.
  return queue_next_attempt(state, task_id, std::optional<std::string>(std::move(turn)),
                            [](const storage::TaskDetail& detail) {
                              return detail.task.task_purpose == core::TaskPurpose::Edit
                                         ? AgentTaskJobKind::Edit
                                         : AgentTaskJobKind::Intent;
                            });
}

Result<QueuedTaskAttempt> retry_task_body(commands::AppState& state, std::string task_id) {
  return queue_next_attempt(state, task_id, std::nullopt, retry_job_kind);
}

}  // namespace orbel::desktop::task_runtime
