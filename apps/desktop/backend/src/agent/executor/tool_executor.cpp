#include "agent/executor/tool_executor.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent/rules/source_reader.hpp"
#include "agent/rules/text_match.hpp"
#include "agent/runner/tool_state_checks.hpp"
#include "agent/tools/resource_reader.hpp"
#include "orbel/core/agent/draft_patch.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/wire/resource_tool_results.hpp"

namespace orbel::desktop::agent {
namespace {

using core::JsonArray;
using core::JsonObject;
using core::JsonValue;
using E = DocumentAgentToolStateError;

constexpr std::size_t kInspectSummaryChars = 160;
// The chunk text one read_source_chunks call may hand out, summed over its chunks.
constexpr std::uint64_t kSourceReadMaxBytes = 131'072;

ToolExecution fail(E error) { return std::unexpected(error); }

ToolExecution output(JsonObject result) {
  return DocumentAgentToolOutput{JsonValue(std::move(result)), std::nullopt};
}

ToolExecution terminal_output(JsonObject result, core::DocumentAgentTerminalAction action) {
  return DocumentAgentToolOutput{JsonValue(std::move(result)), std::move(action)};
}

JsonValue string_list(const std::vector<std::string>& items) {
  JsonArray values;
  values.reserve(items.size());
  for (const auto& item : items) values.emplace_back(item);
  return JsonValue(std::move(values));
}

E source_error(const SourceReadError& error) {
  return error.kind == SourceReadError::Kind::NotInScope ? E::ObjectNotInScope
                                                         : E::SourceReadUnavailable;
}

JsonValue block_record(const core::Block& block) {
  return JsonValue(JsonObject{
      {"blockId", JsonValue(block.id)},
      {"contentHash", JsonValue(block.content_hash)},
      {"kind", JsonValue(core::block_kind_name(block.kind))},
      {"markdown", JsonValue(block_text(block))},
      {"version", JsonValue(block.version)},
  });
}

// The draft's document operations, or the draft failure's code.
std::expected<std::vector<core::PatchOperation>, E> draft_operations(
    const core::DocumentAgentToolState& state) {
  auto operations = core::draft_to_patch_operations(state.draft, state.scope);
  if (!operations) return std::unexpected(tool_state_error_of(operations.error().kind));
  return std::move(*operations);
}

// ---------------------------------------------------------------------------------------------
// The frozen target document.

ToolExecution inspect_document(const core::DocumentAgentToolState& state,
                               const core::InspectDocumentArguments& arguments) {
  const std::uint64_t count = state.base_blocks.size();
  if (arguments.cursor > count) return fail(E::ObjectNotInScope);
  const std::uint64_t end =
      arguments.limit > count - arguments.cursor ? count : arguments.cursor + arguments.limit;
  JsonArray blocks;
  for (std::uint64_t i = arguments.cursor; i < end; ++i) {
    const core::Block& block = state.base_blocks[i];
    // The summary is made from the plain content, even for a block with a Markdown source.
    blocks.emplace_back(JsonObject{
        {"blockId", JsonValue(block.id)},
        {"kind", JsonValue(core::block_kind_name(block.kind))},
        {"relativeIndex", JsonValue(i)},
        {"summary", JsonValue(search_excerpt(block.content, kInspectSummaryChars))},
    });
  }
  return output(JsonObject{
      {"authorizedBlockCount", JsonValue(count)},
      {"baseRevision", JsonValue(state.base_revision)},
      {"blocks", JsonValue(std::move(blocks))},
      {"documentId", JsonValue(state.document_id)},
      {"nextCursor", end < count ? JsonValue(end) : JsonValue()},
  });
}

ToolExecution read_blocks(const core::DocumentAgentToolState& state,
                          const core::ReadBlocksArguments& arguments) {
  const std::unordered_set<std::string_view> readable(state.target_readable_block_ids.begin(),
                                                      state.target_readable_block_ids.end());
  for (const auto& id : arguments.block_ids) {
    if (!readable.contains(id)) return fail(E::ObjectNotInScope);
  }
  std::unordered_map<std::string_view, const core::Block*> by_id;
  for (const auto& block : state.base_blocks) by_id.emplace(block.id, &block);
  JsonArray records;
  for (const auto& id : arguments.block_ids) {
    auto found = by_id.find(id);
    if (found == by_id.end()) return fail(E::ObjectNotInScope);
    records.push_back(block_record(*found->second));
  }
  return output(JsonObject{{"blocks", JsonValue(std::move(records))}});
}

ToolExecution search_document(const core::DocumentAgentToolState& state,
                              const core::SearchDocumentArguments& arguments) {
  const std::string query = lowercase_unicode(arguments.query);
  std::vector<BlockSearchHit> hits;
  for (const auto& block : state.base_blocks) {
    if (auto hit = match_search_block(block, query)) hits.push_back(std::move(*hit));
  }
  std::stable_sort(hits.begin(), hits.end(), [](const BlockSearchHit& a, const BlockSearchHit& b) {
    return a.offset < b.offset;
  });
  if (hits.size() > arguments.limit) hits.resize(arguments.limit);
  JsonArray matches;
  matches.reserve(hits.size());
  for (auto& hit : hits) matches.push_back(std::move(hit.value));
  return output(JsonObject{
      {"matches", JsonValue(std::move(matches))},
      {"query", JsonValue(arguments.query)},
  });
}

// ---------------------------------------------------------------------------------------------
// The working draft.

ToolExecution read_draft(const core::DocumentAgentToolState& state,
                         const core::ReadDraftArguments& arguments) {
  JsonArray records;
  if (!arguments.block_ids.empty()) {
    std::unordered_set<std::string_view> permitted(state.scope.read_scope.block_ids.begin(),
                                                   state.scope.read_scope.block_ids.end());
    std::unordered_map<std::string_view, const core::Block*> by_id;
    for (const auto& draft_block : state.draft.blocks) {
      by_id.emplace(draft_block.block.id, &draft_block.block);
      if (std::holds_alternative<core::DraftBlockInserted>(draft_block.origin)) {
        permitted.insert(draft_block.block.id);
      }
    }
    for (const auto& id : arguments.block_ids) {
      if (!permitted.contains(id)) return fail(E::ObjectNotInScope);
    }
    for (const auto& id : arguments.block_ids) {
      auto found = by_id.find(id);
      if (found == by_id.end()) return fail(E::ObjectNotInScope);
      records.push_back(block_record(*found->second));
    }
  }
  // Derived also without a summary: a draft that no longer yields its operations is refused.
  auto operations = draft_operations(state);
  if (!operations) return fail(operations.error());
  return output(JsonObject{
      {"blocks", JsonValue(std::move(records))},
      {"diffSummary",
       arguments.include_diff_summary ? core::draft_diff_summary(*operations) : JsonValue()},
      {"draftHash", JsonValue(core::current_draft_hash(state.draft))},
      {"draftRevision", JsonValue(state.draft.revision)},
  });
}

ToolExecution apply_draft_patch(core::DocumentAgentToolState& state,
                                const core::DocumentAgentModelToolCall& call,
                                const core::ApplyDraftPatchArguments& arguments,
                                std::uint64_t max_draft_bytes) {
  auto outcome = core::apply_document_agent_draft_patch(
      state.draft, state.scope, call.id, call.argument_hash, arguments.draft_revision,
      arguments.operations, max_draft_bytes);
  if (!outcome) return fail(tool_state_error_of(outcome.error().kind));
  return output(JsonObject{
      {"createdBlockIds", string_list(outcome->created_block_ids)},
      {"draftHash", JsonValue(outcome->draft_hash)},
      {"draftRevision", JsonValue(outcome->draft_revision)},
      {"replayed", JsonValue(outcome->replayed)},
  });
}

// ---------------------------------------------------------------------------------------------
// Plan, terminal and coverage tools.

ToolExecution update_plan(core::DocumentAgentToolState& state,
                          const core::UpdatePlanArguments& arguments) {
  state.plan = arguments.steps;
  return output(JsonObject{{"steps", core::to_json_value(state.plan)}});
}

ToolExecution submit_proposal(const core::DocumentAgentToolState& state,
                              const core::SubmitProposalArguments& arguments,
                              const core::Clock& clock) {
  if (!check_citation_ids(state.citation_candidates, arguments.citation_ids)) {
    return fail(E::ObjectNotInScope);
  }
  auto operations = draft_operations(state);
  if (!operations) return fail(operations.error());
  // A proposal must change something; finishing without changes is its own tool.
  if (operations->empty()) return fail(E::ToolStateInvalid);
  const std::uint64_t operation_count = operations->size();
  core::SubmitProposalAction action{core::new_uuid_v7_string(), clock.now(), arguments.summary,
                                    arguments.citation_ids, std::move(*operations)};
  return terminal_output(
      JsonObject{
          {"citationCount", JsonValue(arguments.citation_ids.size())},
          {"operationCount", JsonValue(operation_count)},
          {"status", JsonValue("proposal_ready")},
      },
      std::move(action));
}

// A cited range must lie inside its fragment and on character boundaries of its text.
bool range_fits(std::string_view text, std::uint64_t start, std::uint64_t end) {
  if (end > text.size() || start > text.size()) return false;
  return core::is_utf8_char_boundary(text, static_cast<std::size_t>(start)) &&
         core::is_utf8_char_boundary(text, static_cast<std::size_t>(end));
}

ToolExecution submit_answer(const core::SubmitAnswerArguments& arguments,
                            const DocumentAgentResourceReader* resources) {
  if (resources == nullptr) return fail(E::SourceReadUnavailable);
  using Locator = std::tuple<std::string_view, std::string_view, std::string_view>;
  std::vector<ResourceFragmentReference> references;
  std::map<Locator, std::size_t> collected;
  for (const auto& citation : arguments.citations) {
    const auto* full = std::get_if<core::DocumentAgentAnswerCitation>(&citation);
    if (full == nullptr) continue;  // digest citations are checked by the tool batch
    Locator locator{full->resource_id, full->unit_id, full->fragment_id};
    if (collected.emplace(locator, references.size()).second) {
      references.push_back(
          {full->resource_id, full->unit_id, full->fragment_id, full->expected_fragment_hash});
    }
  }
  std::vector<FrozenFragmentText> fragments;
  if (!references.empty()) {
    auto read = read_resource_fragments_paged(*resources, references);
    if (!read) return fail(tool_state_error_of(read.error().kind));
    fragments = std::move(*read);
  }
  std::map<Locator, const FrozenFragmentText*> by_locator;
  for (const auto& fragment : fragments) {
    by_locator.emplace(Locator{fragment.resource_id, fragment.unit_id, fragment.fragment_id},
                       &fragment);
  }
  for (const auto& citation : arguments.citations) {
    const auto* full = std::get_if<core::DocumentAgentAnswerCitation>(&citation);
    if (full == nullptr) continue;
    auto found = by_locator.find(Locator{full->resource_id, full->unit_id, full->fragment_id});
    if (found == by_locator.end()) return fail(E::ObjectNotInScope);
    const FrozenFragmentText& fragment = *found->second;
    if (fragment.fragment_hash != full->expected_fragment_hash) {
      return fail(E::FrozenContentChanged);
    }
    if (!range_fits(fragment.text, full->byte_start, full->byte_end)) {
      return fail(E::FrozenContentChanged);
    }
  }
  return terminal_output(
      JsonObject{
          {"citationCount", JsonValue(arguments.citations.size())},
          {"status", JsonValue("answer_ready")},
      },
      core::SubmitAnswerAction{arguments.answer, arguments.citations});
}

ToolExecution finish_without_changes(const core::DocumentAgentToolState& state,
                                     const core::FinishWithoutChangesArguments& arguments) {
  if (arguments.status == core::DocumentAgentFinishStatus::InsufficientContext) {
    // Pausing for context keeps whatever the draft holds; it is not looked at.
    return terminal_output(JsonObject{{"status", JsonValue("insufficient_context")}},
                           core::PauseInsufficientContextAction{arguments.reason});
  }
  auto operations = draft_operations(state);
  if (!operations) return fail(operations.error());
  if (!operations->empty()) return fail(E::ToolStateInvalid);
  return terminal_output(JsonObject{{"status", JsonValue("no_changes_needed")}},
                         core::CompleteNoChangesAction{arguments.reason});
}

ToolExecution acknowledge(std::size_t count, std::string_view status) {
  return output(JsonObject{
      {"resultCount", JsonValue(count)},
      {"status", JsonValue(status)},
  });
}

// ---------------------------------------------------------------------------------------------
// Frozen sources.

ToolExecution search_sources(const core::DocumentAgentToolState& state,
                             const core::SearchSourcesArguments& arguments,
                             const DocumentAgentSourceReader& sources) {
  // The model names the files; only those of the frozen read scope are ever opened.
  const auto& allowed = state.scope.read_scope.source_file_ids;
  for (const auto& id : arguments.source_file_ids) {
    if (std::find(allowed.begin(), allowed.end(), id) == allowed.end()) {
      return fail(E::ObjectNotInScope);
    }
  }
  auto hits = sources.search_source_chunks(state.task_id, arguments.source_file_ids,
                                           arguments.query, arguments.limit);
  if (!hits) return fail(source_error(hits.error()));
  JsonArray matches;
  matches.reserve(hits->size());
  for (const auto& hit : *hits) matches.push_back(source_search_hit_value(hit));
  return output(JsonObject{
      {"matches", JsonValue(std::move(matches))},
      {"query", JsonValue(arguments.query)},
  });
}

JsonValue optional_text(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue();
}

ToolExecution read_source_chunks(core::DocumentAgentToolState& state,
                                 const core::ReadSourceChunksArguments& arguments,
                                 const DocumentAgentSourceReader& sources) {
  // The files searched are the scope's own, never ids from the call.
  auto chunks = sources.read_frozen_chunks(state.task_id, state.scope.read_scope.source_file_ids,
                                           arguments.chunk_ids);
  if (!chunks) return fail(source_error(chunks.error()));
  if (chunks->size() != arguments.chunk_ids.size()) return fail(E::ObjectNotInScope);
  std::uint64_t total = 0;
  JsonArray records;
  records.reserve(chunks->size());
  for (const FrozenSourceChunk& frozen : *chunks) {
    const core::SourceChunk& chunk = frozen.chunk;
    const std::uint64_t size = chunk.text.size();
    total = size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + size;
    if (total > kSourceReadMaxBytes) return fail(E::SourceReadUnavailable);
    auto& candidates = state.citation_candidates;
    auto known = std::find_if(candidates.begin(), candidates.end(), [&](const auto& candidate) {
      return candidate.chunk_id == chunk.id;
    });
    std::string citation_id;
    if (known != candidates.end()) {
      citation_id = known->citation_id;
    } else {
      citation_id = core::new_uuid_v7_string();
      candidates.push_back({citation_id, chunk.source_file_id, chunk.id, frozen.file_name,
                            chunk.heading, chunk.page_number, citation_excerpt(chunk.text),
                            chunk.content_hash});
    }
    records.emplace_back(JsonObject{
        {"chunkHash", JsonValue(chunk.content_hash)},
        {"chunkId", JsonValue(chunk.id)},
        {"citationId", JsonValue(std::move(citation_id))},
        {"fileName", JsonValue(frozen.file_name)},
        {"heading", optional_text(chunk.heading)},
        {"pageNumber", chunk.page_number ? JsonValue(*chunk.page_number) : JsonValue()},
        {"sourceFileId", JsonValue(chunk.source_file_id)},
        {"text", JsonValue(chunk.text)},
    });
  }
  return output(JsonObject{{"chunks", JsonValue(std::move(records))}});
}

// ---------------------------------------------------------------------------------------------
// Frozen resources.

ToolExecution inspect_resources(const DocumentAgentResourceReader* resources,
                                const core::InspectResourcesArguments& arguments) {
  if (resources == nullptr) return fail(E::SourceReadUnavailable);
  std::optional<std::string_view> cursor;
  if (arguments.cursor) cursor = *arguments.cursor;
  auto page = resources->page_frozen_manifest(cursor, arguments.limit);
  if (!page) return fail(tool_state_error_of(page.error().kind));
  core::InspectResourcesResult result;
  result.resources.reserve(page->resources.size());
  for (auto& entry : page->resources) {
    result.resources.push_back({std::move(entry.resource_id), entry.role, entry.requirement,
                                entry.media_type, std::move(entry.title), entry.parse_state,
                                std::move(entry.structure)});
  }
  result.next_cursor = std::move(page->next_cursor);
  JsonValue value = core::inspect_resources_result_to_value(result);
  if (!value.is_object()) return fail(E::ToolStateInvalid);
  return DocumentAgentToolOutput{std::move(value), std::nullopt};
}

ToolExecution inspect_resource(const DocumentAgentResourceReader* resources,
                               const core::InspectResourceArguments& arguments) {
  if (resources == nullptr) return fail(E::SourceReadUnavailable);
  std::optional<std::string_view> cursor;
  if (arguments.cursor) cursor = *arguments.cursor;
  auto page = resources->page_resource_units(arguments.resource_id, cursor, arguments.limit);
  if (!page) return fail(tool_state_error_of(page.error().kind));
  core::InspectResourceResult result;
  result.resource_id = std::move(page->resource_id);
  result.units.reserve(page->units.size());
  for (auto& unit : page->units) {
    result.units.push_back({std::move(unit.unit_id), unit.ordinal, std::move(unit.unit_hash),
                            std::move(unit.fragment_ids)});
  }
  result.next_cursor = std::move(page->next_cursor);
  JsonValue value = core::inspect_resource_result_to_value(result);
  if (!value.is_object()) return fail(E::ToolStateInvalid);
  return DocumentAgentToolOutput{std::move(value), std::nullopt};
}

ToolExecution search_resources(const DocumentAgentResourceReader* resources,
                               const core::SearchResourcesArguments& arguments) {
  if (resources == nullptr) return fail(E::SourceReadUnavailable);
  auto hits =
      resources->search_frozen_fragments(arguments.resource_ids, arguments.query, arguments.limit);
  if (!hits) return fail(tool_state_error_of(hits.error().kind));
  JsonArray matches;
  matches.reserve(hits->size());
  for (auto& hit : *hits) {
    matches.push_back(core::resource_search_match_to_value(
        {std::move(hit.resource_id), std::move(hit.unit_id), std::move(hit.fragment_id),
         std::move(hit.fragment_hash), hit.byte_start, hit.byte_end, std::move(hit.excerpt)}));
  }
  return output(JsonObject{
      {"matches", JsonValue(std::move(matches))},
      {"query", JsonValue(arguments.query)},
  });
}

ToolExecution read_resource_fragments(const DocumentAgentResourceReader* resources,
                                      const core::ReadResourceFragmentsArguments& arguments) {
  if (resources == nullptr) return fail(E::SourceReadUnavailable);
  std::vector<ResourceFragmentReference> references;
  references.reserve(arguments.fragments.size());
  for (const auto& fragment : arguments.fragments) {
    references.push_back({fragment.resource_id, fragment.unit_id, fragment.fragment_id,
                          fragment.expected_fragment_hash});
  }
  auto read = resources->read_frozen_fragments(references);
  if (!read) return fail(tool_state_error_of(read.error().kind));
  JsonArray fragments;
  fragments.reserve(read->size());
  for (auto& text : *read) {
    fragments.push_back(core::resource_fragment_text_to_value(
        {std::move(text.resource_id), std::move(text.unit_id), std::move(text.fragment_id),
         text.sequence, text.byte_start, text.byte_end, std::move(text.fragment_hash),
         std::move(text.text)}));
  }
  return output(JsonObject{{"fragments", JsonValue(std::move(fragments))}});
}

}  // namespace

ToolExecution execute_tool(core::DocumentAgentToolState& state,
                           const core::DocumentAgentModelToolCall& call,
                           const core::DocumentAgentToolArguments& arguments,
                           const ToolEnvironment& environment) {
  const DocumentAgentResourceReader* resources = environment.resources;
  return std::visit(
      [&](const auto& decoded) -> ToolExecution {
        using T = std::decay_t<decltype(decoded)>;
        if constexpr (std::is_same_v<T, core::InspectDocumentArguments>) {
          return inspect_document(state, decoded);
        } else if constexpr (std::is_same_v<T, core::ReadBlocksArguments>) {
          return read_blocks(state, decoded);
        } else if constexpr (std::is_same_v<T, core::SearchDocumentArguments>) {
          return search_document(state, decoded);
        } else if constexpr (std::is_same_v<T, core::SearchSourcesArguments>) {
          return search_sources(state, decoded, environment.sources);
        } else if constexpr (std::is_same_v<T, core::ReadSourceChunksArguments>) {
          return read_source_chunks(state, decoded, environment.sources);
        } else if constexpr (std::is_same_v<T, core::InspectResourcesArguments>) {
          return inspect_resources(resources, decoded);
        } else if constexpr (std::is_same_v<T, core::InspectResourceArguments>) {
          return inspect_resource(resources, decoded);
        } else if constexpr (std::is_same_v<T, core::SearchResourcesArguments>) {
          return search_resources(resources, decoded);
        } else if constexpr (std::is_same_v<T, core::ReadResourceFragmentsArguments>) {
          return read_resource_fragments(resources, decoded);
        } else if constexpr (std::is_same_v<T, core::ReadDraftArguments>) {
          return read_draft(state, decoded);
        } else if constexpr (std::is_same_v<T, core::ApplyDraftPatchArguments>) {
          return apply_draft_patch(state, call, decoded, environment.max_draft_bytes);
        } else if constexpr (std::is_same_v<T, core::UpdatePlanArguments>) {
          return update_plan(state, decoded);
        } else if constexpr (std::is_same_v<T, core::SubmitProposalArguments>) {
          return submit_proposal(state, decoded, environment.clock);
        } else if constexpr (std::is_same_v<T, core::SubmitAnswerArguments>) {
          return submit_answer(decoded, resources);
        } else if constexpr (std::is_same_v<T, core::SubmitFragmentMapsArguments>) {
          return acknowledge(decoded.results.size(), "fragment_maps_received");
        } else if constexpr (std::is_same_v<T, core::FinalizeCoverageUnitsArguments>) {
          return acknowledge(decoded.results.size(), "coverage_units_finalized");
        } else {
          static_assert(std::is_same_v<T, core::FinishWithoutChangesArguments>);
          return finish_without_changes(state, decoded);
        }
      },
      arguments);
}

}  // namespace orbel::desktop::agent
