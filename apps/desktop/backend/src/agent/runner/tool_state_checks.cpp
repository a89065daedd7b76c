/*
 * Tests a run's tool state from two sides. One side walks the stored document against the frozen
 * base blocks and then against the scope's snapshots; the other decodes a terminal call again and
 * compares the recorded action with the call and, where the draft matters, with operations derived
 * from it afresh. Citation ids go through one shared lookup, so checking and resolving agree on
 * which candidate an id names. State and citation refusals carry a code, while action matching
 * answers only true or false, so a call that no longer decodes looks the same as one that differs.
 */
#include "agent/runner/tool_state_checks_internal.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "orbel/core/agent/draft.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/wire/tool_arguments.hpp"

namespace orbel::desktop::agent {

namespace {

using core::Block;
using core::DocumentAgentCitationCandidate;
using core::DocumentAgentToolState;

// Both codes view string literals, so they stay valid after the function returning them has ended.
constexpr std::string_view kFrozenContentChanged = "FROZEN_CONTENT_CHANGED";
constexpr std::string_view kObjectNotInScope = "OBJECT_NOT_IN_SCOPE";

// Gives the first match as a pointer into the caller's list, or null; it is usable only while that
// list is neither changed nor destroyed.
const DocumentAgentCitationCandidate* find_candidate(
    std::span<const DocumentAgentCitationCandidate> candidates, std::string_view citation_id) {
  auto it = std::find_if(candidates.begin(), candidates.end(),
                         [&](const DocumentAgentCitationCandidate& candidate) {
                           return candidate.citation_id == citation_id;
                         });
  return it == candidates.end() ? nullptr : &*it;
}

// The draft's document operations, when it can yield them; the draft of a checked state is not
// validated again.
std::optional<std::vector<core::PatchOperation>> draft_operations(
    const DocumentAgentToolState& state, bool checked) {
  auto operations = checked ? core::valid_draft_to_patch_operations(state.draft, state.scope)
                            : core::draft_to_patch_operations(state.draft, state.scope);
  // The error code is dropped because both callers treat a draft without operations to give as no
  // match. An empty list is a different result: the draft is readable and changes nothing.
  if (!operations) return std::nullopt;
  return std::move(*operations);
}

// Compares three sources: the recorded action, the decoded call and the state's current draft. The
// citation lookup comes first, so an unknown id is refused before the draft is converted.
bool proposal_matches(const DocumentAgentToolState& state,
                      const core::SubmitProposalArguments& arguments,
                      const core::SubmitProposalAction& action, bool checked) {
  if (!check_citation_ids(state.citation_candidates, action.citation_ids)) return false;
  auto operations = draft_operations(state, checked);
  if (!operations) return false;
  // Ids and operations are compared as sequences, so order and repeats count: ids a, b do not
  // match b, a.
  return core::is_valid_tool_identifier(action.proposal_id) &&
         action.summary == arguments.summary && action.citation_ids == arguments.citation_ids &&
         action.operations == *operations;
}

}  // namespace

ToolStateResult<void> verify_tool_state_against_document(const DocumentAgentToolState& state,
                                                         const core::Document& document) {
  // The cheap comparison comes first; a document at another revision is refused without looking at
  // its blocks.
  if (document.id != state.document_id || document.revision != state.base_revision) {
    return std::unexpected(kFrozenContentChanged);
  }
  // The clock plays no part in whether the content moved: judged at the instant the scope
  // froze, the read check asks only for the listing, the snapshot and the revision.
  const core::ReadScope& read = state.scope.read_scope;
  const core::Timestamp at = read.frozen_at;
  if (!core::check_document_read_scope(state.scope, document, at)) {
    return std::unexpected(kFrozenContentChanged);
  }
  // Through indices: a document of thousands of blocks is checked before every step, and a
  // search of the lists per block made that quadratic. Each index keeps the first entry of an
  // id, as a search of the list finds it.
  const std::unordered_set<std::string_view> listed(read.block_ids.begin(), read.block_ids.end());
  // Counts the base blocks matched so far and moves only on listed blocks. With A and C listed, a
  // document A, B, C and base A, C, it goes 0, 1, stays at B, then reaches 2.
  std::size_t position = 0;
  for (const Block& block : document.blocks) {
    if (!listed.contains(block.id)) continue;
    // The bound is tested before indexing, since the document may hold more listed blocks than the
    // base.
    if (position >= state.base_blocks.size() || !(state.base_blocks[position] == block)) {
      return std::unexpected(kFrozenContentChanged);
    }
    ++position;
  }
  // Catches base blocks left over once the document ends: if C has gone from the document above,
  // the walk stops at 1 of 2.
  if (position != state.base_blocks.size()) return std::unexpected(kFrozenContentChanged);
  // Keys and pointers refer into the document and, in the map below, into the state; both outlive
  // these local maps.
  std::unordered_map<std::string_view, const Block*> stored;
  stored.reserve(document.blocks.size());
  for (const Block& block : document.blocks) stored.emplace(block.id, &block);
  std::unordered_map<std::string_view, const core::FrozenBlock*> frozen;
  frozen.reserve(read.frozen_blocks.size());
  for (const core::FrozenBlock& snapshot : read.frozen_blocks) {
    frozen.emplace(snapshot.block_id, &snapshot);
  }
  // `check_block_read_scope` at `at` for each base block: the scope's freezing at that instant
  // was checked with the document above, so what is left is the listing and the snapshot.
  for (const Block& base : state.base_blocks) {
    auto it = stored.find(base.id);
    if (it == stored.end() || !(*it->second == base) || !listed.contains(base.id)) {
      return std::unexpected(kFrozenContentChanged);
    }
    auto snapshot = frozen.find(base.id);
    // The base block was just found equal to the stored one, so comparing its version and hash
    // with the snapshot covers the stored block too. A missing snapshot refuses the block even
    // when its content is unchanged.
    if (snapshot == frozen.end() || snapshot->second->version != base.version ||
        snapshot->second->content_hash != base.content_hash) {
      return std::unexpected(kFrozenContentChanged);
    }
  }
  return {};
}

// Stops at the first unknown id. Each id searches the candidates from the start, so the cost grows
// with the product of both lengths.
ToolStateResult<void> check_citation_ids(std::span<const DocumentAgentCitationCandidate> candidates,
                                         std::span<const std::string> citation_ids) {
  for (const std::string& id : citation_ids) {
    if (find_candidate(candidates, id) == nullptr) return std::unexpected(kObjectNotInScope);
  }
  return {};
}

ToolStateResult<std::vector<DocumentAgentCitationCandidate>> resolve_citation_candidates(
    const DocumentAgentToolState& state, std::span<const std::string> citation_ids) {
  std::vector<DocumentAgentCitationCandidate> resolved;
  resolved.reserve(citation_ids.size());
  for (const std::string& id : citation_ids) {
    const DocumentAgentCitationCandidate* candidate = find_candidate(state.citation_candidates, id);
    if (candidate == nullptr) return std::unexpected(kObjectNotInScope);
    // Candidates are copied, so the result does not depend on the state's lifetime. An unknown id
    // later in the list discards what was gathered.
    resolved.push_back(*candidate);
  }
  return resolved;
}

// The type of the decoded arguments decides which kind of action is expected. An action of another
// kind gives a null pointer below and therefore false, not an exception.
bool terminal_action_matches_call(const DocumentAgentToolState& state,
                                  const core::DocumentAgentModelToolCall& call,
                                  std::span<const std::string> offered,
                                  const core::DocumentAgentTerminalAction& action,
                                  bool state_checked) {
  auto decoded = core::parse_tool_call_arguments(offered, call.name, call.arguments);
  if (!decoded) return false;
  if (const auto* proposal = std::get_if<core::SubmitProposalArguments>(&*decoded)) {
    const auto* recorded = std::get_if<core::SubmitProposalAction>(&action);
    return recorded != nullptr && proposal_matches(state, *proposal, *recorded, state_checked);
  }
  if (const auto* answer = std::get_if<core::SubmitAnswerArguments>(&*decoded)) {
    const auto* recorded = std::get_if<core::SubmitAnswerAction>(&action);
    return recorded != nullptr && recorded->answer == answer->answer &&
           recorded->citations == answer->citations;
  }
  if (const auto* finish = std::get_if<core::FinishWithoutChangesArguments>(&*decoded)) {
    // The status is not compared as a field: it selects the kind of action. Insufficient context
    // expects a pause, whatever the draft holds; any other status expects a completion without
    // changes.
    if (finish->status == core::DocumentAgentFinishStatus::InsufficientContext) {
      const auto* recorded = std::get_if<core::PauseInsufficientContextAction>(&action);
      return recorded != nullptr && recorded->reason == finish->reason;
    }
    const auto* recorded = std::get_if<core::CompleteNoChangesAction>(&action);
    if (recorded == nullptr || recorded->reason != finish->reason) return false;
    auto operations = draft_operations(state, state_checked);
    // A draft that yields no list at all fails here as well, so it cannot pass for one without
    // changes.
    return operations && operations->empty();
  }
  return false;
}

}  // namespace orbel::desktop::agent
