#pragma once
// The bodies of the four task start commands: start_block_task and start_document_task (a fast
// edit stored and run at once, inside the caller's agent slot), start_intent_task and
// start_conversation_task (a conversation task stored queued for the scheduler). Every body:
// the input rules on the raw arguments; then, under "document repository", the document and the
// source files loaded and their limits checked, the selection or plan checked, the scope frozen
// and the task stored with its first message in one storage call; nothing is stored before it.
//
// The caller runs a body under the account-checked workspace access and, for the two fast
// edits, holds an agent slot; it must not hold "document repository".

#include <optional>
#include <string>
#include <vector>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "task_runtime/fast_edit/fast_edit_task_internal.hpp"
#include "task_runtime/gate/progress_events_internal.hpp"
#include "task_runtime/rules/selection_checks_internal.hpp"

namespace orbel::desktop::task_runtime {

struct StartBlockTaskArguments {
  std::string document_id;
  BlockTaskSelectionInput selection;
  std::string instruction;
  std::vector<std::string> source_file_ids;
  core::ReadMode read_mode = core::ReadMode::Relevant;
};

// start_intent_task and start_conversation_task: the selection is optional.
struct StartConversationTaskArguments {
  std::string document_id;
  std::optional<BlockTaskSelectionInput> selection;
  std::string instruction;
  std::vector<std::string> source_file_ids;
  core::ReadMode read_mode = core::ReadMode::Relevant;
};

struct StartDocumentTaskArguments {
  std::string document_id;
  std::string instruction;
  std::int64_t expected_revision = 0;
  std::string anchor_block_id;
  std::string expected_anchor_hash;
  std::vector<std::string> source_file_ids;
  core::ReadMode read_mode = core::ReadMode::Relevant;
};

// Stores the block task, then runs its first attempt with `run_edit_task` on a client from
// `build_model_client`; answers the task after the attempt.
commands::Result<storage::TaskDetail> start_block_task_body(
    commands::AppState& state, StartBlockTaskArguments arguments, const AgentTaskEvents& events,
    const EditModelClientFactory& build_model_client);

commands::Result<storage::TaskDetail> start_document_task_body(
    commands::AppState& state, StartDocumentTaskArguments arguments,
    const AgentTaskEvents& events, const EditModelClientFactory& build_model_client);

// Store the task queued and answer it; the command then announces it and hands it to the
// scheduler (job kind intent, respectively conversation).
commands::Result<storage::TaskDetail> start_intent_task_body(
    commands::AppState& state, StartConversationTaskArguments arguments);
commands::Result<storage::TaskDetail> start_conversation_task_body(
    commands::AppState& state, StartConversationTaskArguments arguments);

}  // namespace orbel::desktop::task_runtime
