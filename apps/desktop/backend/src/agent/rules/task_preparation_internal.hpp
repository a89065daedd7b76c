#pragma once
// Small records a task's model call is prepared from: ranked candidate blocks of a read-only
// discussion, one-line block summaries for planning a rewrite, the resource list and text
// total of the document agent's preflight, the stored chunks of a task's source files, the block
// references of the intent router and the earlier draft blocks shown to the insertion agent.
//
// (The Markdown paths of a process argument list are `markdown_import::markdown_paths_from_args`
// with an empty base.)

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/command_error.hpp"
#include "orbel/core/agent/resource_manifest.hpp"
#include "orbel/core/agent/resource_workspace.hpp"
#include "orbel/core/agent/source_rules.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/storage/sources/task_sources.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {
class DocumentRepository;
}

namespace orbel::desktop::agent {

inline constexpr std::size_t kDiscussionExcerptChars = 240;
inline constexpr std::size_t kPlanningSummaryChars = 180;
// Occurrences of one term counted towards a score.
inline constexpr std::uint64_t kTermOccurrenceCap = 8;

// A block offered to a read-only discussion, in document order; `text` as the task runtime
// prepared it.
struct CandidateBlock {
  std::string block_id;
  std::string text;
  core::BlockKind kind = core::BlockKind::Paragraph;
};

struct DiscussionBlockScore {
  std::uint64_t score = 0;
  std::uint64_t position = 0;  // 0-based, in the candidate list
  std::string excerpt;         // the first 240 characters of the text, letter case kept
  std::string block_id;
  core::BlockKind kind = core::BlockKind::Paragraph;
  friend bool operator==(const DiscussionBlockScore&, const DiscussionBlockScore&) = default;
};

// One record per candidate, in candidate order: the sum over the terms of min(8, the term's
// non-overlapping occurrences in the fully lower-cased text). Terms are used as given (the
// search-term extraction lower-cases them); an empty term counts nothing.
std::vector<DiscussionBlockScore> score_discussion_blocks(
    std::span<const CandidateBlock> candidates, std::span<const std::string> terms);

struct PlanningBlockSummary {
  std::string block_id;
  std::int64_t version = 0;
  std::string content_hash;
  core::BlockKind kind = core::BlockKind::Paragraph;
  std::string summary;
  friend bool operator==(const PlanningBlockSummary&, const PlanningBlockSummary&) = default;
};

// The block content with white-space runs made one space and the ends trimmed; over 180
// characters its first 180 and "…"; empty: "（空段落）".
std::vector<PlanningBlockSummary> summarize_blocks_for_planning(
    std::span<const core::Block> blocks);

struct PreflightResourceEntry {
  std::string resource_id;
  core::ResourceRole role = core::ResourceRole::Reference;
  core::ResourceRequirement requirement = core::ResourceRequirement::Required;
  core::ResourceMediaType media_type = core::ResourceMediaType::Document;
  std::string title;
  core::ResourceParseState parse_state = core::ResourceParseState::Ready;
  std::uint64_t unit_count = 0;
  std::uint64_t fragment_count = 0;
  friend bool operator==(const PreflightResourceEntry&, const PreflightResourceEntry&) = default;
};

// One entry per manifest item, in manifest order.
std::vector<PreflightResourceEntry> preflight_resource_entries(
    std::span<const core::ResourceManifestItem> items);

// The byte total of every fragment text of the workspace; an overflow fails
// DOCUMENT_AGENT_RESOURCE_TOO_LARGE "参考资料处理量超过本地 Agent 上限，请缩小范围。".
commands::Result<std::uint64_t> total_fragment_text_bytes(const core::ResourceWorkspace& workspace);

// For each record in order, a copy of it with the chunks of its stored file in ordinal order;
// a file no longer stored is NotFound "source file", and the first failure ends the walk.
storage::StorageResult<
    std::vector<std::pair<storage::TaskSourceFile, std::vector<core::SourceChunk>>>>
load_task_source_chunks(std::span<const storage::TaskSourceFile> files,
                        storage::DocumentRepository& repository);

// "b1", "b2", ... for the candidates the intent router showed, in that order.
std::string block_reference_of(std::size_t position);

// The block id of each named reference, in order; nothing when a reference is not in the map
// (the router then treats the reply as invalid).
std::optional<std::vector<std::string>> resolve_block_references(
    std::span<const std::string> references,
    const std::map<std::string, std::string, std::less<>>& reference_map);

// [{"content": the block's content, "kind": its kind name}, ...].
core::JsonValue insertion_context_blocks(std::span<const core::Block> blocks);

}  // namespace orbel::desktop::agent
