/*
 * Builds, checks and serialises the state a document agent's tools work on: a scoped set of frozen
 * blocks, a draft, a plan and citation candidates. Building first compares the live document with
 * the snapshots in the read scope, then copies the readable blocks, creates the draft, and finally
 * passes the assembled state through the same validation that callers can run on an existing
 * state. Failures travel as string error codes, with draft errors translated into that form. The
 * JSON codecs delegate to one static record per type and check shape only, so a decoded state
 * still needs validating against its scope.
 */
#include "orbel/core/wire/tool_state.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "orbel/core/base/text.hpp"
#include "orbel/core/json/json_record.hpp"
#include "wire/protocol_codecs.hpp"

namespace orbel::core {

namespace {

using namespace json;

constexpr std::string_view kToolStateInvalid = "TOOL_STATE_INVALID";
constexpr std::string_view kFrozenContentChanged = "FROZEN_CONTENT_CHANGED";
constexpr std::string_view kObjectNotInScope = "OBJECT_NOT_IN_SCOPE";

const JsonRecord<DocumentAgentCitationCandidate>& candidate_record() {
  using C = DocumentAgentCitationCandidate;
  // Built on the first call and shared afterwards. Because the array form is positional, the order
  // of these entries is part of the wire format, and reordering them changes how arrays are read.
  static const JsonRecord<C> record{
      "DocumentAgentCitationCandidate",        deny_unknown_fields,
      required("citationId", &C::citation_id), required("sourceFileId", &C::source_file_id),
      required("chunkId", &C::chunk_id),       required("fileName", &C::file_name),
      optional_null("heading", &C::heading),   optional_null("pageNumber", &C::page_number),
      required("excerpt", &C::excerpt),        required("chunkHash", &C::chunk_hash)};
  return record;
}

const JsonRecord<DocumentAgentToolState>& tool_state_record() {
  using S = DocumentAgentToolState;
  static const JsonRecord<S> record{
      "DocumentAgentToolState",
      deny_unknown_fields,
      required("taskId", &S::task_id),
      required("scope", &S::scope),
      required("documentId", &S::document_id),
      required("baseRevision", &S::base_revision),
      required("targetReadableBlockIds", &S::target_readable_block_ids),
      required("baseBlocks", &S::base_blocks),
      required("draft", &S::draft),
      defaulted("plan", &S::plan),
      defaulted("citationCandidates", &S::citation_candidates)};
  return record;
}

bool contains(const std::vector<std::string>& list, std::string_view id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

// Trimming can only shorten the text, so equal sizes mean nothing was removed: " a" has size 2
// against 1 and fails, while empty text passes.
bool is_trimmed(std::string_view text) { return trim_white_space(text).size() == text.size(); }
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Uppercase digits are rejected, so a given hash has just one accepted spelling and can be
// compared as plain text.
bool is_lower_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Looks only at the first snapshot with the block's id and needs both version and content hash to
// agree. A block with no snapshot counts as a mismatch.
bool matches_frozen(const Block& block, const std::vector<FrozenBlock>& frozen) {
  auto it = std::find_if(frozen.begin(), frozen.end(),
                         [&](const FrozenBlock& f) { return f.block_id == block.id; });
  return it != frozen.end() && it->version == block.version &&
         it->content_hash == block.content_hash;
}

// Checks one candidate by itself; uniqueness across candidates is left to the state validation.
// The source file must be listed in the read scope, and the excerpt limit counts Unicode scalars,
// not bytes, so "é" encoded in two bytes uses up one.
bool candidate_well_formed(const DocumentAgentCitationCandidate& candidate, const ReadScope& read) {
  return is_valid_tool_identifier(candidate.citation_id) &&
         is_valid_tool_identifier(candidate.source_file_id) &&
         is_valid_tool_identifier(candidate.chunk_id) &&
         contains(read.source_file_ids, candidate.source_file_id) &&
         !is_blank(candidate.file_name) && !has_nul(candidate.file_name) &&
         !is_blank(candidate.excerpt) && is_trimmed(candidate.excerpt) &&
         !has_nul(candidate.excerpt) &&
         utf8_scalar_count(candidate.excerpt) <= kMaxCitationExcerptChars &&
         is_lower_hex64(candidate.chunk_hash);
}

}  // namespace

// The state's array form may end early only before "plan" and "citationCandidates"; the
// candidate's needs all eight elements, null ones included.
JsonStatus JsonCodec<DocumentAgentCitationCandidate>::read(JsonIn& in,
                                                           DocumentAgentCitationCandidate& out) {
  return protocol::read_record_min_array(candidate_record(), 8, in, out);
}
void JsonCodec<DocumentAgentCitationCandidate>::write(std::string& out,
                                                      const DocumentAgentCitationCandidate& value) {
  candidate_record().write(out, value);
}
JsonValue JsonCodec<DocumentAgentCitationCandidate>::to_value(
    const DocumentAgentCitationCandidate& value) {
  return candidate_record().to_value(value);
}

JsonStatus JsonCodec<DocumentAgentToolState>::read(JsonIn& in, DocumentAgentToolState& out) {
  // Seven is the number of required fields ahead of the defaulted ones, so it has to change
  // together with the record.
  return protocol::read_record_min_array(tool_state_record(), 7, in, out);
}
void JsonCodec<DocumentAgentToolState>::write(std::string& out,
                                              const DocumentAgentToolState& value) {
  tool_state_record().write(out, value);
}
JsonValue JsonCodec<DocumentAgentToolState>::to_value(const DocumentAgentToolState& value) {
  return tool_state_record().to_value(value);
}

ToolStateResult<DocumentAgentToolState> build_document_agent_tool_state(
    std::string_view task_id, const TaskScope& scope, const Document& document,
    std::uint64_t max_draft_bytes, Timestamp now) {
  if (task_id != scope.task_id) return std::unexpected(kToolStateInvalid);
  const ReadScope& read = scope.read_scope;
  // The document must be both listed as a note and frozen at exactly this revision; a snapshot at
  // revision 4 does not admit revision 5.
  bool frozen_document =
      contains(read.note_ids, document.id) &&
      std::any_of(read.frozen_documents.begin(), read.frozen_documents.end(),
                  [&](const FrozenDocument& f) {
                    return f.document_id == document.id && f.revision == document.revision;
                  });
  if (!frozen_document) return std::unexpected(kFrozenContentChanged);

  DocumentAgentToolState state;
  for (const Block& block : document.blocks) {
    // Blocks outside the scope are skipped without error, whereas a listed block that differs from
    // its snapshot aborts the build.
    if (!contains(read.block_ids, block.id)) continue;
    if (!matches_frozen(block, read.frozen_blocks)) return std::unexpected(kFrozenContentChanged);
    state.base_blocks.push_back(block);
  }
  // Needed here because the later validation compares the block lists with each other, and two
  // empty lists would agree.
  if (state.base_blocks.empty()) return std::unexpected(kObjectNotInScope);
  // The base blocks are a filtered copy of the document's, so equal sizes prove that none was
  // skipped. With five blocks in the document and four in scope, full coverage fails.
  if (read.mode == ReadMode::FullCoverage && state.base_blocks.size() != document.blocks.size()) {
    return std::unexpected(kToolStateInvalid);
  }
  auto draft = new_document_agent_draft(scope, document, max_draft_bytes, now);
  if (!draft) return std::unexpected(draft_error_code(draft.error().kind));

  state.task_id = std::string(task_id);
  state.scope = scope;
  state.document_id = document.id;
  state.base_revision = document.revision;
  // Derived from the copied blocks so that the two lists agree in size and ids, as the validation
  // demands.
  for (const Block& block : state.base_blocks) state.target_readable_block_ids.push_back(block.id);
  state.draft = std::move(*draft);
  ORBEL_TRY(validate_document_agent_tool_state(state, max_draft_bytes));
  return state;
}

// Stops at the first broken rule. A block that differs from its snapshot yields the general
// invalid-state code here, not the frozen-content code that building returns.
ToolStateResult<void> validate_document_agent_tool_state(const DocumentAgentToolState& state,
                                                         std::uint64_t max_draft_bytes,
                                                         bool draft_known_valid) {
  const ReadScope& read = state.scope.read_scope;
  if (state.task_id != state.scope.task_id) return std::unexpected(kToolStateInvalid);
  if (state.document_id != state.draft.document_id ||
      state.base_revision != state.draft.base_revision) {
    return std::unexpected(kToolStateInvalid);
  }
  // The set comparison further down ignores repeats, so this size check is what catches them:
  // targets a, a, b against base blocks a, b form equal sets but have sizes 3 and 2.
  if (state.target_readable_block_ids.size() != state.base_blocks.size()) {
    return std::unexpected(kToolStateInvalid);
  }
  // An empty plan is accepted without consulting the step rules.
  if (!state.plan.empty() && !validate_plan_steps(state.plan)) {
    return std::unexpected(kToolStateInvalid);
  }
  // The flag skips only the draft's own check; the draft's document id and revision have already
  // been compared above.
  if (!draft_known_valid) {
    if (auto draft = validate_document_agent_draft_size(state.draft, state.scope, max_draft_bytes);
        !draft) {
      return std::unexpected(draft_error_code(draft.error().kind));
    }
  }
  // Indices of the read scope (the first entry of an id, as a search of the list finds it): the
  // state is checked before every step of a run, over thousands of base blocks.
  const std::unordered_set<std::string_view> listed(read.block_ids.begin(), read.block_ids.end());
  std::unordered_map<std::string_view, const FrozenBlock*> frozen;
  frozen.reserve(read.frozen_blocks.size());
  for (const FrozenBlock& snapshot : read.frozen_blocks) frozen.emplace(snapshot.block_id, &snapshot);
  std::unordered_set<std::string_view> base_ids;
  base_ids.reserve(state.base_blocks.size());
  for (const Block& block : state.base_blocks) {
    auto snapshot = frozen.find(block.id);
    // The insertion doubles as the duplicate test, and the end check must precede the dereferences
    // of the snapshot. Once the loop finishes, base_ids holds every base block id.
    if (!listed.contains(block.id) || !base_ids.insert(block.id).second ||
        snapshot == frozen.end() || snapshot->second->version != block.version ||
        snapshot->second->content_hash != block.content_hash) {
      return std::unexpected(kToolStateInvalid);
    }
  }
  std::unordered_set<std::string_view> target_ids(state.target_readable_block_ids.begin(),
                                                  state.target_readable_block_ids.end());
  // Compares membership only, so the target ids may be in a different order from the base blocks.
  if (target_ids != base_ids) return std::unexpected(kToolStateInvalid);
  std::unordered_set<std::string_view> citation_ids;
  std::unordered_set<std::string_view> chunk_ids;
  for (const auto& candidate : state.citation_candidates) {
    // Citation ids and chunk ids must each be unique, so two candidates with different citation
    // ids still fail if they share a chunk.
    if (!candidate_well_formed(candidate, read) ||
        !citation_ids.insert(candidate.citation_id).second ||
        !chunk_ids.insert(candidate.chunk_id).second) {
      return std::unexpected(kToolStateInvalid);
    }
  }
  return {};
}

// Two replacements and one insertion give counts of 2 and 1 with an operation count of 3; an empty
// list gives zeros. The total comes from the list size, so it does not depend on the two tallied
// kinds.
JsonValue draft_diff_summary(const std::vector<PatchOperation>& operations) {
  std::uint64_t replacements = 0;
  std::uint64_t insertions = 0;
  for (const auto& operation : operations) {
    if (std::holds_alternative<ReplaceBlock>(operation)) ++replacements;
    if (std::holds_alternative<InsertBlock>(operation)) ++insertions;
  }
  return JsonValue(JsonObject{{"insertionCount", insertions},
                              {"operationCount", static_cast<std::uint64_t>(operations.size())},
                              {"replacementCount", replacements}});
}

}  // namespace orbel::core
