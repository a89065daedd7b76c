#pragma once
// The last step of a document agent run: the accepted terminal action waiting in the run's
// checkpoint becomes the task's pending proposal or its stored answer. Both operations check the
// action once more against what is stored now, because the loop accepted it against the run's
// frozen copy and time has passed since; both may be called again for a run they already ended,
// and the storage then only accepts an identical replay.
//
// A finalizing run whose output no longer holds (InvalidToolCall) or whose frozen inputs went
// stale (ResourceStale) is failed before the error is returned, so the task does not stay
// running on an action that can never be stored. A run already ended is never touched.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/runner/document_loop_internal.hpp"
#include "orbel/core/document/patch.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"

namespace orbel::desktop::agent {

// Stores the accepted submit_proposal of a finalizing run as the task's pending proposal with
// its source citations (the run moves to awaitingReview); for an awaitingReview run, replays it.
RunnerResult<storage::FinalizedAgentRun> finalize_document_agent_run(RunnerContext& context,
                                                                     std::string_view run_id);

// Stores the accepted submit_answer of a finalizing answer run, its evidence checked against the
// frozen fragments and, for a coverage-first selection, its ledger complete (the run moves to
// completedNoChange); for a completedNoChange run, replays it.
RunnerResult<storage::FinalizedAgentRun> finalize_document_agent_answer(RunnerContext& context,
                                                                        std::string_view run_id);

// The block a patch is about, for filing its citations: advances `cursor` past document
// operations to the next block operation and answers its block id (the inserted block's id for
// an insert_block), leaving the cursor just after it; none once no block operation is left.
std::optional<std::string> next_text_bearing_entry(std::span<const core::PatchOperation> operations,
                                                   std::size_t& cursor);

}  // namespace orbel::desktop::agent
