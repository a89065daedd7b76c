// Task preparation records.

#include "agent/rules/task_preparation_internal.hpp"

#include <algorithm>
#include <limits>

#include "agent/rules/text_match_internal.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/sources/source_repository.hpp"

namespace orbel::desktop::agent {

namespace {

// The byte index just past the first `chars` characters of `text`.
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  // Counts lead bytes and steps over continuation bytes (10xxxxxx), so a cut at the result never
  // splits a character. A text with fewer characters gives its full size.
  std::size_t index = 0;
  for (std::size_t seen = 0; index < text.size() && seen < chars; ++seen) {
    ++index;
    while (index < text.size() && (static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) {
      ++index;
    }
  }
  return index;
}

// Counts from left to right without overlap and stops at `cap`: "aa" occurs twice in "aaaa" and
// once in "aaa".
std::uint64_t count_non_overlapping(std::string_view text, std::string_view term,
                                    std::uint64_t cap) {
  // An empty term would match at each position without moving `from`, and so would always score
  // the full cap.
  if (term.empty()) return 0;
  std::uint64_t count = 0;
  std::size_t from = 0;
  while (count < cap) {
    const std::size_t at = text.find(term, from);
    if (at == std::string_view::npos) break;
    ++count;
    from = at + term.size();
  }
  return count;
}

}  // namespace

// Gives one score per candidate in input order, zero scores included; ranking and dropping are
// left to the caller.
std::vector<DiscussionBlockScore> score_discussion_blocks(
    std::span<const CandidateBlock> candidates, std::span<const std::string> terms) {
  std::vector<DiscussionBlockScore> scores;
  scores.reserve(candidates.size());
  for (std::size_t position = 0; position < candidates.size(); ++position) {
    const CandidateBlock& candidate = candidates[position];
    // Only the text is lowered here, so a term with capital letters would not match; callers must
    // pass terms already lowered the same way.
    const std::string lowered = lowercase_unicode(candidate.text);
    std::uint64_t score = 0;
    for (const std::string& term : terms) {
      // The cap applies per term, so one word repeated many times cannot outweigh several
      // different terms that match.
      score += count_non_overlapping(lowered, term, kTermOccurrenceCap);
    }
    // The excerpt is cut from the original text, not the lowered copy, and so keeps its capitals.
    scores.push_back(DiscussionBlockScore{
        score, position,
        candidate.text.substr(0, prefix_bytes(candidate.text, kDiscussionExcerptChars)),
        candidate.block_id, candidate.kind});
  }
  return scores;
}

std::vector<PlanningBlockSummary> summarize_blocks_for_planning(
    std::span<const core::Block> blocks) {
  std::vector<PlanningBlockSummary> summaries;
  summaries.reserve(blocks.size());
  for (const core::Block& block : blocks) {
    // The search excerpt's collapse, without its bound: this summary keeps 180 characters
    // before the ellipsis, one more than an excerpt would.
    std::string summary = search_excerpt(block.content, std::numeric_limits<std::size_t>::max());
    // Counts characters, not bytes: 180 stay as they are, while 181 become the first 180 plus the
    // ellipsis.
    if (core::utf8_scalar_count(summary) > kPlanningSummaryChars) {
      summary.resize(prefix_bytes(summary, kPlanningSummaryChars));
      summary += "\u2026";
    }
    // Tested after the collapse, so a block whose content collapses to nothing gets the
    // placeholder as well.
    if (summary.empty()) summary = "（空段落）";
    summaries.push_back(PlanningBlockSummary{block.id, block.version, block.content_hash,
                                             block.kind, std::move(summary)});
  }
  return summaries;
}

std::vector<PreflightResourceEntry> preflight_resource_entries(
    std::span<const core::ResourceManifestItem> items) {
  std::vector<PreflightResourceEntry> entries;
  entries.reserve(items.size());
  for (const core::ResourceManifestItem& item : items) {
    entries.push_back(PreflightResourceEntry{
        item.resource_id, item.role, item.requirement, item.media_type, item.title,
        item.parse_state, item.structure.unit_count, item.structure.fragment_count});
  }
  return entries;
}

// Sums bytes, not characters, over the fragments of all units; a workspace without fragments gives
// 0.
commands::Result<std::uint64_t> total_fragment_text_bytes(
    const core::ResourceWorkspace& workspace) {
  std::uint64_t total = 0;
  for (const core::ResourceContent& content : workspace.contents) {
    for (const core::ResourceUnit& unit : content.units) {
      for (const core::ResourceFragment& fragment : unit.fragments) {
        // Compares with the room left, because adding first could wrap round to a small total.
        // With 10 bytes of room, a text of 10 is accepted and one of 11 refused.
        if (fragment.text.size() > std::numeric_limits<std::uint64_t>::max() - total) {
          return std::unexpected(
              commands::command_error("DOCUMENT_AGENT_RESOURCE_TOO_LARGE",
                                      "参考资料处理量超过本地 Agent 上限，请缩小范围。"));
        }
        total += fragment.text.size();
      }
    }
  }
  return total;
}

storage::StorageResult<
    std::vector<std::pair<storage::TaskSourceFile, std::vector<core::SourceChunk>>>>
load_task_source_chunks(std::span<const storage::TaskSourceFile> files,
                        storage::DocumentRepository& repository) {
  std::vector<std::pair<storage::TaskSourceFile, std::vector<core::SourceChunk>>> loaded;
  loaded.reserve(files.size());
  for (const storage::TaskSourceFile& file : files) {
    // The row is not used; the call is there so that a file that cannot be read fails the load
    // before its chunks are listed.
    ORBEL_TRY(storage::get_source_file(repository, file.source.id));
    auto chunks = ORBEL_TRY(storage::list_source_chunks(repository, file.source.id));
    // Pairs a copy of the task's file entry with its chunks, in the order of `files`; a file with
    // no chunks keeps its entry.
    loaded.emplace_back(file, std::move(chunks));
  }
  return loaded;
}

// References count from one: position 0 is "b1" and position 9 is "b10".
std::string block_reference_of(std::size_t position) { return "b" + std::to_string(position + 1); }

// One unknown reference voids the whole answer. An empty request gives an empty list, which
// differs from nullopt, and a repeated reference repeats its id.
std::optional<std::vector<std::string>> resolve_block_references(
    std::span<const std::string> references,
    const std::map<std::string, std::string, std::less<>>& reference_map) {
  std::vector<std::string> ids;
  ids.reserve(references.size());
  for (const std::string& reference : references) {
    const auto found = reference_map.find(reference);
    if (found == reference_map.end()) return std::nullopt;
    ids.push_back(found->second);
  }
  return ids;
}

// Shows only content and kind; block ids, versions and hashes are left out, so nothing in this
// value can be used to address a block.
core::JsonValue insertion_context_blocks(std::span<const core::Block> blocks) {
  core::JsonArray array;
  array.reserve(blocks.size());
  for (const core::Block& block : blocks) {
    array.emplace_back(
        core::JsonObject{{"content", block.content}, {"kind", core::block_kind_name(block.kind)}});
  }
  return core::JsonValue(std::move(array));
}

}  // namespace orbel::desktop::agent
