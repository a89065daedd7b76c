/*
 * Starts a workspace draft task: it reads several source documents and writes into a newly created
 * output document. The start arguments are validated without any lock, then the sources are proved
 * by discovery on a search connection, and the rest is built and stored under the "document
 * repository" lock. That lock is given up before the first attempt runs, because the run takes it
 * itself for each storage step. The task id is made once up front and ties together the scope, the
 * record, the first message and the attempt.
 */
#include "task_runtime/workspace/workspace_task_internal.hpp"

#include <unordered_set>
#include <utility>

#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/tasks/task_context.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "task_runtime/errors/task_errors_internal.hpp"
#include "task_runtime/fast_edit/fast_edit_context_internal.hpp"
#include "task_runtime/rules/scope_builders_internal.hpp"
#include "task_runtime/rules/task_records_internal.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using commands::CommandError;
using commands::Result;

constexpr std::string_view kInvalidWorkspaceTask = "INVALID_WORKSPACE_TASK";
constexpr std::string_view kContextTooLarge = "WORKSPACE_CONTEXT_TOO_LARGE";

CommandError invalid(std::string_view message) {
  return commands::command_error(kInvalidWorkspaceTask, message);
}

// Answers both a scope that cannot be built and a discovery scope the core rule refuses; the core
// error's own detail is dropped.
CommandError invalid_scope_error() {
  return commands::command_error("INVALID_TASK_SCOPE", "任务读取或修改范围无效，请重新创建任务");
}

// The new output document: titled, at revision 0, one empty paragraph, created now.
Result<core::Document> new_output_document(std::string workspace_id, std::string title,
                                           const core::Clock& clock) {
  auto block = core::new_block(core::BlockContent{});
  if (!block) return std::unexpected(invalid_task_error());
  core::Document document;
  document.id = core::new_uuid_v7_string();
  document.workspace_id = std::move(workspace_id);
  document.title = std::move(title);
  document.revision = 0;
  document.status = core::DocumentStatus::Active;
  document.blocks.push_back(std::move(*block));
  // One clock reading fills both stamps, so a new document has equal creation and update times.
  document.created_at = document.updated_at = clock.now();
  return document;
}

// Everything up to the stored task: the discovery's searches on a search connection, then the
// rest under "document repository"; the output document as stored.
Result<core::Document> create_task_and_output(commands::AppState& state, const std::string& task_id,
                                              const std::string& instruction, std::string title,
                                              const std::vector<std::string>& source_ids,
                                              WorkspaceTaskDiscoveryInput discovery) {
  // The body holds the read side of "workspace profile transition", so the searches read the
  // database the task is stored in; no edit waits for them. The sources are checked against the
  // stored documents again below, under the repository lock.
  WorkspaceDiscoveryOutcome outcome;
  {
    // The lease lives only in this block, so it is given back before the repository lock is taken.
    auto lease = ORBEL_TRY(commands::lease_search_connection(state));
    auto found = discover_workspace_sources(lease.connection(), lease.workspace_id(),
                                            std::move(discovery), source_ids);
    // `found` is unwrapped only after this check, so a lease that gave way is reported as such and
    // not as whatever error the search ended with.
    if (lease.gave_way()) return std::unexpected(commands::search_gave_way_error());
    outcome = ORBEL_TRY(std::move(found));
  }

  // Held until the function returns, so the sources are loaded, the scope is built and the task is
  // stored under a single hold of the lock.
  auto guard = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& repository = *guard;
  const core::Clock& clock = repository.clock();
  const std::string workspace_id = repository.default_workspace_id();

  auto sources = ORBEL_TRY(load_workspace_source_document(repository, workspace_id, source_ids));
  ORBEL_TRY(freeze_workspace_source_documents(workspace_id, sources));
  auto output = ORBEL_TRY(new_output_document(workspace_id, std::move(title), clock));

  auto scope = build_workspace_draft_scope(task_id, instruction, sources, output, clock);
  if (!scope) return std::unexpected(invalid_scope_error());
  // The discovery scope goes in before the record is made, since the record stores the scope
  // frozen together with its hash; a later change to the scope would no longer match that hash.
  auto frozen = core::replace_discovery_scope(
      std::move(*scope), build_workspace_discovery_scope(workspace_id, outcome));
  if (!frozen) return std::unexpected(invalid_scope_error());

  // The task id is not passed here: it reaches the record through the scope built with it above.
  // The output document is the primary document, so the scope must list it as readable or the
  // record is refused.
  auto record = new_task_record(workspace_id, output.id, std::move(*frozen),
                                core::TaskExecutionMode::FastEdit, core::TaskPurpose::Edit, clock);
  if (!record) return std::unexpected(invalid_task_error());
  auto message = task_message_for_new_task(task_id, instruction, clock);
  if (!message) return std::unexpected(invalid_task_error());

  // Output document, task and first message go to storage in one call, after every check above, so
  // a refusal there leaves none of them stored.
  ORBEL_TRY_AS(storage::create_workspace_task(repository, output, *record, *message),
               commands::map_storage_error);
  return output;
}

}  // namespace

void serialize_workspace_task_start(std::string& out, const WorkspaceTaskStartResult& result) {
  out += "{\"document\":";
  core::JsonCodec<core::Document>::write(out, result.document);
  out += ",\"task\":";
  storage::serialize_task_detail(out, result.task);
  out += '}';
}

Result<std::string> validate_workspace_task_text(std::string_view text, std::string_view label,
                                                 std::size_t max_chars) {
  const std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(invalid(std::string(label) + "不能为空"));
  // The length counts Unicode characters, not bytes, unlike the discovery query's limit: three
  // Chinese characters count as 3, not 9. NUL is looked for after trimming and shares its message
  // with excess length.
  if (trimmed.find('\0') != std::string_view::npos ||
      core::utf8_scalar_count(trimmed) > max_chars) {
    return std::unexpected(
        invalid(std::string(label) + "包含无效字符或超过 " + std::to_string(max_chars) + " 字符"));
  }
  return std::string(trimmed);
}

Result<std::vector<std::string>> validate_workspace_source_ids(std::vector<std::string> ids) {
  std::vector<std::string> kept;
  kept.reserve(ids.size());
  std::unordered_set<std::string> seen;
  for (std::string& id : ids) {
    if (core::is_blank(id) || id.find('\0') != std::string::npos) {
      return std::unexpected(invalid("来源文档 ID 无效"));
    }
    // Repeats are dropped before the count is checked, so a list one over the limit that names one
    // document twice is accepted. The first occurrence decides the order.
    if (seen.insert(id).second) kept.push_back(std::move(id));
  }
  if (kept.empty()) return std::unexpected(invalid("请至少选择一篇来源文档"));
  if (kept.size() > kMaxWorkspaceSourceDocuments) {
    return std::unexpected(commands::command_error(
        kContextTooLarge,
        "工作区任务最多读取 " + std::to_string(kMaxWorkspaceSourceDocuments) + " 篇文档"));
  }
  return kept;
}

Result<std::vector<core::Document>> load_workspace_source_document(
    storage::DocumentRepository& repository, std::string_view workspace_id,
    std::span<const std::string> ids) {
  auto loaded = ORBEL_TRY_AS(storage::load_workspace_task_context(repository, workspace_id, ids),
                             commands::map_storage_error);
  // Two layers of failure: a storage error has already been mapped and returned above, while a
  // successful load without a value means that the sources exceed the context limit.
  if (!loaded) return std::unexpected(workspace_context_too_large_error());
  return std::move(*loaded);
}

Result<WorkspaceTaskStartResult> start_workspace_task_body(commands::AppState& state,
                                                           WorkspaceTaskStartArguments arguments,
                                                           const AgentTaskRun& run_first_attempt) {
  // All three arguments are checked before an id is made or a lock is taken, in the order
  // instruction, title, sources, so the first bad one decides the error. The discovery input is
  // checked later, inside `discover_workspace_sources`.
  auto instruction = ORBEL_TRY(validate_workspace_task_text(
      arguments.instruction, kWorkspaceInstructionLabel, kMaxWorkspaceInstructionChars));
  auto title = ORBEL_TRY(validate_workspace_task_text(
      arguments.output_title, kWorkspaceOutputTitleLabel, kMaxWorkspaceOutputTitleChars));
  auto source_ids =
      ORBEL_TRY(validate_workspace_source_ids(std::move(arguments.source_document_ids)));
  const std::string task_id = core::new_uuid_v7_string();

  auto document = ORBEL_TRY(create_task_and_output(state, task_id, instruction, std::move(title),
                                                   source_ids, std::move(arguments.discovery)));

  // A first attempt that throws answers as the scheduler's jobs do, and is not left running.
  auto task = ORBEL_TRY(run_first_attempt_of_new_task(state, task_id, run_first_attempt));
  // The document is the one built before the attempt, at revision 0, and is not read again; the
  // task detail is what the attempt answered.
  return WorkspaceTaskStartResult{std::move(document), std::move(task)};
}

Result<WorkspaceTaskStartResult> start_workspace_task_body(
    commands::AppState& state, WorkspaceTaskStartArguments arguments, const AgentTaskEvents& events,
    const EditModelClientFactory& build_model_client) {
  // Captures by reference, so the callable must not outlive this call. Its type selects the
  // overload above, which runs the attempt before it returns.
  const AgentTaskRun fast_edit = [&](std::string_view task_id) {
    return run_edit_task(state, events, build_model_client, task_id);
  };
  return start_workspace_task_body(state, std::move(arguments), fast_edit);
}

}  // namespace orbel::desktop::task_runtime
