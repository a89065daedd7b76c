/*
 * Runs a decoded tool call: dispatch picks the function for the argument type, which checks the
 * call, does the work and has its result turned into JSON, mostly through a small struct and its
 * static record. Failures come back as state error codes. The tools work together through the
 * shared state: read_source_chunks adds the citation candidates that submit_proposal checks, and
 * apply_draft_patch changes the draft from which read_draft and the finishing tools derive
 * operations. A caller must ask tool_changes_state before it uses execute_reading_tool, which
 * panics on a changing tool.
 */
#include "agent/executor/tool_executor_internal.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "agent/rules/source_reader_internal.hpp"
#include "agent/rules/text_match_internal.hpp"
#include "agent/runner/tool_state_checks_internal.hpp"
#include "agent/tools/resource_reader_internal.hpp"
#include "orbel/core/agent/draft_patch.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/wire/resource_tool_results.hpp"

namespace orbel::desktop::agent {
namespace {

using core::JsonValue;
using E = DocumentAgentToolStateError;

// ---------------------------------------------------------------------------------------------
// The result records. Each declares its members in byte order of their keys, the order the
// result text has them in (tool_call.hpp).

// What a terminal or coverage tool reports it did.
enum class ResultStatus : std::uint8_t {
  // The names in result_status_enum are given by position, so a new status must be added at the
  // same place in both lists.
  ProposalReady,
  AnswerReady,
  NoChangesNeeded,
  InsufficientContext,
  FragmentMapsReceived,
  CoverageUnitsFinalized,
};

// One row of the document listing: enough to choose a block by, without its full text.
struct InspectedBlock {
  std::string block_id;
  core::BlockKind kind = core::BlockKind::Paragraph;
  // Counted over the whole document, not the page, so a page that starts at cursor 20 lists its
  // first block as 20.
  std::uint64_t relative_index = 0;
  std::string summary;
};

struct InspectDocumentResult {
  // The number of all base blocks, not of those on this page.
  std::uint64_t authorized_block_count = 0;
  std::int64_t base_revision = 0;
  std::vector<InspectedBlock> blocks;
  std::string document_id;
  std::optional<std::uint64_t> next_cursor;  // null on the last page
};

// A block with its full text. read_blocks and read_draft both use it, so the model sees base and
// draft blocks in one form.
struct ReadBlock {
  std::string block_id;
  std::string content_hash;
  core::BlockKind kind = core::BlockKind::Paragraph;
  std::string markdown;
  std::int64_t version = 0;
};

struct BlocksResult {
  std::vector<ReadBlock> blocks;
};

// The matches of a search tool, each already a value of its own reader.
struct SearchResult {
  // Kept as ready JSON because document, source and resource searches have matches of different
  // shapes but share this result.
  std::vector<JsonValue> matches;
  // The query as the model wrote it, not the lowercased form used for matching.
  std::string query;
};

struct ReadDraftResult {
  std::vector<ReadBlock> blocks;
  std::optional<JsonValue> diff_summary;  // null unless asked for
  std::string draft_hash;
  // apply_draft_patch takes a draft revision as an argument, so the model needs this number for
  // its next patch.
  std::uint64_t draft_revision = 0;
};

struct DraftPatchResult {
  std::vector<std::string> created_block_ids;
  std::string draft_hash;
  std::uint64_t draft_revision = 0;
  bool replayed = false;
};

struct PlanResult {
  std::vector<core::DocumentAgentPlanStep> steps;
};

// The model gets only the counts; the operations themselves travel in the terminal action.
struct ProposalResult {
  std::uint64_t citation_count = 0;
  std::uint64_t operation_count = 0;
  ResultStatus status = ResultStatus::ProposalReady;
};

struct AnswerResult {
  // Counts every citation of the answer, digest citations included.
  std::uint64_t citation_count = 0;
  ResultStatus status = ResultStatus::AnswerReady;
};

struct StatusResult {
  ResultStatus status = ResultStatus::NoChangesNeeded;
};

struct AcknowledgedResult {
  // How many results the call carried, which says nothing about whether they were accepted.
  std::uint64_t result_count = 0;
  ResultStatus status = ResultStatus::FragmentMapsReceived;
};

struct ReadChunk {
  std::string chunk_hash;
  std::string chunk_id;
  // Id of the matching citation candidate in the tool state, the handle by which a proposal can
  // cite this chunk.
  std::string citation_id;
  std::string file_name;
  std::optional<std::string> heading;       // null when the chunk has none
  std::optional<std::int64_t> page_number;  // likewise
  std::string source_file_id;
  std::string text;
};

struct ChunksResult {
  std::vector<ReadChunk> chunks;
};

struct FragmentsResult {
  std::vector<JsonValue> fragments;
};

// Declared ahead of their definitions because the codecs below take these functions as template
// arguments. Only the types nested as members in other results need such a codec; the outer
// results are converted by calling their record directly.
const core::JsonEnum<ResultStatus>& result_status_enum();
const core::JsonRecord<InspectedBlock>& inspected_block_record();
const core::JsonRecord<ReadBlock>& read_block_record();
const core::JsonRecord<ReadChunk>& read_chunk_record();

}  // namespace
}  // namespace orbel::desktop::agent

namespace orbel::core {
// A specialization has to stand in the namespace of its template and before its first use, which
// is why the anonymous namespace is closed here and opened again after the codecs.
template <>
struct JsonCodec<desktop::agent::ResultStatus>
    : JsonEnumCodec<desktop::agent::ResultStatus, &desktop::agent::result_status_enum> {};
template <>
struct JsonCodec<desktop::agent::InspectedBlock>
    : JsonRecordCodec<desktop::agent::InspectedBlock, &desktop::agent::inspected_block_record> {};
template <>
struct JsonCodec<desktop::agent::ReadBlock>
    : JsonRecordCodec<desktop::agent::ReadBlock, &desktop::agent::read_block_record> {};
template <>
struct JsonCodec<desktop::agent::ReadChunk>
    : JsonRecordCodec<desktop::agent::ReadChunk, &desktop::agent::read_chunk_record> {};
}  // namespace orbel::core

namespace orbel::desktop::agent {
namespace {

const core::JsonEnum<ResultStatus>& result_status_enum() {
  // Built on the first call and then shared; the language makes the initialization of such a local
  // static safe across threads. The record functions below work the same way.
  static const core::JsonEnum<ResultStatus> names(
      {"proposal_ready", "answer_ready", "no_changes_needed", "insufficient_context",
       "fragment_maps_received", "coverage_units_finalized"});
  return names;
}

const core::JsonRecord<InspectedBlock>& inspected_block_record() {
  using namespace core::json;
  using B = InspectedBlock;
  static const core::JsonRecord<B> record{
      "InspectedBlock", required("blockId", &B::block_id), required("kind", &B::kind),
      required("relativeIndex", &B::relative_index), required("summary", &B::summary)};
  return record;
}

const core::JsonRecord<InspectDocumentResult>& inspect_document_record() {
  using namespace core::json;
  using R = InspectDocumentResult;
  static const core::JsonRecord<R> record{
      "InspectDocumentResult",
      required("authorizedBlockCount", &R::authorized_block_count),
      required("baseRevision", &R::base_revision),
      required("blocks", &R::blocks),
      required("documentId", &R::document_id),
      optional_null("nextCursor", &R::next_cursor)};
  return record;
}

const core::JsonRecord<ReadBlock>& read_block_record() {
  using namespace core::json;
  using B = ReadBlock;
  static const core::JsonRecord<B> record{"ReadBlock",
                                          required("blockId", &B::block_id),
                                          required("contentHash", &B::content_hash),
                                          required("kind", &B::kind),
                                          required("markdown", &B::markdown),
                                          required("version", &B::version)};
  return record;
}

const core::JsonRecord<BlocksResult>& blocks_record() {
  using namespace core::json;
  static const core::JsonRecord<BlocksResult> record{"BlocksResult",
                                                     required("blocks", &BlocksResult::blocks)};
  return record;
}

const core::JsonRecord<SearchResult>& search_record() {
  using namespace core::json;
  static const core::JsonRecord<SearchResult> record{"SearchResult",
                                                     required("matches", &SearchResult::matches),
                                                     required("query", &SearchResult::query)};
  return record;
}

const core::JsonRecord<ReadDraftResult>& read_draft_record() {
  using namespace core::json;
  using R = ReadDraftResult;
  // Byte order puts diffSummary before draftHash, as "i" comes before "r". New members must be
  // placed by the same comparison.
  static const core::JsonRecord<R> record{"ReadDraftResult", required("blocks", &R::blocks),
                                          optional_null("diffSummary", &R::diff_summary),
                                          required("draftHash", &R::draft_hash),
                                          required("draftRevision", &R::draft_revision)};
  return record;
}

const core::JsonRecord<DraftPatchResult>& draft_patch_record() {
  using namespace core::json;
  using R = DraftPatchResult;
  static const core::JsonRecord<R> record{
      "DraftPatchResult", required("createdBlockIds", &R::created_block_ids),
      required("draftHash", &R::draft_hash), required("draftRevision", &R::draft_revision),
      required("replayed", &R::replayed)};
  return record;
}

const core::JsonRecord<PlanResult>& plan_record() {
  using namespace core::json;
  static const core::JsonRecord<PlanResult> record{"PlanResult",
                                                   required("steps", &PlanResult::steps)};
  return record;
}

const core::JsonRecord<ProposalResult>& proposal_record() {
  using namespace core::json;
  using R = ProposalResult;
  static const core::JsonRecord<R> record{
      "ProposalResult", required("citationCount", &R::citation_count),
      required("operationCount", &R::operation_count), required("status", &R::status)};
  return record;
}

const core::JsonRecord<AnswerResult>& answer_record() {
  using namespace core::json;
  using R = AnswerResult;
  static const core::JsonRecord<R> record{"AnswerResult",
                                          required("citationCount", &R::citation_count),
                                          required("status", &R::status)};
  return record;
}

const core::JsonRecord<StatusResult>& status_record() {
  using namespace core::json;
  static const core::JsonRecord<StatusResult> record{"StatusResult",
                                                     required("status", &StatusResult::status)};
  return record;
}

const core::JsonRecord<AcknowledgedResult>& acknowledged_record() {
  using namespace core::json;
  using R = AcknowledgedResult;
  static const core::JsonRecord<R> record{"AcknowledgedResult",
                                          required("resultCount", &R::result_count),
                                          required("status", &R::status)};
  return record;
}

const core::JsonRecord<ReadChunk>& read_chunk_record() {
  using namespace core::json;
  using C = ReadChunk;
  // Capitals count as their own bytes here: chunkHash stands before chunkId because "H" sorts
  // before "I".
  static const core::JsonRecord<C> record{"ReadChunk",
                                          required("chunkHash", &C::chunk_hash),
                                          required("chunkId", &C::chunk_id),
                                          required("citationId", &C::citation_id),
                                          required("fileName", &C::file_name),
                                          optional_null("heading", &C::heading),
                                          optional_null("pageNumber", &C::page_number),
                                          required("sourceFileId", &C::source_file_id),
                                          required("text", &C::text)};
  return record;
}

const core::JsonRecord<ChunksResult>& chunks_record() {
  using namespace core::json;
  static const core::JsonRecord<ChunksResult> record{"ChunksResult",
                                                     required("chunks", &ChunksResult::chunks)};
  return record;
}

const core::JsonRecord<FragmentsResult>& fragments_record() {
  using namespace core::json;
  static const core::JsonRecord<FragmentsResult> record{
      "FragmentsResult", required("fragments", &FragmentsResult::fragments)};
  return record;
}

// Upper limit for the excerpt shown per block in inspect_document, which keeps the listing short
// however long the blocks are.
constexpr std::size_t kInspectSummaryChars = 160;
// The chunk text one read_source_chunks call may hand out, summed over its chunks.
constexpr std::uint64_t kSourceReadMaxBytes = 131'072;

ToolExecution fail(E error) { return std::unexpected(error); }

// Result of a tool that does not finish the run: the terminal action stays empty.
ToolExecution output(JsonValue result) {
  return DocumentAgentToolOutput{std::move(result), std::nullopt};
}

// Result of a finishing tool. The JSON is what the model reads, the action is what the caller acts
// on.
ToolExecution terminal_output(JsonValue result, core::DocumentAgentTerminalAction action) {
  return DocumentAgentToolOutput{std::move(result), std::move(action)};
}

// Keeps apart only the scope failure, which the model can correct by naming other ids; the
// remaining kinds are all reported as an unavailable source.
E source_error(const SourceReadError& error) {
  return error.kind == SourceReadError::Kind::NotInScope ? E::ObjectNotInScope
                                                         : E::SourceReadUnavailable;
}

ReadBlock read_block(const core::Block& block) {
  // The values are given by position and must follow the member order of ReadBlock. The text comes
  // from block_text, not straight from the content.
  return {block.id, block.content_hash, block.kind, std::string(block_text(block)), block.version};
}

// The draft's document operations, or the draft failure's code.
std::expected<std::vector<core::PatchOperation>, E> draft_operations(
    const core::DocumentAgentToolState& state) {
  // Shared by read_draft, submit_proposal and finish_without_changes, so a draft that cannot be
  // turned into operations gives the same code in each of them.
  auto operations = core::draft_to_patch_operations(state.draft, state.scope);
  if (!operations) return std::unexpected(tool_state_error_of(operations.error().kind));
  return std::move(*operations);
}

// ---------------------------------------------------------------------------------------------
// The frozen target document.

ToolExecution inspect_document(const core::DocumentAgentToolState& state,
                               const core::InspectDocumentArguments& arguments) {
  const std::uint64_t count = state.base_blocks.size();
  // A cursor equal to the count is accepted and gives an empty last page; only one beyond it is
  // refused.
  if (arguments.cursor > count) return fail(E::ObjectNotInScope);
  // Compares with the remaining blocks instead of adding first, as cursor plus a huge limit could
  // wrap around; the check above keeps the subtraction from going below zero. With 45 blocks,
  // cursor 40 and limit 10, only 5 remain and the end is 45. With cursor 20 the end is 30.
  const std::uint64_t end =
      arguments.limit > count - arguments.cursor ? count : arguments.cursor + arguments.limit;
  InspectDocumentResult result{count, state.base_revision, {}, state.document_id, std::nullopt};
  for (std::uint64_t i = arguments.cursor; i < end; ++i) {
    const core::Block& block = state.base_blocks[i];
    // The summary is made from the plain content, even for a block with a Markdown source.
    result.blocks.push_back(
        {block.id, block.kind, i, search_excerpt(block.content, kInspectSummaryChars)});
  }
  // The end is exclusive, so it is also the position of the first block of the next page.
  if (end < count) result.next_cursor = end;
  return output(inspect_document_record().to_value(result));
}

// Checks the ids first and then copies the blocks in the order asked for, so an id named twice
// gives its block twice. One bad id refuses the whole call; no partial result is returned.
ToolExecution read_blocks(const core::DocumentAgentToolState& state,
                          const core::ReadBlocksArguments& arguments) {
  // The sets and maps here hold views and pointers into `state`, which is const and outlives them,
  // so no id or block is copied for the lookup.
  const std::unordered_set<std::string_view> readable(state.target_readable_block_ids.begin(),
                                                      state.target_readable_block_ids.end());
  for (const auto& id : arguments.block_ids) {
    if (!readable.contains(id)) return fail(E::ObjectNotInScope);
  }
  std::unordered_map<std::string_view, const core::Block*> by_id;
  for (const auto& block : state.base_blocks) by_id.emplace(block.id, &block);
  BlocksResult result;
  for (const auto& id : arguments.block_ids) {
    auto found = by_id.find(id);
    // A readable id that has no block in the frozen document gets the same code as one outside the
    // scope.
    if (found == by_id.end()) return fail(E::ObjectNotInScope);
    result.blocks.push_back(read_block(*found->second));
  }
  return output(blocks_record().to_value(result));
}

ToolExecution search_document(const core::DocumentAgentToolState& state,
                              const core::SearchDocumentArguments& arguments) {
  // Lowercased once, before the loop, so that matching does not depend on the case of the query.
  const std::string query = lowercase_unicode(arguments.query);
  std::vector<BlockSearchHit> hits;
  for (const auto& block : state.base_blocks) {
    if (auto hit = match_search_block(block, query)) hits.push_back(std::move(*hit));
  }
  // Matches nearer the start of their block come first. The sort is stable, so equal offsets keep
  // document order: offsets 7, 0, 7 become 0 and then the two sevens as they stood.
  std::stable_sort(hits.begin(), hits.end(), [](const BlockSearchHit& a, const BlockSearchHit& b) {
    return a.offset < b.offset;
  });
  // Cut only after sorting; stopping the scan at the limit would keep the first blocks found
  // instead of the best placed matches.
  if (hits.size() > arguments.limit) hits.resize(arguments.limit);
  SearchResult result{{}, arguments.query};
  result.matches.reserve(hits.size());
  for (auto& hit : hits) result.matches.push_back(std::move(hit.value));
  return output(search_record().to_value(result));
}

// ---------------------------------------------------------------------------------------------
// The working draft.

ToolExecution read_draft(const core::DocumentAgentToolState& state,
                         const core::ReadDraftArguments& arguments) {
  // Builds up to three parts: the blocks asked for, a diff summary on request, and the hash and
  // revision, which are always filled in.
  ReadDraftResult result;
  // An empty list is a valid call and returns no blocks, just the state of the draft.
  if (!arguments.block_ids.empty()) {
    std::unordered_set<std::string_view> permitted(state.scope.read_scope.block_ids.begin(),
                                                   state.scope.read_scope.block_ids.end());
    std::unordered_map<std::string_view, const core::Block*> by_id;
    for (const auto& draft_block : state.draft.blocks) {
      by_id.emplace(draft_block.block.id, &draft_block.block);
      // Blocks inserted by the draft have ids that the original read scope cannot contain, so they
      // are allowed in addition. Without this the model could not read back what it has just
      // inserted.
      if (std::holds_alternative<core::DraftBlockInserted>(draft_block.origin)) {
        permitted.insert(draft_block.block.id);
      }
    }
    for (const auto& id : arguments.block_ids) {
      if (!permitted.contains(id)) return fail(E::ObjectNotInScope);
    }
    for (const auto& id : arguments.block_ids) {
      auto found = by_id.find(id);
      // Reached when an id is within the read scope but the draft holds no block of that id.
      if (found == by_id.end()) return fail(E::ObjectNotInScope);
      result.blocks.push_back(read_block(*found->second));
    }
  }
  // Derived also without a summary: a draft that no longer yields its operations is refused.
  auto operations = draft_operations(state);
  if (!operations) return fail(operations.error());
  if (arguments.include_diff_summary) result.diff_summary = core::draft_diff_summary(*operations);
  // Computed from the draft as it is now, so hash and revision in the result describe the same
  // state.
  result.draft_hash = core::current_draft_hash(state.draft);
  result.draft_revision = state.draft.revision;
  return output(read_draft_record().to_value(result));
}

ToolExecution apply_draft_patch(core::DocumentAgentToolState& state,
                                const core::DocumentAgentModelToolCall& call,
                                const core::ApplyDraftPatchArguments& arguments,
                                std::uint64_t max_draft_bytes) {
  // Hands the draft over for change together with the call's id and argument hash; the outcome
  // says whether the call was a replay. Scope and maximum size go along, so the patch is checked
  // against both.
  auto outcome = core::apply_document_agent_draft_patch(
      state.draft, state.scope, call.id, call.argument_hash, arguments.draft_revision,
      arguments.operations, max_draft_bytes);
  // The draft passed here belongs to whatever state the caller gave. execute_tool_call gives a
  // copy and drops it on this error, so the run's own draft keeps its former content.
  if (!outcome) return fail(tool_state_error_of(outcome.error().kind));
  const DraftPatchResult result{std::move(outcome->created_block_ids),
                                std::move(outcome->draft_hash), outcome->draft_revision,
                                outcome->replayed};
  return output(draft_patch_record().to_value(result));
}

// ---------------------------------------------------------------------------------------------
// Plan, terminal and coverage tools.

ToolExecution update_plan(core::DocumentAgentToolState& state,
                          const core::UpdatePlanArguments& arguments) {
  // The new steps replace the whole plan, they are not merged with it. A step that the model
  // leaves out is gone.
  state.plan = arguments.steps;
  return output(plan_record().to_value(PlanResult{state.plan}));
}

// Checks the cited ids, derives the operations, and only then makes the action that carries them.
// The state is read-only here: the proposal takes its content from the draft but leaves the draft
// as it is.
ToolExecution submit_proposal(const core::DocumentAgentToolState& state,
                              const core::SubmitProposalArguments& arguments,
                              const core::Clock& clock) {
  // The ids are checked against the candidates in the state, to which read_source_chunks adds an
  // entry for each chunk it hands out. An id that fails the check refuses the proposal before the
  // draft is looked at.
  if (!check_citation_ids(state.citation_candidates, arguments.citation_ids)) {
    return fail(E::ObjectNotInScope);
  }
  auto operations = draft_operations(state);
  if (!operations) return fail(operations.error());
  // A proposal must change something; finishing without changes is its own tool.
  if (operations->empty()) return fail(E::ToolStateInvalid);
  // Taken before the operations are moved into the action; afterwards the vector's size could no
  // longer be relied on.
  const std::uint64_t operation_count = operations->size();
  // The proposal gets a fresh id and the time from the given clock. Neither is part of the result
  // text the model sees.
  core::SubmitProposalAction action{core::new_uuid_v7_string(), clock.now(), arguments.summary,
                                    arguments.citation_ids, std::move(*operations)};
  const ProposalResult result{arguments.citation_ids.size(), operation_count,
                              ResultStatus::ProposalReady};
  return terminal_output(proposal_record().to_value(result), std::move(action));
}

// A cited range must lie inside its fragment and on character boundaries of its text.
bool range_fits(std::string_view text, std::uint64_t start, std::uint64_t end) {
  // The lengths are compared first, so the boundary checks only get positions within the text or
  // at its end. In "aé", 3 bytes long, the range 0 to 1 passes, while an end of 2 falls inside the
  // two-byte é and is refused.
  if (end > text.size() || start > text.size()) return false;
  return core::is_utf8_char_boundary(text, static_cast<std::size_t>(start)) &&
         core::is_utf8_char_boundary(text, static_cast<std::size_t>(end));
}

// Works in two passes: the first gathers the fragments cited in full so that each is read once,
// the second checks every such citation against the text that was read. Nothing of the answer is
// accepted unless all of them hold.
ToolExecution submit_answer(const core::SubmitAnswerArguments& arguments,
                            const DocumentAgentResourceReader* resources) {
  // Comes before the citations are looked at, so an answer without any, or with digest citations
  // alone, also needs a resource reader.
  if (resources == nullptr) return fail(E::SourceReadUnavailable);
  using Locator = std::tuple<std::string_view, std::string_view, std::string_view>;
  std::vector<ResourceFragmentReference> references;
  std::map<Locator, std::size_t> collected;
  for (const auto& citation : arguments.citations) {
    const auto* full = std::get_if<core::DocumentAgentAnswerCitation>(&citation);
    if (full == nullptr) continue;  // digest citations are checked by the tool batch
    Locator locator{full->resource_id, full->unit_id, full->fragment_id};
    // The emplace succeeds only for a fragment not met before. Three citations of which two name
    // the same fragment thus lead to two references, and the first citation of a fragment supplies
    // the hash sent to the reader.
    if (collected.emplace(locator, references.size()).second) {
      references.push_back(
          {full->resource_id, full->unit_id, full->fragment_id, full->expected_fragment_hash});
    }
  }
  std::vector<FrozenFragmentText> fragments;
  // With no full citation there is nothing to read, and the reader is not called.
  if (!references.empty()) {
    auto read = read_resource_fragments_paged(*resources, references);
    if (!read) return fail(tool_state_error_of(read.error().kind));
    fragments = std::move(*read);
  }
  // The keys are views into `fragments`, so that vector must not change while this map is in use.
  std::map<Locator, const FrozenFragmentText*> by_locator;
  for (const auto& fragment : fragments) {
    by_locator.emplace(Locator{fragment.resource_id, fragment.unit_id, fragment.fragment_id},
                       &fragment);
  }
  // Goes through the citations again, not the references: a second citation of the same fragment
  // was left out above but may carry another hash or range, and has to be checked on its own.
  for (const auto& citation : arguments.citations) {
    const auto* full = std::get_if<core::DocumentAgentAnswerCitation>(&citation);
    if (full == nullptr) continue;
    auto found = by_locator.find(Locator{full->resource_id, full->unit_id, full->fragment_id});
    // The reader returned no text for this locator.
    if (found == by_locator.end()) return fail(E::ObjectNotInScope);
    const FrozenFragmentText& fragment = *found->second;
    if (fragment.fragment_hash != full->expected_fragment_hash) {
      return fail(E::FrozenContentChanged);
    }
    // A range that does not fit the text is reported with the same code as a changed hash.
    if (!range_fits(fragment.text, full->byte_start, full->byte_end)) {
      return fail(E::FrozenContentChanged);
    }
  }
  const AnswerResult result{arguments.citations.size(), ResultStatus::AnswerReady};
  return terminal_output(answer_record().to_value(result),
                         core::SubmitAnswerAction{arguments.answer, arguments.citations});
}

// The counterpart of submit_proposal: that one refuses a draft without operations, this one
// refuses a draft with them when the status is no changes. Both ask draft_operations, so they
// cannot disagree about whether the draft changes anything.
ToolExecution finish_without_changes(const core::DocumentAgentToolState& state,
                                     const core::FinishWithoutChangesArguments& arguments) {
  if (arguments.status == core::DocumentAgentFinishStatus::InsufficientContext) {
    // Pausing for context keeps whatever the draft holds; it is not looked at.
    return terminal_output(status_record().to_value({ResultStatus::InsufficientContext}),
                           core::PauseInsufficientContextAction{arguments.reason});
  }
  auto operations = draft_operations(state);
  if (!operations) return fail(operations.error());
  // Ending with "no changes" while the draft holds some would lose them silently, so the model is
  // told that the state does not allow it.
  if (!operations->empty()) return fail(E::ToolStateInvalid);
  return terminal_output(status_record().to_value({ResultStatus::NoChangesNeeded}),
                         core::CompleteNoChangesAction{arguments.reason});
}

// Confirms receipt and nothing more: the submitted maps or unit results are counted, their content
// is not examined here.
ToolExecution acknowledge(std::size_t count, ResultStatus status) {
  return output(acknowledged_record().to_value({count, status}));
}

// ---------------------------------------------------------------------------------------------
// Frozen sources.

ToolExecution search_sources(const core::DocumentAgentToolState& state,
                             const core::SearchSourcesArguments& arguments,
                             const DocumentAgentSourceReader& sources) {
  // The model names the files; only those of the frozen read scope are ever opened.
  const auto& allowed = state.scope.read_scope.source_file_ids;
  // One file outside the scope refuses the whole search, and this happens before the reader is
  // called. An empty list passes the loop and goes to the reader as it is.
  for (const auto& id : arguments.source_file_ids) {
    if (std::find(allowed.begin(), allowed.end(), id) == allowed.end()) {
      return fail(E::ObjectNotInScope);
    }
  }
  auto hits = sources.search_source_chunks(state.task_id, arguments.source_file_ids,
                                           arguments.query, arguments.limit);
  if (!hits) return fail(source_error(hits.error()));
  SearchResult result{{}, arguments.query};
  result.matches.reserve(hits->size());
  for (const auto& hit : *hits) result.matches.push_back(source_search_hit_value(hit));
  return output(search_record().to_value(result));
}

// Needs the writable state because every chunk handed out becomes a citation candidate. Apart from
// that it only reads, and repeated reads of a chunk add no second entry.
ToolExecution read_source_chunks(core::DocumentAgentToolState& state,
                                 const core::ReadSourceChunksArguments& arguments,
                                 const DocumentAgentSourceReader& sources) {
  // The files searched are the scope's own, never ids from the call.
  auto chunks = sources.read_frozen_chunks(state.task_id, state.scope.read_scope.source_file_ids,
                                           arguments.chunk_ids);
  if (!chunks) return fail(source_error(chunks.error()));
  // A different number of chunks than asked for refuses the call, so the model is not left to find
  // out which of its ids gave nothing.
  if (chunks->size() != arguments.chunk_ids.size()) return fail(E::ObjectNotInScope);
  std::uint64_t total = 0;
  ChunksResult result;
  result.chunks.reserve(chunks->size());
  for (const FrozenSourceChunk& frozen : *chunks) {
    const core::SourceChunk& chunk = frozen.chunk;
    const std::uint64_t size = chunk.text.size();
    // The sum stops at the largest value instead of wrapping around, as a wrapped total would look
    // small and pass the limit below.
    total = size > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + size;
    // The limit covers all chunks together and refuses the call as a whole: 100,000 and 40,000
    // bytes make 140,000, more than 131,072. Candidates added earlier in this loop stay in the
    // state that was passed in, which execute_tool_call discards on an error.
    if (total > kSourceReadMaxBytes) return fail(E::SourceReadUnavailable);
    auto& candidates = state.citation_candidates;
    // Looked up by chunk id, so a chunk that was read before keeps its citation id and an id the
    // model has already noted still leads to the same candidate.
    auto known = std::find_if(candidates.begin(), candidates.end(), [&](const auto& candidate) {
      return candidate.chunk_id == chunk.id;
    });
    std::string citation_id;
    if (known != candidates.end()) {
      citation_id = known->citation_id;
    } else {
      citation_id = core::new_uuid_v7_string();
      // The candidate keeps its own copy of file name, heading, page, hash and an excerpt, so a
      // citation can be described later without reading the source again.
      candidates.push_back({citation_id, chunk.source_file_id, chunk.id, frozen.file_name,
                            chunk.heading, chunk.page_number, citation_excerpt(chunk.text),
                            chunk.content_hash});
    }
    // The citation id is moved only now, after the candidate above has taken its copy.
    result.chunks.push_back({chunk.content_hash, chunk.id, std::move(citation_id), frozen.file_name,
                             chunk.heading, chunk.page_number, chunk.source_file_id, chunk.text});
  }
  return output(chunks_record().to_value(result));
}

// ---------------------------------------------------------------------------------------------
// Frozen resources.

ToolExecution inspect_resources(const DocumentAgentResourceReader* resources,
                                const core::InspectResourcesArguments& arguments) {
  // Without a reader there are no frozen resources to serve. Each resource tool starts with this
  // check, since the pointer may be null.
  if (resources == nullptr) return fail(E::SourceReadUnavailable);
  std::optional<std::string_view> cursor;
  // Turns the optional string into an optional view. The view leads into `arguments`, which lives
  // through the call; no cursor means the first page.
  if (arguments.cursor) cursor = *arguments.cursor;
  auto page = resources->page_frozen_manifest(cursor, arguments.limit);
  if (!page) return fail(tool_state_error_of(page.error().kind));
  core::InspectResourcesResult result;
  result.resources.reserve(page->resources.size());
  // The entries are moved from, so `page` must not be used for them afterwards. Only its cursor is
  // still taken below.
  for (auto& entry : page->resources) {
    result.resources.push_back({std::move(entry.resource_id), entry.role, entry.requirement,
                                entry.media_type, std::move(entry.title), entry.parse_state,
                                std::move(entry.structure)});
  }
  result.next_cursor = std::move(page->next_cursor);
  JsonValue value = core::inspect_resources_result_to_value(result);
  // A conversion that does not give an object is reported as an invalid state, so that a malformed
  // listing does not reach the model as a success.
  if (!value.is_object()) return fail(E::ToolStateInvalid);
  return DocumentAgentToolOutput{std::move(value), std::nullopt};
}

ToolExecution inspect_resource(const DocumentAgentResourceReader* resources,
                               const core::InspectResourceArguments& arguments) {
  if (resources == nullptr) return fail(E::SourceReadUnavailable);
  std::optional<std::string_view> cursor;
  if (arguments.cursor) cursor = *arguments.cursor;
  // Pages through the units of a single resource; the cursor belongs to this listing, not to that
  // of inspect_resources.
  auto page = resources->page_resource_units(arguments.resource_id, cursor, arguments.limit);
  if (!page) return fail(tool_state_error_of(page.error().kind));
  core::InspectResourceResult result;
  result.resource_id = std::move(page->resource_id);
  result.units.reserve(page->units.size());
  for (auto& unit : page->units) {
    // The fragment ids are included because reading a fragment takes resource, unit and fragment
    // id together.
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
  // The resource ids go to the reader as the model gave them, and a failure there decides the
  // error code.
  auto hits =
      resources->search_frozen_fragments(arguments.resource_ids, arguments.query, arguments.limit);
  if (!hits) return fail(tool_state_error_of(hits.error().kind));
  SearchResult result{{}, arguments.query};
  result.matches.reserve(hits->size());
  for (auto& hit : *hits) {
    // Each match carries the fragment's hash and byte range beside the excerpt, the values a full
    // answer citation is later checked by.
    result.matches.push_back(core::resource_search_match_to_value(
        {std::move(hit.resource_id), std::move(hit.unit_id), std::move(hit.fragment_id),
         std::move(hit.fragment_hash), hit.byte_start, hit.byte_end, std::move(hit.excerpt)}));
  }
  return output(search_record().to_value(result));
}

// Passes the references on in one call, where submit_answer uses the paged helper.
ToolExecution read_resource_fragments(const DocumentAgentResourceReader* resources,
                                      const core::ReadResourceFragmentsArguments& arguments) {
  if (resources == nullptr) return fail(E::SourceReadUnavailable);
  std::vector<ResourceFragmentReference> references;
  references.reserve(arguments.fragments.size());
  for (const auto& fragment : arguments.fragments) {
    // The expected hash goes along with each reference, so the reader knows which content the
    // model means.
    references.push_back({fragment.resource_id, fragment.unit_id, fragment.fragment_id,
                          fragment.expected_fragment_hash});
  }
  auto read = resources->read_frozen_fragments(references);
  if (!read) return fail(tool_state_error_of(read.error().kind));
  FragmentsResult result;
  result.fragments.reserve(read->size());
  for (auto& text : *read) {
    // The braces fill the wire type by position; the order of these values must follow its
    // members.
    result.fragments.push_back(core::resource_fragment_text_to_value(
        {std::move(text.resource_id), std::move(text.unit_id), std::move(text.fragment_id),
         text.sequence, text.byte_start, text.byte_end, std::move(text.fragment_hash),
         std::move(text.text)}));
  }
  return output(fragments_record().to_value(result));
}

}  // namespace

namespace {

// The tools that change the state they run on: the draft, the plan, the citation candidates.
// Every other one is handed the state read-only, so it cannot change it.
template <class T>
constexpr bool kChangesState = std::is_same_v<T, core::ApplyDraftPatchArguments> ||
                               std::is_same_v<T, core::UpdatePlanArguments> ||
                               std::is_same_v<T, core::ReadSourceChunksArguments>;

// `State` is the tool state or, for a call that is not to change it, the same read-only.
template <class State>
ToolExecution dispatch(State& writable, const core::DocumentAgentModelToolCall& call,
                       const core::DocumentAgentToolArguments& arguments,
                       const ToolEnvironment& environment) {
  // The tools that only read get this const view, whatever State is, and just the three changing
  // ones are given `writable`. A reading tool that tried to write would therefore not compile.
  const core::DocumentAgentToolState& state = writable;
  const DocumentAgentResourceReader* resources = environment.resources;
  return std::visit(
      [&](const auto& decoded) -> ToolExecution {
        using T = std::decay_t<decltype(decoded)>;
        // Decided at compile time. With a const State the changing branches must not be
        // instantiated, as a const state cannot bind to their parameter; the panic takes their
        // place. It is not met by a caller that first asks tool_changes_state.
        if constexpr (kChangesState<T> && std::is_const_v<State>) {
          orbel::panic("a tool that changes the tool state was run on it read-only");
        } else if constexpr (std::is_same_v<T, core::InspectDocumentArguments>) {
          return inspect_document(state, decoded);
        } else if constexpr (std::is_same_v<T, core::ReadBlocksArguments>) {
          return read_blocks(state, decoded);
        } else if constexpr (std::is_same_v<T, core::SearchDocumentArguments>) {
          return search_document(state, decoded);
        } else if constexpr (std::is_same_v<T, core::SearchSourcesArguments>) {
          return search_sources(state, decoded, environment.sources);
        } else if constexpr (std::is_same_v<T, core::ReadSourceChunksArguments>) {
          return read_source_chunks(writable, decoded, environment.sources);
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
          // Of the tools here, only this one also takes the call itself, for its id and argument
          // hash.
          return apply_draft_patch(writable, call, decoded, environment.max_draft_bytes);
        } else if constexpr (std::is_same_v<T, core::UpdatePlanArguments>) {
          return update_plan(writable, decoded);
        } else if constexpr (std::is_same_v<T, core::SubmitProposalArguments>) {
          return submit_proposal(state, decoded, environment.clock);
        } else if constexpr (std::is_same_v<T, core::SubmitAnswerArguments>) {
          return submit_answer(decoded, resources);
        } else if constexpr (std::is_same_v<T, core::SubmitFragmentMapsArguments>) {
          return acknowledge(decoded.results.size(), ResultStatus::FragmentMapsReceived);
        } else if constexpr (std::is_same_v<T, core::FinalizeCoverageUnitsArguments>) {
          return acknowledge(decoded.results.size(), ResultStatus::CoverageUnitsFinalized);
        } else {
          // Stops the build when an argument type is added without a branch of its own, which
          // would otherwise end up in this last one.
          static_assert(std::is_same_v<T, core::FinishWithoutChangesArguments>);
          return finish_without_changes(state, decoded);
        }
      },
      arguments);
}

}  // namespace

bool tool_changes_state(const core::DocumentAgentToolArguments& arguments) {
  // Uses the same trait as dispatch, so the answer given here and the branch chosen there cannot
  // drift apart. A new tool that changes the state has to be added to kChangesState.
  return std::visit(
      [](const auto& decoded) { return kChangesState<std::decay_t<decltype(decoded)>>; },
      arguments);
}

ToolExecution execute_tool(core::DocumentAgentToolState& state,
                           const core::DocumentAgentModelToolCall& call,
                           const core::DocumentAgentToolArguments& arguments,
                           const ToolEnvironment& environment) {
  // State is deduced as non-const here, so all tools can run, the reading ones included.
  return dispatch(state, call, arguments, environment);
}

ToolExecution execute_reading_tool(const core::DocumentAgentToolState& state,
                                   const core::DocumentAgentModelToolCall& call,
                                   const core::DocumentAgentToolArguments& arguments,
                                   const ToolEnvironment& environment) {
  // State is deduced as const here, which selects the variant of dispatch that panics for a
  // changing tool.
  return dispatch(state, call, arguments, environment);
}

}  // namespace orbel::desktop::agent
