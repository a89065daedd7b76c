/*
 * Turns the raw arguments of a start command into a stored task and, for the block and document
 * edits, goes on to run the first attempt. A body checks its input and picks the task id before it
 * takes the repository lock, then hands store_new_task a BuildScope callback that holds the part
 * of the work specific to the command. The callback runs inside that call, while the lock is held,
 * so it may capture the body's locals by reference. The lock is released before the first attempt
 * begins, so the edit run does not start with the repository held.
 */
#include "task_runtime/commands/task_start_internal.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "task_runtime/commands/command_errors_internal.hpp"
#include "task_runtime/errors/task_errors_internal.hpp"
#include "task_runtime/rules/document_context_internal.hpp"
#include "task_runtime/rules/input_rules_internal.hpp"
#include "task_runtime/rules/scope_builders_internal.hpp"
#include "task_runtime/rules/task_records_internal.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using commands::CommandError;
using commands::map_storage_error;
using commands::Result;

// Checked on the raw ids, before any of them is looked up: a long list of unknown ids is
// refused for its length, not for its first unknown id.
Result<void> check_source_id_count(std::span<const std::string> source_file_ids) {
  // The limit is inclusive, an empty list passes, and an id given twice counts twice because just
  // the length is looked at.
  if (source_file_ids.size() <= kMaxTaskSourceFiles) return {};
  return std::unexpected(commands::command_error(
      "SOURCE_CONTEXT_TOO_LARGE",
      "单个任务最多可使用 " + std::to_string(kMaxTaskSourceFiles) + " 份资料"));
}

// The task's source files in the order the user listed them; the first that does not load is
// the answer.
Result<std::vector<core::SourceFile>> load_source_files(storage::DocumentRepository& repository,
                                                        std::span<const std::string> ids) {
  std::vector<core::SourceFile> files;
  files.reserve(ids.size());
  for (const std::string& id : ids) {
    // Loads happen one by one in list order, so with a bad second and third id the caller sees the
    // error of the second.
    auto file = ORBEL_TRY_AS(storage::get_source_file(repository, id), map_storage_error);
    files.push_back(std::move(file));
  }
  // These limits need the loaded records, not just the ids, so the check has to wait until the
  // loop is done.
  ORBEL_TRY(check_task_source_limits(files));
  return files;
}

// The scope of a new task built from the loaded document (steps that differ by command).
using BuildScope =
    std::function<Result<core::TaskScope>(const core::Document& document, const core::Clock&)>;

// What every start stores: the task with its frozen scope and first message, in one storage
// call under "document repository". Nothing is stored when any step refuses.
struct NewTask {
  // Chosen before the scope exists, because the scope builder and the first message both need it.
  // new_task_record gets no id argument of its own, so scope and message must be made with this
  // same value.
  std::string task_id;
  std::string instruction;  // validated
  core::ReadMode read_mode = core::ReadMode::Relevant;
  // True sends the finished record through task_into_conversation before it is stored; the two
  // edit bodies set it to false.
  bool conversation = false;
};

// Takes no lock itself: the caller must hold the repository for the whole call. Up to create_task
// it only reads and builds values in memory, which is why an early return needs no rollback.
Result<storage::TaskDetail> store_new_task(storage::DocumentRepository& repository,
                                           const NewTask& task, const core::Document& document,
                                           std::span<const std::string> source_file_ids,
                                           const BuildScope& build_scope) {
  const core::Clock& clock = repository.clock();
  auto files = ORBEL_TRY(load_source_files(repository, source_file_ids));

  auto scope = ORBEL_TRY(build_scope(document, clock));
  // Written after the builder and before the freeze, so the caller's read mode replaces whatever
  // the builder chose and becomes part of the frozen scope.
  scope.read_scope.mode = task.read_mode;
  auto frozen = core::freeze_task_source_files(std::move(scope), files, clock);
  if (!frozen) return std::unexpected(invalid_task_scope_error());

  // Workspace and document ids come from the loaded document rather than from the arguments. A
  // conversation also begins as a fast edit record here and is converted just below.
  auto record = new_task_record(document.workspace_id, document.id, std::move(*frozen),
                                core::TaskExecutionMode::FastEdit, core::TaskPurpose::Edit, clock);
  if (!record) return std::unexpected(invalid_task_error());
  if (task.conversation) {
    record = core::task_into_conversation(std::move(*record), clock.now());
    if (!record) return std::unexpected(invalid_task_error());
  }
  auto message = task_message_for_new_task(task.task_id, task.instruction, clock);
  if (!message) return std::unexpected(invalid_task_error());

  auto stored =
      ORBEL_TRY_AS(storage::create_task(repository, *record, *message), map_storage_error);
  return stored;
}

// The stored document a block, intent or conversation task starts on, then the stored task.
Result<storage::TaskDetail> start_on_stored_document(commands::AppState& state, const NewTask& task,
                                                     std::string_view document_id,
                                                     std::span<const std::string> source_file_ids,
                                                     const BuildScope& build_scope) {
  // The guard lives until the function returns, so the document that is loaded, the scope built
  // from it and the stored task belong to one hold. Releasing it in between would let another
  // holder change the document after the scope was built.
  auto guard = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& repository = *guard;
  auto document =
      ORBEL_TRY_AS(storage::require_document(repository, document_id), map_storage_error);
  return store_new_task(repository, task, document, source_file_ids, build_scope);
}

// The first attempt of a stored fast edit, run at once from the detail its store answered; the
// attempt's detail is the command's answer.
Result<storage::TaskDetail> run_first_attempt(commands::AppState& state,
                                              const AgentTaskEvents& events,
                                              const EditModelClientFactory& build_model_client,
                                              storage::TaskDetail stored) {
  // Copied out first because the callback moves `stored` away; a reference into it would then name
  // a moved-from string. For the same reason the callback can be run only once.
  const std::string task_id = stored.task.task_id;
  return run_first_attempt_of_new_task(state, task_id, [&](std::string_view) {
    return run_edit_task(state, events, build_model_client, std::move(stored));
  });
}

// Intent and conversation tasks: a selection freezes the selected blocks read-only, none the
// whole document.
Result<storage::TaskDetail> start_queued_conversation(commands::AppState& state,
                                                      StartConversationTaskArguments arguments,
                                                      std::string_view label) {
  // The label is used for this check alone and is the one thing in which the intent and
  // conversation callers differ.
  auto instruction = ORBEL_TRY(validate_agent_instruction(std::move(arguments.instruction), label));
  ORBEL_TRY(check_source_id_count(arguments.source_file_ids));
  // The instruction has been moved out of the arguments by now, so later steps must read it from
  // `task`.
  const NewTask task{core::new_uuid_v7_string(), std::move(instruction), arguments.read_mode, true};
  const std::optional<BlockTaskSelectionInput>& selection = arguments.selection;
  // The return type is spelled out because the branches return different types (an unexpected
  // error, a bare scope), which a lambda cannot deduce by itself.
  const BuildScope build_scope = [&](const core::Document& document,
                                     const core::Clock& clock) -> Result<core::TaskScope> {
    if (selection) {
      return check_new_task_scope(task.task_id, task.instruction, document, *selection, clock);
    }
    auto scope = build_document_conversation_scope(task.task_id, task.instruction, document, clock);
    if (!scope) return std::unexpected(invalid_task_scope_error());
    return std::move(*scope);
  };
  return start_on_stored_document(state, task, arguments.document_id, arguments.source_file_ids,
                                  build_scope);
}

}  // namespace

// The instruction is checked before the source count, so a request that breaks both rules is
// answered with the instruction's error. Neither check needs the repository.
Result<storage::TaskDetail> start_block_task_body(
    commands::AppState& state, StartBlockTaskArguments arguments, const AgentTaskEvents& events,
    const EditModelClientFactory& build_model_client) {
  auto instruction = ORBEL_TRY(
      validate_agent_instruction(std::move(arguments.instruction), kBlockTaskInstructionLabel));
  ORBEL_TRY(check_source_id_count(arguments.source_file_ids));
  const NewTask task{core::new_uuid_v7_string(), std::move(instruction), arguments.read_mode,
                     false};
  const BuildScope build_scope = [&](const core::Document& document, const core::Clock& clock) {
    return validate_selection_scope(task.task_id, task.instruction, document, arguments.selection,
                                    clock);
  };
  // An error up to this point means that no task was stored. Once this line has passed, the task
  // exists and the lock is free again.
  auto stored = ORBEL_TRY(start_on_stored_document(state, task, arguments.document_id,
                                                   arguments.source_file_ids, build_scope));
  return run_first_attempt(state, events, build_model_client, std::move(stored));
}

// Takes the lock itself instead of using start_on_stored_document, because the expected revision,
// anchor and anchor hash must be compared with the loaded document in the same hold that stores
// the task. With two holds the document could change after the comparison.
Result<storage::TaskDetail> start_document_task_body(
    commands::AppState& state, StartDocumentTaskArguments arguments, const AgentTaskEvents& events,
    const EditModelClientFactory& build_model_client) {
  auto document_id = ORBEL_TRY(validate_document_id(std::move(arguments.document_id)));
  auto instruction =
      ORBEL_TRY(validate_document_task_instruction(std::move(arguments.instruction)));
  // Looks at the arguments as given, before a document is loaded; the comparison with the real
  // document follows in check_document_task_selection.
  ORBEL_TRY(validate_task_source_ids(arguments.expected_revision, arguments.anchor_block_id,
                                     arguments.expected_anchor_hash, arguments.source_file_ids));
  const NewTask task{core::new_uuid_v7_string(), std::move(instruction), arguments.read_mode,
                     false};
  // Optional so that the detail can outlive the locked block. A failing step inside the block
  // returns from the whole function, so the value is set whenever the code after the block is
  // reached.
  std::optional<storage::TaskDetail> stored;
  {
    auto guard = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
    storage::DocumentRepository& repository = *guard;
    auto document = ORBEL_TRY(load_document_task_context(repository, document_id));
    ORBEL_TRY(check_document_task_selection(document, task.instruction, arguments.expected_revision,
                                            arguments.anchor_block_id,
                                            arguments.expected_anchor_hash));
    const BuildScope build_scope = [&](const core::Document& d,
                                       const core::Clock& clock) -> Result<core::TaskScope> {
      auto scope = build_document_edit_scope(task.task_id, task.instruction, d,
                                             arguments.anchor_block_id, clock);
      if (!scope) return std::unexpected(invalid_task_scope_error());
      // Only a fresh blank document may be renamed by its first task, whatever the builder chose.
      scope->action_scope.allow_rename = is_blank_untitled_document(d);
      return std::move(*scope);
    };
    auto created = ORBEL_TRY(
        store_new_task(repository, task, document, arguments.source_file_ids, build_scope));
    stored = std::move(created);
  }
  return run_first_attempt(state, events, build_model_client, std::move(*stored));
}

// Ends with the task stored; no attempt is run here, so the caller has to queue it.
Result<storage::TaskDetail> start_intent_task_body(commands::AppState& state,
                                                   StartConversationTaskArguments arguments) {
  return start_queued_conversation(state, std::move(arguments), kIntentTaskInstructionLabel);
}

// Shares its path with the intent start, and this code stores no mark of which command was used.
// The caller must therefore choose the job kind itself.
Result<storage::TaskDetail> start_conversation_task_body(commands::AppState& state,
                                                         StartConversationTaskArguments arguments) {
  return start_queued_conversation(state, std::move(arguments), kConversationTaskInstructionLabel);
}

}  // namespace orbel::desktop::task_runtime
