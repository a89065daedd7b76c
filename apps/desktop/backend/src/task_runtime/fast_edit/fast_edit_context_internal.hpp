#pragma once
// What a fast-edit attempt needs around its one model call: the scope checks of each scope
// level, the limits on what is sent, the targets a continued attempt starts from, the call of
// each mode and the conversion of the model's output into guarded document operations.
//
// Nothing here touches storage or takes a lock; every failure is a fixed code and message
// without a diagnostic, except a failed model call, which is the mapped model error.
// The attempt stores the message of any of them as the task's failure.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/gateway_agents/editing_agents_internal.hpp"
#include "agent/model/model_client_internal.hpp"
#include "command/command_error.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/document/patch.hpp"
#include "orbel/storage/tasks/task_proposals.hpp"
#include "task_runtime/retrieval/task_context_internal.hpp"

namespace orbel::desktop::task_runtime {

// How one attempt edits, chosen from the frozen scope.
enum class FastEditMode : std::uint8_t {
  SingleBlock = 0,     // "replaceBlock": one writable block (also a workspace draft's block)
  SeveralBlocks = 1,   // "replaceDocumentBlocks": several writable blocks
  ExactSelection = 2,  // "replaceSelection": the frozen text selection
  Insertion = 3,       // "insertBlocksAfterAnchor": new blocks after the confirmed anchor
};

// Limits of a workspace task's source documents and of the several-blocks context.
inline constexpr std::size_t kMaxWorkspaceSourceDocuments = 16;
inline constexpr std::size_t kMaxContextBlocks = 512;
inline constexpr std::uint64_t kMaxContextChars = 256'000;
inline constexpr std::uint64_t kMaxContextBytes = 1'024'000;
// Full-coverage sources of a fast edit.
inline constexpr std::int64_t kMaxFullCoverageChunks = 128;
inline constexpr std::int64_t kMaxFullCoverageChars = 384'000;

// WORKSPACE_CONTEXT_TOO_LARGE "来源文档超过本地执行器上限（最多 512 段内容、256000 字符）".
commands::CommandError workspace_context_too_large_error();

// The source documents of a workspace task, at its start and before each attempt: 1 to 16,
// each active, of `workspace_id`, listed once, with every block readable, at version 1 or more
// and carrying its own content hash; at most 512 blocks and 256,000 characters (titles and block
// contents) in all.
commands::Result<void> freeze_workspace_source_documents(std::string_view workspace_id,
                                                         std::span<const core::Document> documents);

// An insertion task: reads its one document whole and may only insert after the confirmed
// anchor (a rename only for a blank untitled document). INVALID_TASK_SCOPE otherwise.
commands::Result<void> check_document_task_scope(const core::TaskRecord& task,
                                                 std::span<const core::Document> frozen);

// A workspace draft task: reads many documents whole and writes the one block of its output
// document, with every document action off. Answers the frozen documents other than the output
// document, checked as its source documents.
commands::Result<std::vector<core::Document>> check_workspace_task_scope(
    const core::TaskRecord& task, std::span<const core::Document> frozen);

// The targets of an exact-selection call: the frozen selection moved onto each target's version
// (see `continued_target_versions`). The three lists pair by position.
commands::Result<std::vector<agent::SelectionTarget>> check_selection_targets(
    const core::TaskRecord& task, std::span<const core::Block> targets,
    std::span<const core::Block> versions);

// The targets of a several-blocks call: 1 to 512 whole blocks whose versions keep their id,
// kind and properties, at most 256,000 characters and 1,024,000 bytes of Markdown in all.
commands::Result<std::vector<agent::SelectionTarget>> check_document_context_limits(
    std::span<const core::Block> targets, std::span<const core::Block> versions);

// SOURCE_CONTEXT_TOO_LARGE above 128 chunks or 384,000 characters of full-coverage sources.
commands::Result<void> check_full_coverage_source_limits(std::int64_t chunk_count,
                                                         std::int64_t total_chars);

// Each target as the model should see it: when the task's latest proposal is pending or was
// superseded, the block its replacement leaves, or the block it inserted right after the target
// (anchored on it and guarded by its hash); otherwise the stored target. The first matching
// operation decides.
std::vector<core::Block> continued_target_versions(std::span<const storage::TaskProposal> proposals,
                                                   std::span<const core::Block> targets);

// The blocks the latest (pending or superseded) proposal inserted as a chain after `anchor`,
// after an optional leading rename; empty when its operations are anything else.
std::vector<core::Block> previous_insertion_draft_blocks(
    std::span<const storage::TaskProposal> proposals, const core::Block& anchor);

// The retrieved chunks in the form the gateway agents send them.
std::vector<agent::SourceContextChunk> source_context_chunks(
    std::span<const RetrievedSourceChunk> chunks);

// The exact-selection call ("replaceSelection", its fixed prompt, 4096 output tokens).
commands::Result<agent::BlockReplacements> selection_edit_prompt(
    agent::AgentModelClient& client, std::string_view instruction,
    const std::vector<agent::SelectionTarget>& targets,
    std::span<const RetrievedSourceChunk> chunks, const agent::ModelProgress& progress);

// The several-blocks call ("replaceDocumentBlocks").
commands::Result<agent::BlockReplacements> document_blocks_edit_prompt(
    agent::AgentModelClient& client, std::string_view instruction,
    const std::vector<agent::SelectionTarget>& targets,
    std::span<const RetrievedSourceChunk> chunks, const agent::ModelProgress& progress);

// What the model returned, by mode.
using FastEditOutput =
    std::variant<agent::BlockDraft, agent::BlockReplacements, agent::InsertionDraft>;

struct FastEditOperations {
  std::vector<core::PatchOperation> operations;
  std::vector<std::string> cited_chunk_ids;
};

// The guarded operations of `output` on the fresh `document`: a replace per target (single block,
// replacements paired with the targets by position) guarded by the stored block's hash, or the
// new blocks chained after the anchor target (a leading rename to the returned title when
// `allow_rename`).
commands::Result<FastEditOperations> build_fast_edit_operations(
    FastEditMode mode, const core::Document& document, std::span<const core::Block> targets,
    bool allow_rename, const FastEditOutput& output);

}  // namespace orbel::desktop::task_runtime
