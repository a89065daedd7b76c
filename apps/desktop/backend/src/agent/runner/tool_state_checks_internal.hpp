#pragma once
// The guards of a run's tool state: whether its frozen base still is the stored document,
// whether citation ids the model names are among the collected candidates, and whether a
// recorded terminal action is still exactly what its terminal call would produce.
//
// The state's construction and its invariants are the protocol records' own (core wire):
// `build_document_agent_tool_state` (also known as new_document_agent_tool_state) makes the
// first state of a run, `validate_document_agent_tool_state` (validate_tool_state) checks a
// state taken up again. Both are used here as they are.
//
// Pure: every function only reads its arguments. Refusals are tool-state error codes.

#include <span>
#include <string>
#include <vector>

#include "orbel/core/document/model.hpp"
#include "orbel/core/wire/model_conversation.hpp"
#include "orbel/core/wire/terminal_actions.hpp"
#include "orbel/core/wire/tool_state.hpp"

namespace orbel::desktop::agent {

using core::build_document_agent_tool_state;
using core::ToolStateResult;
using core::validate_document_agent_tool_state;

// Succeeds when the document as stored now is still the state's frozen base, else
// "FROZEN_CONTENT_CHANGED": same id and revision, readable under the state's scope, and its
// blocks of the read scope, in document order, equal to the base blocks pairwise in every field
// and each still at its frozen version and hash.
ToolStateResult<void> verify_tool_state_against_document(const core::DocumentAgentToolState& state,
                                                         const core::Document& document);

// Every id must be the citation id of some candidate ("OBJECT_NOT_IN_SCOPE"); repeats are fine
// and an empty list always passes.
ToolStateResult<void> check_citation_ids(
    std::span<const core::DocumentAgentCitationCandidate> candidates,
    std::span<const std::string> citation_ids);

// The candidates named by `citation_ids`, one per id in the ids' order (a repeated id gives a
// repeated candidate), or "OBJECT_NOT_IN_SCOPE".
ToolStateResult<std::vector<core::DocumentAgentCitationCandidate>> resolve_citation_candidates(
    const core::DocumentAgentToolState& state, std::span<const std::string> citation_ids);

// Whether `action` is exactly what the terminal `call` makes against `state` now: the call must
// decode against `offered`; a proposal matches while its citations are all candidates, its id is
// a tool identifier and its summary, citation ids and operations equal the call's and the
// draft's (the creation time is not compared); an answer matches on answer and citations; a
// finish matches on reason and status, no_changes_needed only while the draft yields no
// operation. Any other tool never matches. `state_checked`: `state` passed
// `validate_document_agent_tool_state`, so its draft is not validated again on the way to its
// operations.
bool terminal_action_matches_call(const core::DocumentAgentToolState& state,
                                  const core::DocumentAgentModelToolCall& call,
                                  std::span<const std::string> offered,
                                  const core::DocumentAgentTerminalAction& action,
                                  bool state_checked = false);

}  // namespace orbel::desktop::agent
