/*
 * Measures a new task's selection or plan, and a stored task's frozen scope, against current
 * documents, and turns a mismatch into a command error with a fixed code. New selections are
 * matched by revision and hash, then handed to the scope builder, whose own refusal is replaced.
 * Stored tasks have their scope validated first; then the documents, loaded here or passed in by
 * the caller, go through one shared comparison. Each stored-task check reads the clock once, so
 * its rules judge the same instant.
 */
#include "task_runtime/rules/selection_checks_internal.hpp"

#include <utility>

#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/tasks/read_context.hpp"
#include "orbel/storage/tasks/task_context.hpp"
#include "task_runtime/rules/document_context_internal.hpp"
#include "task_runtime/rules/input_rules_internal.hpp"
#include "task_runtime/rules/scope_builders_internal.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using commands::command_error;
using commands::CommandError;

constexpr std::string_view kStaleSelectionMessage = "所选内容已发生变化，请重新选择后发起任务。";
constexpr std::string_view kStaleScopeMessage = "文档内容已在任务开始后变化，请重新创建任务";

CommandError invalid_selection(std::string_view message) {
  return command_error("INVALID_TASK_SELECTION", message);
}
CommandError stale_selection() {
  return command_error("STALE_TASK_SELECTION", kStaleSelectionMessage);
}
CommandError stale_scope(std::string_view message = kStaleScopeMessage) {
  return command_error("STALE_TASK_SCOPE", message);
}

// The scope level picks the loader. Storage failures leave through the error mapping and are never
// reported as stale.
commands::Result<std::vector<core::Document>> load_scope_documents(
    storage::DocumentRepository& repository, const core::TaskRecord& task) {
  const core::ReadScope& read = task.scope.read_scope;
  switch (task.scope.level) {
    case core::ScopeLevel::Document: {
      auto loaded = ORBEL_TRY_AS(
          storage::load_workspace_task_context(repository, task.workspace_id, read.note_ids),
          commands::map_storage_error);
      // The load can succeed and still hold no value; that case is reported as a context that is
      // too large, apart from storage errors.
      if (!loaded) return std::unexpected(document_context_too_large_error());
      return std::move(*loaded);
    }
    case core::ScopeLevel::Blocks:
    case core::ScopeLevel::Collection: {
      std::vector<core::Document> documents;
      documents.reserve(read.note_ids.size());
      // Documents come back in the order of the read ids, and the first one that fails to load
      // ends the whole load.
      for (const std::string& id : read.note_ids) {
        auto document =
            ORBEL_TRY_AS(storage::require_document(repository, id), commands::map_storage_error);
        documents.push_back(std::move(document));
      }
      return documents;
    }
    case core::ScopeLevel::Workspace: {
      const storage::TaskReadSubject subject{task.workspace_id, task.primary_document_id,
                                             task.scope};
      auto loaded = ORBEL_TRY_AS(storage::load_task_read_documents(repository, subject),
                                 commands::map_storage_error);
      return loaded;
    }
  }
  // Each case above returns, so only a level value outside the listed ones gets here.
  return std::vector<core::Document>{};
}

// The code depends on whether the scope carries a selection snapshot, not on which rule it broke,
// so an invalid stored scope also tells the user to start again.
CommandError stale_for(const core::TaskScope& scope) {
  return scope.selection_snapshot ? stale_selection() : stale_scope();
}

// Every read document and block of `scope` as it froze them, in `documents`.
commands::Result<void> check_documents_unchanged(const core::TaskScope& scope,
                                                 const std::vector<core::Document>& documents,
                                                 core::Timestamp now) {
  const bool has_selection = scope.selection_snapshot.has_value();
  for (const core::Document& document : documents) {
    // A scope with a selection is held to its snapshot instead of the document read rule, so
    // exactly one of the two checks runs per document.
    if (has_selection) {
      if (!core::check_selection_snapshot_current(scope, document, now)) {
        return std::unexpected(stale_selection());
      }
    } else if (!core::check_document_read_scope(scope, document, now)) {
      return std::unexpected(stale_scope());
    }
  }
  // Block ids don't say which document they belong to, so each is looked up in the documents in
  // turn until one has it. An id found nowhere means the block is gone, and the message names it.
  for (const std::string& block_id : scope.read_scope.block_ids) {
    const core::Block* block = nullptr;
    for (const core::Document& document : documents) {
      block = core::find_block(document, block_id);
      if (block != nullptr) break;
    }
    if (block == nullptr) {
      return std::unexpected(stale_scope("任务读取范围中的段落 " + block_id + " 当前不存在"));
    }
    if (!core::check_block_read_scope(scope, *block, now)) return std::unexpected(stale_scope());
  }
  return {};
}

}  // namespace

commands::Result<core::TaskScope> validate_selection_scope(std::string_view task_id,
                                                           std::string_view instruction,
                                                           const core::Document& document,
                                                           const BlockTaskSelectionInput& selection,
                                                           const core::Clock& clock) {
  // Sizes 1 and 32 pass, 0 and 33 are refused. The message spells out the limit, so it has to
  // change together with `kMaxSelectionBlocks`.
  if (selection.blocks.empty() || selection.blocks.size() > kMaxSelectionBlocks) {
    return std::unexpected(invalid_selection("所选内容必须包含 1 到 32 个连续段落。"));
  }
  // A selection made on revision 6 is stale once the document is at 7, even if the selected blocks
  // themselves did not change.
  if (selection.expected_revision != document.revision) return std::unexpected(stale_selection());
  std::vector<SelectionRange> ranges;
  ranges.reserve(selection.blocks.size());
  // Only presence and hash are settled here. Offsets, order and contiguity pass through untouched,
  // in the input's order, for the builder to judge.
  for (const core::BlockTaskSelectionBlockInput& input : selection.blocks) {
    const core::Block* block = core::find_block(document, input.block_id);
    if (block == nullptr || block->content_hash != input.expected_hash) {
      return std::unexpected(stale_selection());
    }
    ranges.push_back(SelectionRange{input.block_id, input.start, input.end});
  }
  auto scope = build_text_selection_scope(task_id, instruction, document, std::move(ranges), clock);
  // The builder's core error is dropped for one fixed message, so its internal text does not reach
  // the user.
  if (!scope) {
    return std::unexpected(invalid_selection("所选内容不是有效的连续 Markdown 选区，请重新选择。"));
  }
  // The user selected on this revision; it equals the document's, checked above.
  scope->selection_snapshot->document_revision = selection.expected_revision;
  return std::move(*scope);
}

commands::Result<core::TaskScope> check_new_task_scope(std::string_view task_id,
                                                       std::string_view instruction,
                                                       const core::Document& document,
                                                       const BlockTaskSelectionInput& selection,
                                                       const core::Clock& clock) {
  auto scope = validate_selection_scope(task_id, instruction, document, selection, clock);
  if (!scope) return scope;
  // Replaces whatever write scope the builder set with an empty one. The scope then differs from
  // what the builder validated, so it is validated again before it is returned.
  scope->write_scope = core::WriteScope{};
  if (!core::validate_task_scope(*scope, clock.now())) {
    return std::unexpected(
        command_error("INVALID_TASK_SCOPE", "任务读取或修改范围无效，请重新创建任务"));
  }
  return scope;
}

commands::Result<void> check_document_task_selection(const core::Document& document,
                                                     std::string_view instruction,
                                                     std::int64_t expected_revision,
                                                     std::string_view anchor_block_id,
                                                     std::string_view expected_anchor_hash) {
  // Classifies the instruction afresh against the current document instead of relying on the
  // earlier plan; any outcome but a ready plan means blocks must be selected first.
  auto plan =
      ORBEL_TRY(classify_rewrite_instruction(document, instruction, std::string(anchor_block_id)));
  const auto* ready = std::get_if<DocumentTaskReady>(&plan);
  if (ready == nullptr) {
    return std::unexpected(
        command_error("DOCUMENT_TASK_REQUIRES_BLOCK_SELECTION", "这类操作需要先选择要修改的段落"));
  }
  // The classifier answers with its own anchor, so the id is compared too: a different block is
  // stale even if its hash matches.
  if (document.revision != expected_revision || ready->anchor.block_id != anchor_block_id ||
      ready->anchor.hash != expected_anchor_hash) {
    return std::unexpected(command_error("DOCUMENT_TASK_STALE",
                                         "文档或末尾段落已在计划后发生变化，请重新确认插入位置"));
  }
  return {};
}

commands::Result<std::vector<core::Document>> check_task_scope_fresh(
    storage::DocumentRepository& repository, const core::TaskRecord& task) {
  const core::Timestamp now = repository.clock().now();
  // Runs before loading, so a scope that is no longer valid costs no document reads.
  if (!core::validate_task_scope(task.scope, now)) return std::unexpected(stale_for(task.scope));
  auto documents = load_scope_documents(repository, task);
  if (!documents) return documents;
  ORBEL_TRY(check_documents_unchanged(task.scope, *documents, now));
  return documents;
}

// The list must be complete: documents are compared only if present, and one left out is noticed
// only when a read block was in it. It is taken by value so that the same list can be handed back.
commands::Result<std::vector<core::Document>> check_task_documents_fresh(
    const core::Clock& clock, const core::TaskRecord& task, std::vector<core::Document> documents) {
  const core::Timestamp now = clock.now();
  if (!core::validate_task_scope(task.scope, now)) return std::unexpected(stale_for(task.scope));
  ORBEL_TRY(check_documents_unchanged(task.scope, documents, now));
  return documents;
}

}  // namespace orbel::desktop::task_runtime
