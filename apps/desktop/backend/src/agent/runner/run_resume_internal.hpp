#pragma once
// Bringing an interrupted run back into the loop. Each entry point takes the interruptions it is
// meant for and refuses the others before it reads anything else:
//   resume_document_agent_run                clientRestarted, manualPause, quotaInsufficient
//   retry_uncertain_model_call               modelCallUncertain (the same call is sent again)
//   abandon_uncertain_model_response         modelCallUncertain (a new request replaces it)
//   resume_document_agent_run_with_guidance  userInputRequired, insufficientContext
// All of them check the checkpoint against the run and the run's frozen inputs, persist the
// resume in one storage operation and answer the resumed run as stored. A run whose inputs went
// stale is settled instead (see each entry point) and the call fails with ResourceStale.
//
// Settlement before continuation, shared with the budget continuation, is declared with the
// loop's operations (`settle_stale_run_before_continue`, document_loop.hpp).

#include <string>
#include <string_view>

#include "agent/runner/document_loop_internal.hpp"

namespace orbel::desktop::agent {

// A normal resume at the cursor. Stale inputs: the run is settled by stale recovery.
RunnerResult<storage::StoredAgentRun> resume_document_agent_run(RunnerContext& context,
                                                                std::string_view run_id);

// Resumes with the prepared call kept, so the loop sends the very same request again. Stale
// inputs: the uncertain response is abandoned as stale.
RunnerResult<storage::StoredAgentRun> retry_uncertain_model_call(RunnerContext& context,
                                                                 std::string_view run_id);

// Gives the uncertain response up: with a model turn left, the next request is rebuilt from the
// conversation and its hash replaces the prepared call; without one, the run ends budget
// exhausted. Stale inputs: the stale abandonment's run is the answer (abandoning was asked for).
RunnerResult<storage::StoredAgentRun> abandon_uncertain_model_response(RunnerContext& context,
                                                                       std::string_view run_id);

// Resumes a run that paused for the user: its finished turn (which must end with the pause for
// context) joins the conversation, followed by `guidance` as a user message; the run goes on in
// modelWaiting. Stale inputs: ResourceStale and nothing written.
RunnerResult<storage::StoredAgentRun> resume_document_agent_run_with_guidance(
    RunnerContext& context, std::string_view run_id, std::string guidance);

}  // namespace orbel::desktop::agent
