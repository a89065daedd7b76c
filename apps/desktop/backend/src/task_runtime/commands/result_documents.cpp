/*
 * Turns a task's outcome into a titled list of blocks and stores that as a new document.
 * `create_task_result_document_body` loads the task and its source under one lock, picks the
 * converter that fits the input variant, and inserts the resulting draft. The two converters touch
 * no repository: one parses an answer's Markdown, the other replays a proposal's operations on the
 * source after proving that they still fit. Both name the draft through
 * `derive_result_document_title`, and the insertion comes last, so a refused outcome creates no
 * document.
 */
#include "task_runtime/commands/result_documents_internal.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "agent/rules/result_document_internal.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "markdown_import/new_document.hpp"
#include "orbel/core/agent/task_patch_scope.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "task_runtime/commands/command_errors_internal.hpp"
#include "task_runtime/rules/input_rules_internal.hpp"

namespace orbel::desktop::task_runtime {

using commands::command_error;
using commands::CommandError;
using commands::map_storage_error;
using commands::Result;

namespace {

CommandError invalid_result(std::string_view message) {
  return command_error("INVALID_TASK_RESULT", message);
}

CommandError stale_result() {
  return command_error("STALE_TASK_RESULT", "原文已经变化，无法保存这版改写，请重新生成");
}

bool is_heading(core::BlockKind kind) {
  // A range test, which relies on the six heading kinds being declared next to each other and in
  // order; a kind placed between them would count as a heading.
  return kind >= core::BlockKind::Heading1 && kind <= core::BlockKind::Heading6;
}

bool has_text(const core::Block& block) { return !core::trim_white_space(block.content).empty(); }

// Every field of the proposal's frozen scope against the task's.
bool same_task_scope(const core::TaskScope& a, const core::TaskScope& b) {
  // Written out by hand: a field added to the scope must be added here too, or a proposal frozen
  // with another value of it would still match.
  return a.task_id == b.task_id && a.instruction == b.instruction && a.level == b.level &&
         a.discovery_scope == b.discovery_scope && a.read_scope == b.read_scope &&
         write_scope_eq(a.write_scope, b.write_scope) && a.action_scope == b.action_scope &&
         a.document_write_mode == b.document_write_mode &&
         a.selection_snapshot == b.selection_snapshot && a.conversation_seed == b.conversation_seed;
}

}  // namespace

std::string derive_result_document_title(std::span<const core::Block> blocks,
                                         std::string_view fallback) {
  // Two passes, so a heading late in the text beats a paragraph before it. With a paragraph
  // "Intro", a blank Heading2 and a Heading3 "Plan  A", the first pass skips the blank heading and
  // the title is "Plan A"; without the Heading3 the second pass would give "Intro".
  auto chosen = std::find_if(blocks.begin(), blocks.end(), [](const core::Block& b) {
    return is_heading(b.kind) && has_text(b);
  });
  if (chosen == blocks.end()) chosen = std::find_if(blocks.begin(), blocks.end(), has_text);
  // The fallback takes the same path as block text, so it is collapsed and cut too; it is returned
  // untouched only if nothing is left after that.
  const std::string_view text = chosen == blocks.end() ? fallback : chosen->content;
  std::string title = collapse_and_truncate_text(text, kResultTitleCharLimit);
  if (title.empty()) return std::string(fallback);
  return title;
}

bool write_scope_eq(const core::WriteScope& a, const core::WriteScope& b) {
  return a.allow_create_draft == b.allow_create_draft &&
         a.allow_insert_adjacent == b.allow_insert_adjacent && a.note_ids == b.note_ids &&
         a.block_ids == b.block_ids && a.insert_after_block_id == b.insert_after_block_id;
}

Result<ResultDocumentDraft> answer_to_result_blocks(std::string_view content) {
  auto blocks = core::parse_markdown_blocks(content);
  if (!blocks) return std::unexpected(invalid_result("Agent 回答无法转换为文档段落"));
  if (blocks->empty()) return std::unexpected(invalid_result("Agent 回答没有可保存的文档内容"));
  // Must run before the blocks are moved into the draft. The title owns its text, so the move
  // leaves no view dangling.
  std::string title = derive_result_document_title(*blocks, kAnswerResultFallbackTitle);
  return ResultDocumentDraft{std::move(title), std::move(*blocks)};
}

Result<ResultDocumentDraft> proposal_to_result_document(const core::Document& source,
                                                        const core::TaskScope& task_scope,
                                                        const storage::TaskProposal& proposal,
                                                        const core::Clock& clock) {
  // Tested before the staleness checks, so a proposal that is already settled is reported as such
  // even when its source has changed since.
  if (proposal.status != storage::TaskProposalStatus::Pending) {
    return std::unexpected(invalid_result("只有待审阅的改写提案可以另存为文档"));
  }
  const core::PatchProposal& patch = proposal.proposal;
  // The proposal carries its scope as JSON. One that cannot be decoded is treated like one that
  // differs: the proposal is stale. The `!frozen` test has to stay ahead of `*frozen` in the
  // condition below.
  auto frozen = core::deserialize_task_scope_value(core::JsonValue(patch.task_scope));
  if (patch.document_id != source.id || !frozen || !same_task_scope(*frozen, task_scope) ||
      patch.base_revision != source.revision) {
    return std::unexpected(stale_result());
  }
  ORBEL_TRY_AS(core::check_document_read_scope(task_scope, source, clock.now()),
               stale_task_result_error);
  // Applies the operations to produce a patched document inside `checked`; `source` is const and
  // keeps its own text.
  auto checked =
      ORBEL_TRY_AS(core::validate_scoped_patch(source, task_scope, patch.operations, clock),
                   stale_task_result_error);
  // Runs after the validation, so a proposal that is both stale and of mixed operations is
  // reported as stale. One replacement plus one insertion fails here; an empty list passes, since
  // `all_of` is true for it.
  const bool replaces_only = std::all_of(
      patch.operations.begin(), patch.operations.end(),
      [](const auto& operation) { return std::holds_alternative<core::ReplaceBlock>(operation); });
  if (!replaces_only) return std::unexpected(invalid_result("只有改写提案可以另存为完整文档"));

  const std::vector<core::Block>& patched = checked.applied.document.blocks;
  // Taken from the patched blocks, so a rewritten heading names the new document by its new
  // wording.
  std::string title = derive_result_document_title(patched, source.title + "（改写版）");
  auto blocks = ORBEL_TRY(agent::rebuild_result_document_blocks(patched));
  return ResultDocumentDraft{std::move(title), std::move(blocks)};
}

Result<core::Document> create_task_result_document_body(commands::AppState& state,
                                                        std::string_view task_id,
                                                        const TaskResultDocumentInput& result) {
  auto guard = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& repository = *guard;

  auto detail = ORBEL_TRY_AS(storage::get_task_detail(repository, task_id), map_storage_error);
  const core::TaskRecord& task = detail.task;
  ORBEL_TRY(require_gateway_origin(task));
  if (!task.primary_document_id) return std::unexpected(invalid_result("任务缺少来源文档"));
  auto source = ORBEL_TRY_AS(storage::require_document(repository, *task.primary_document_id),
                             map_storage_error);
  // The new document goes into the source's workspace and notebook, so a source outside the task's
  // workspace would put the result where the task does not belong.
  if (source.status != core::DocumentStatus::Active || source.workspace_id != task.workspace_id) {
    return std::unexpected(invalid_result("来源文档当前不可用于保存 Agent 结果"));
  }

  // Starts as a success holding an empty draft. Each branch below either overwrites it or returns,
  // and a converter's error is passed on in one place after them.
  Result<ResultDocumentDraft> draft;
  if (const auto* wanted = std::get_if<TaskResultProposal>(&result)) {
    // Searches only the proposals loaded with this task, so the id of another task's proposal is
    // answered as missing.
    auto proposal = std::find_if(
        detail.proposals.begin(), detail.proposals.end(),
        [&](const storage::TaskProposal& p) { return p.proposal.id == wanted->proposal_id; });
    if (proposal == detail.proposals.end()) {
      return std::unexpected(missing_task_proposal_error());
    }
    draft = proposal_to_result_document(source, task.scope, *proposal, repository.clock());
  } else {
    const auto& answer = std::get<TaskResultAnswer>(result);
    if (task.task_purpose == core::TaskPurpose::Edit) {
      return std::unexpected(invalid_result("只有讨论回答可以保存为回答文档"));
    }
    // The role is part of the match: the id of a user message in the same conversation counts as a
    // missing answer, not as something to save.
    auto message = std::find_if(
        detail.messages.begin(), detail.messages.end(), [&](const core::TaskMessage& m) {
          return m.message_id == answer.message_id && m.role == core::TaskMessageRole::Assistant;
        });
    if (message == detail.messages.end()) return std::unexpected(missing_task_answer_error());
    draft = answer_to_result_blocks(message->content);
  }
  if (!draft) return std::unexpected(std::move(draft).error());

  auto created = ORBEL_TRY_AS(
      markdown_import::insert_new_document(repository, source.workspace_id, std::move(draft->title),
                                           std::move(draft->blocks), source.notebook_id),
      map_storage_error);
  return created;
}

}  // namespace orbel::desktop::task_runtime
