/*
 * Checks the frozen scope of an edit task, bounds what goes to the model, and turns the model's
 * answer into hash-guarded patch operations. The scope checks compare the task record with
 * documents handed in by the caller, and the limit checks pair target blocks with their versions
 * by position. Blocks of the latest proposal can be fed back into the next call, whereas the
 * operations are built from the stored blocks, so their guards refer to the stored text and not to
 * a draft the model saw. Nothing is remembered between calls, and a check stops at its first
 * failure.
 */
#include "task_runtime/fast_edit/fast_edit_context_internal.hpp"

#include <limits>
#include <unordered_set>
#include <utility>

#include "agent/gateway_agents/system_prompts_internal.hpp"
#include "agent/rules/edit_targets_internal.hpp"
#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "task_runtime/errors/model_failure_error_internal.hpp"
#include "task_runtime/rules/input_rules_internal.hpp"

namespace orbel::desktop::task_runtime {

using commands::CommandError;
using commands::Result;

namespace {

constexpr std::string_view kInvalidTaskScope = "INVALID_TASK_SCOPE";
constexpr std::string_view kInvalidAgentOutput = "INVALID_AGENT_OUTPUT";
constexpr std::string_view kInvalidWorkspaceTask = "INVALID_WORKSPACE_TASK";

constexpr std::string_view kDocumentScopeContract =
    "文档任务必须全文只读、仅授权已确认锚点插入，且只允许空白未命名文档首次成稿时拟题";
constexpr std::string_view kWorkspaceReadManyWriteOne =
    "工作区任务必须保持读多写一，且文档管理动作全部禁用";

CommandError scope_error(std::string_view message) {
  return commands::command_error(kInvalidTaskScope, message);
}
CommandError output_error(std::string_view message) {
  return commands::command_error(kInvalidAgentOutput, message);
}

// Compares with the room that is left instead of adding first, because unsigned addition would
// wrap silently. With `total` at the maximum minus 2, an amount of 2 is added, while 3 is refused
// and leaves `total` unchanged.
bool add_checked(std::uint64_t& total, std::uint64_t amount) {
  if (amount > std::numeric_limits<std::uint64_t>::max() - total) return false;
  total += amount;
  return true;
}

// Leaves allow_rename out, because the two callers differ on it: the document check permits a
// rename of a blank untitled document, the workspace check forbids it. A caller has to test that
// flag itself.
bool no_document_actions(const core::ActionScope& actions) {
  return !actions.allow_move && !actions.allow_archive && !actions.allow_delete &&
         !actions.allow_large_delete;
}

// Keeps document order, which matters because the document check compares the result with the
// scope's lists as sequences.
std::vector<std::string> block_ids_of(const core::Document& document) {
  std::vector<std::string> ids;
  ids.reserve(document.blocks.size());
  for (const core::Block& block : document.blocks) ids.push_back(block.id);
  return ids;
}

// The result points into `documents` and is valid only as long as that storage is; an id that is
// not found gives null.
const core::Document* find_document(std::span<const core::Document> documents,
                                    std::string_view id) {
  for (const core::Document& document : documents) {
    if (document.id == id) return &document;
  }
  return nullptr;
}

// The task's latest proposal when a continued attempt starts from it.
const storage::TaskProposal* continuable_proposal(
    std::span<const storage::TaskProposal> proposals) {
  // The list is read as oldest first, so back() is the latest proposal.
  if (proposals.empty()) return nullptr;
  const storage::TaskProposal& latest = proposals.back();
  // Looks at the last proposal alone. If that one has another status, an earlier pending one is
  // not searched for, and the next attempt starts from the stored blocks.
  if (latest.status != storage::TaskProposalStatus::Pending &&
      latest.status != storage::TaskProposalStatus::Superseded) {
    return nullptr;
  }
  return &latest;
}

// `target` with the editable content a replace operation gives it.
core::Block replaced(const core::Block& target, const core::BlockContent& replacement) {
  // Starting from a copy keeps the target's id, so the result can still be paired with the target
  // it came from.
  core::Block block = target;
  block.kind = replacement.kind;
  block.content = replacement.content;
  block.properties = replacement.properties;
  block.original_markdown = replacement.original_markdown;
  block.markdown_source = replacement.markdown_source;
  block.body = replacement.body;
  // Has to follow the assignments above; otherwise the block would carry the hash of its old
  // content.
  core::refresh_block_hash(block);
  return block;
}

// Takes the list by value so that the blocks can be moved out instead of copied; order and ranges
// carry over unchanged.
std::vector<agent::SelectionTarget> selection_targets_of(std::vector<agent::EditTarget> targets) {
  std::vector<agent::SelectionTarget> out;
  out.reserve(targets.size());
  for (agent::EditTarget& target : targets) {
    out.push_back(agent::SelectionTarget{std::move(target.block), target.start, target.end});
  }
  return out;
}

}  // namespace

CommandError workspace_context_too_large_error() {
  return commands::command_error("WORKSPACE_CONTEXT_TOO_LARGE",
                                 "来源文档超过本地执行器上限（最多 " +
                                     std::to_string(kMaxContextBlocks) + " 段内容、" +
                                     std::to_string(kMaxContextChars) + " 字符）");
}

Result<void> freeze_workspace_source_documents(std::string_view workspace_id,
                                               std::span<const core::Document> documents) {
  // An empty list is refused with the same code as one of 17 documents, so the loop below has at
  // least one document to read.
  if (documents.empty() || documents.size() > kMaxWorkspaceSourceDocuments) {
    return std::unexpected(commands::command_error(
        "WORKSPACE_CONTEXT_TOO_LARGE",
        "工作区任务最多读取 " + std::to_string(kMaxWorkspaceSourceDocuments) + " 篇文档"));
  }
  // The views refer to the id strings inside `documents`, which are not modified while the set
  // exists.
  std::unordered_set<std::string_view> seen;
  std::uint64_t blocks = 0;
  std::uint64_t chars = 0;
  for (const core::Document& document : documents) {
    // The insertion comes last in the condition and doubles as the duplicate test: `second` is
    // false when the id was already listed.
    if (document.workspace_id != workspace_id || document.status != core::DocumentStatus::Active ||
        !seen.insert(document.id).second) {
      return std::unexpected(
          commands::command_error(kInvalidWorkspaceTask, "来源文档必须唯一、可用且属于当前工作区"));
    }
    // Titles count towards the character limit too. The unit is Unicode scalars and not bytes, so
    // a Chinese character counts as one although it takes three bytes in UTF-8.
    if (!add_checked(blocks, document.blocks.size()) ||
        !add_checked(chars, core::utf8_scalar_count(document.title))) {
      return std::unexpected(workspace_context_too_large_error());
    }
    for (const core::Block& block : document.blocks) {
      if (!core::validate_block_content(core::block_content_of(block))) {
        return std::unexpected(
            commands::command_error(kInvalidWorkspaceTask, "来源文档包含无法读取的内容"));
      }
      // Recomputes the hash from the block as it was read, so content that no longer agrees with
      // its recorded hash stops the task before any of it is sent.
      if (block.version < 1 || core::block_hash(block) != block.content_hash) {
        return std::unexpected(
            commands::command_error(kInvalidWorkspaceTask, "来源文档包含版本或校验信息损坏的段落"));
      }
      // Inside the loops only a counter overflow ends the work early; the real limits are tested
      // once the totals are complete.
      if (!add_checked(chars, core::utf8_scalar_count(block.content))) {
        return std::unexpected(workspace_context_too_large_error());
      }
    }
  }
  // Tested after all blocks were visited, so damage is reported ahead of size: 600 blocks with one
  // bad hash answer the damaged-block error. The limits are inclusive, so exactly 512 blocks pass.
  if (blocks > kMaxContextBlocks || chars > kMaxContextChars) {
    return std::unexpected(workspace_context_too_large_error());
  }
  return {};
}

// Runs twice in an insertion attempt: on the documents read at its begin, and on the fresh ones
// before the proposal is built. Missing pieces get their own messages first; the remaining
// conditions share one contract message.
Result<void> check_document_task_scope(const core::TaskRecord& task,
                                       std::span<const core::Document> frozen) {
  if (!task.primary_document_id) return std::unexpected(scope_error("文档任务缺少当前文档"));
  // The single-document rule must hold before front() is used below.
  if (frozen.size() != 1) {
    return std::unexpected(scope_error("文档任务必须且只能读取当前一篇文档"));
  }
  const core::TaskScope& scope = task.scope;
  const core::Document& document = frozen.front();
  if (!scope.write_scope.insert_after_block_id) {
    return std::unexpected(scope_error("文档任务缺少插入锚点"));
  }
  const std::string& anchor = *scope.write_scope.insert_after_block_id;
  if (core::find_block(document, anchor) == nullptr) {
    return std::unexpected(scope_error("文档插入锚点不存在"));
  }
  // The scope's block lists are compared with this one as sequences, so an added, missing or
  // reordered block fails. For a document holding a, b, c, a scope listing a, c, b does not match.
  const std::vector<std::string> blocks = block_ids_of(document);
  std::vector<std::string> frozen_blocks;
  for (const core::FrozenBlock& block : scope.read_scope.frozen_blocks) {
    frozen_blocks.push_back(block.block_id);
  }
  // The read side must name the whole document and the write side just the anchor: for blocks a,
  // b, c with anchor b, reading lists a, b, c and writing lists b. A rename permission is accepted
  // only while the document is still blank and untitled.
  const bool holds =
      document.id == *task.primary_document_id && document.workspace_id == task.workspace_id &&
      document.status == core::DocumentStatus::Active &&
      scope.read_scope.note_ids == std::vector<std::string>{document.id} &&
      scope.read_scope.block_ids == blocks && frozen_blocks == blocks &&
      scope.write_scope.note_ids == std::vector<std::string>{document.id} &&
      scope.write_scope.block_ids == std::vector<std::string>{anchor} &&
      !scope.write_scope.allow_create_draft && scope.write_scope.allow_insert_adjacent &&
      scope.discovery_scope == core::DiscoveryScope{} &&
      (!scope.action_scope.allow_rename || is_blank_untitled_document(document)) &&
      no_document_actions(scope.action_scope);
  if (!holds) return std::unexpected(scope_error(kDocumentScopeContract));
  return {};
}

Result<std::vector<core::Document>> check_workspace_task_scope(
    const core::TaskRecord& task, std::span<const core::Document> frozen) {
  const core::TaskScope& scope = task.scope;
  // A default-constructed discovery scope stands for no discovery; only a scope that differs from
  // it is validated.
  const bool has_discovery = scope.discovery_scope != core::DiscoveryScope{};
  if (has_discovery && !core::validate_workspace_discovery(scope)) {
    return std::unexpected(scope_error("任务读取或修改范围无效，请重新创建任务"));
  }
  if (!task.primary_document_id) return std::unexpected(scope_error("工作区任务缺少输出文档"));
  const core::Document* output = find_document(frozen, *task.primary_document_id);
  if (output == nullptr) return std::unexpected(scope_error("工作区输出文档不可读"));
  if (output->blocks.empty()) return std::unexpected(scope_error("工作区输出文档缺少目标段落"));

  // The size test comes first so that front() further down is evaluated only when the output has
  // its one block. Discovery, when present, must cover exactly the task's own workspace.
  const bool read_many_write_one =
      output->blocks.size() == 1 &&
      (!has_discovery ||
       scope.discovery_scope.collection_ids == std::vector<std::string>{task.workspace_id}) &&
      scope.write_scope.note_ids == std::vector<std::string>{output->id} &&
      scope.write_scope.block_ids == std::vector<std::string>{output->blocks.front().id} &&
      !scope.write_scope.allow_create_draft && !scope.write_scope.allow_insert_adjacent &&
      !scope.write_scope.insert_after_block_id && !scope.action_scope.allow_rename &&
      no_document_actions(scope.action_scope) &&
      scope.read_scope.mode == core::ReadMode::FullCoverage;
  if (!read_many_write_one) return std::unexpected(scope_error(kWorkspaceReadManyWriteOne));

  // Putting the ids in a set removes repeats, so the count below is compared with distinct ids.
  const std::unordered_set<std::string> read_blocks(scope.read_scope.block_ids.begin(),
                                                    scope.read_scope.block_ids.end());
  std::uint64_t frozen_block_count = 0;
  for (const core::Document& document : frozen) frozen_block_count += document.blocks.size();
  // The count catches scope ids that no frozen block stands behind: 5 frozen blocks against 6
  // distinct ids fail. The output document's block is part of the total, so the read scope has to
  // list it as well.
  if (frozen_block_count != read_blocks.size() ||
      agent::find_unfrozen_source_block(frozen, read_blocks)) {
    return std::unexpected(scope_error("工作区任务必须冻结每篇来源文档的全部内容"));
  }

  // The output is taken out before the source limits apply, so 16 sources plus the output pass. A
  // frozen set that holds the output alone leaves this list empty and is refused by the next
  // check.
  std::vector<core::Document> sources;
  for (const core::Document& document : frozen) {
    if (document.id != output->id) sources.push_back(document);
  }
  ORBEL_TRY(freeze_workspace_source_documents(task.workspace_id, sources));
  return sources;
}

Result<std::vector<agent::SelectionTarget>> check_selection_targets(
    const core::TaskRecord& task, std::span<const core::Block> targets,
    std::span<const core::Block> versions) {
  if (!task.scope.selection_snapshot) {
    return std::unexpected(scope_error("精确选区任务缺少冻结选区"));
  }
  const std::vector<core::FrozenSelectionBlock>& selection = task.scope.selection_snapshot->blocks;
  // The lists are paired by position, so unequal lengths are refused before the pairing can match
  // a selection with the wrong block.
  if (targets.size() != versions.size() || targets.size() != selection.size()) {
    return std::unexpected(scope_error("精确选区与目标段落数量不匹配"));
  }
  auto paired = ORBEL_TRY(agent::derive_selection_followup_targets(selection, targets, versions));
  return selection_targets_of(std::move(paired));
}

Result<std::vector<agent::SelectionTarget>> check_document_context_limits(
    std::span<const core::Block> targets, std::span<const core::Block> versions) {
  // Unequal lengths, no targets and too many targets all answer the same context-size error.
  if (targets.size() != versions.size() || targets.empty() || targets.size() > kMaxContextBlocks) {
    return std::unexpected(agent::document_context_too_large());
  }
  // Both totals are filled in by the pairing call, which takes them as arguments, so they mean
  // something only after it has succeeded.
  std::uint64_t chars = 0;
  std::uint64_t bytes = 0;
  auto paired = ORBEL_TRY(agent::derive_block_followup_targets(targets, versions, chars, bytes));
  // Both limits are inclusive. UTF-8 needs at most four bytes for a character, so 256,000
  // characters of text encode to no more than 1,024,000 bytes.
  if (chars > kMaxContextChars || bytes > kMaxContextBytes) {
    return std::unexpected(agent::document_context_too_large());
  }
  return selection_targets_of(std::move(paired));
}

Result<void> check_full_coverage_source_limits(std::int64_t chunk_count, std::int64_t total_chars) {
  // Either total alone is enough to refuse: 128 chunks pass, and 129 fail however short they are.
  if (chunk_count > kMaxFullCoverageChunks || total_chars > kMaxFullCoverageChars) {
    return std::unexpected(commands::command_error(
        "SOURCE_CONTEXT_TOO_LARGE",
        "全文读取资料超过当前本地执行器上限，请拆分文件或改用相关片段模式"));
  }
  return {};
}

std::vector<core::Block> continued_target_versions(std::span<const storage::TaskProposal> proposals,
                                                   std::span<const core::Block> targets) {
  // Begins as a copy of the targets and is changed in place, so position i always belongs to
  // target i. The selection and block pairing rely on that.
  std::vector<core::Block> versions(targets.begin(), targets.end());
  const storage::TaskProposal* latest = continuable_proposal(proposals);
  if (latest == nullptr) return versions;
  for (core::Block& version : versions) {
    for (const core::PatchOperation& operation : latest->proposal.operations) {
      if (const auto* replace = std::get_if<core::ReplaceBlock>(&operation);
          replace != nullptr && replace->block_id == version.id) {
        // A replacement is laid over the stored block, so this version keeps the target's id.
        version = replaced(version, replace->replacement);
        break;
      }
      if (const auto* insert = std::get_if<core::InsertBlock>(&operation);
          insert != nullptr && insert->after_block_id == version.id &&
          insert->expected_after_hash == version.content_hash) {
        // Takes over the inserted block whole, including its id, so this version no longer carries
        // the target's id.
        version = insert->block;
        // Without this break, the next operation would be compared with the id just taken over.
        // For a chain of A after the target and B after A, the version would walk on from A to B.
        break;
      }
    }
  }
  return versions;
}

std::vector<core::Block> previous_insertion_draft_blocks(
    std::span<const storage::TaskProposal> proposals, const core::Block& anchor) {
  const storage::TaskProposal* latest = continuable_proposal(proposals);
  if (latest == nullptr) return {};
  std::span<const core::PatchOperation> operations = latest->proposal.operations;
  // build_fast_edit_operations puts a rename in front of the insertions, so one leading rename is
  // skipped. A rename anywhere else breaks the chain below.
  if (!operations.empty() && std::holds_alternative<core::RenameDocument>(operations.front())) {
    operations = operations.subspan(1);
  }
  std::vector<core::Block> draft;
  const core::Block* previous = &anchor;
  for (const core::PatchOperation& operation : operations) {
    const auto* insert = std::get_if<core::InsertBlock>(&operation);
    // One operation that does not continue the chain discards everything gathered so far, so a
    // partial draft is never returned. For the first insertion this also requires that the
    // anchor's hash is still the one the proposal was made against.
    if (insert == nullptr || insert->after_block_id != previous->id ||
        insert->expected_after_hash != previous->content_hash) {
      return {};
    }
    draft.push_back(insert->block);
    // Set again after each push_back, because a growing vector may move its blocks. The old
    // pointer is not read between the push and this line.
    previous = &draft.back();
  }
  return draft;
}

std::vector<agent::SourceContextChunk> source_context_chunks(
    std::span<const RetrievedSourceChunk> chunks) {
  std::vector<agent::SourceContextChunk> out;
  out.reserve(chunks.size());
  for (const RetrievedSourceChunk& c : chunks) {
    // The values are matched to the fields by position, so their order has to follow the struct;
    // two swapped strings would still compile.
    out.push_back(agent::SourceContextChunk{c.chunk.page_number, c.chunk.id, c.chunk.source_file_id,
                                            c.chunk.text, c.chunk.heading, c.source_file.id,
                                            c.source_file.file_name});
  }
  return out;
}

Result<agent::BlockReplacements> selection_edit_prompt(
    agent::AgentModelClient& client, std::string_view instruction,
    const std::vector<agent::SelectionTarget>& targets,
    std::span<const RetrievedSourceChunk> chunks, const agent::ModelProgress& progress) {
  // A gateway failure is mapped to a command error at this point, so the caller can pass it on
  // like any other failure of the attempt.
  auto replacements =
      ORBEL_TRY_AS(agent::generate_block_replacements(
                       client, instruction, targets, {}, source_context_chunks(chunks),
                       agent::kReplaceSelectionOperation, agent::kExactSelectionSystemPrompt,
                       agent::kSelectionEditOutputTokens, progress),
                   agent_model_failure_error);
  return replacements;
}

Result<agent::BlockReplacements> document_blocks_edit_prompt(
    agent::AgentModelClient& client, std::string_view instruction,
    const std::vector<agent::SelectionTarget>& targets,
    std::span<const RetrievedSourceChunk> chunks, const agent::ModelProgress& progress) {
  auto replacements =
      ORBEL_TRY_AS(agent::generate_document_rewrite(client, instruction, targets, {},
                                                    source_context_chunks(chunks), progress),
                   agent_model_failure_error);
  return replacements;
}

Result<FastEditOperations> build_fast_edit_operations(FastEditMode mode,
                                                      const core::Document& document,
                                                      std::span<const core::Block> targets,
                                                      bool allow_rename,
                                                      const FastEditOutput& output) {
  // At most one of the three pointers is set, because the variant holds one alternative.
  const auto* draft = std::get_if<agent::BlockDraft>(&output);
  const auto* replacements = std::get_if<agent::BlockReplacements>(&output);
  const auto* insertion = std::get_if<agent::InsertionDraft>(&output);
  // Once this holds, the branches below can go by pointer alone, and the last one may use
  // `insertion` without a null test.
  const bool kind_matches =
      (mode == FastEditMode::SingleBlock && draft != nullptr) ||
      ((mode == FastEditMode::SeveralBlocks || mode == FastEditMode::ExactSelection) &&
       replacements != nullptr) ||
      (mode == FastEditMode::Insertion && insertion != nullptr);
  if (!kind_matches) {
    return std::unexpected(output_error("Agent 返回的结果类型与任务范围不匹配，请重新生成"));
  }

  FastEditOperations result;
  if (draft != nullptr) {
    if (targets.empty()) {
      return std::unexpected(scope_error("任务范围中没有可写段落，请重新发起任务"));
    }
    const core::Block& target = targets.front();
    // The guard is the hash of the stored target. In a continued attempt the model worked from the
    // previous draft, yet the patch is applied to the stored block, so the draft's hash would not
    // match.
    result.operations.emplace_back(
        core::ReplaceBlock{target.id, target.content_hash, draft->content});
    result.cited_chunk_ids = draft->cited_chunk_ids;
    return result;
  }

  if (replacements != nullptr) {
    // Refuses a short or long answer as a whole, so no target is left out silently: 3 targets with
    // 2 replacements give an error and no operations.
    if (replacements->replacements.size() != targets.size()) {
      return std::unexpected(output_error("Agent 返回的选区段落数量不匹配，请重新生成"));
    }
    std::vector<agent::ProposedBlock> proposed;
    proposed.reserve(replacements->replacements.size());
    for (const agent::BlockReplacement& replacement : replacements->replacements) {
      proposed.push_back(agent::ProposedBlock{replacement.block_id, replacement.content});
    }
    auto operations = ORBEL_TRY(agent::map_output_blocks_to_replacements(proposed, targets));
    result.operations = std::move(operations);
    result.cited_chunk_ids = replacements->cited_chunk_ids;
    return result;
  }

  if (targets.empty()) {
    return std::unexpected(scope_error("文档任务范围中没有插入锚点，请重新发起任务"));
  }
  if (insertion->blocks.empty() || insertion->blocks.size() > agent::kMaxInsertionBlocks) {
    return std::unexpected(output_error(
        "文档任务必须生成 1 到 " + std::to_string(agent::kMaxInsertionBlocks) + " 个连续段落"));
  }
  // The rename goes first and carries the current title beside the new one.
  // previous_insertion_draft_blocks expects it at the front when it reads the proposal back.
  if (allow_rename) {
    result.operations.emplace_back(core::RenameDocument{document.title, insertion->title});
  }
  // Each new block is anchored on the one before it, starting from the stored anchor. With anchor
  // X and drafts A and B, A goes after X with X's hash, and B goes after A with A's hash.
  // Anchoring both on X would lose the chain that a continued attempt looks for.
  std::string after_id = targets.front().id;
  std::string after_hash = targets.front().content_hash;
  for (const core::BlockContent& content : insertion->blocks) {
    auto block = core::new_block(content);
    // One unusable block ends the build, and the operations gathered so far are dropped with
    // `result`.
    if (!block) {
      return std::unexpected(output_error("Agent 返回的文档段落无法应用，请重新生成"));
    }
    // Id and hash are copied before the block is moved into the operation, because the next round
    // needs them as its anchor.
    std::string id = block->id;
    std::string hash = block->content_hash;
    result.operations.emplace_back(
        core::InsertBlock{std::move(after_id), std::move(after_hash), std::move(*block)});
    after_id = std::move(id);
    after_hash = std::move(hash);
  }
  result.cited_chunk_ids = insertion->cited_chunk_ids;
  return result;
}

}  // namespace orbel::desktop::task_runtime
