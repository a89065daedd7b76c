/*
 * Brings interrupted runs back to work through one shared routine, resume, which the four public
 * functions call with a different Entry. It loads the run, matches the interruption reason, checks
 * the checkpoint and frozen inputs, edits the checkpoint where the entry asks for it, and persists
 * the result in one storage call. The stored run is then read back and checked again before it is
 * returned. Stale inputs leave this path: before the write settle_stale handles them by entry,
 * after it settle_stale_run_before_continue does, which the budget continuation also uses.
 */
#include "agent/runner/run_resume_internal.hpp"

#include <optional>
#include <utility>
#include <variant>

#include "agent/runner/runtime_checkpoint_internal.hpp"
#include "agent/tools/model_request_prep_internal.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"
#include "orbel/core/wire/model_request.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"

namespace orbel::desktop::agent {
namespace {

using Kind = DocumentAgentRunnerError::Kind;
using Reason = core::AgentRunInterruptionReason;

// The entry decides four things in resume: which interruption reasons pass, how the checkpoint is
// edited, which storage call persists it and what happens to stale inputs. A new value needs a
// decision at each of these places.
enum class Entry { Resume, Retry, Abandon, Guidance };

// Keeps the entries apart by reason. A manual pause passes for Resume, while Retry on the same run
// gives false and resume refuses it before the checkpoint is read.
bool accepts(Entry entry, Reason reason) {
  switch (entry) {
    case Entry::Resume:
      return reason == Reason::ClientRestarted || reason == Reason::ManualPause ||
             reason == Reason::QuotaInsufficient;
    case Entry::Retry:
    case Entry::Abandon:
      return reason == Reason::ModelCallUncertain;
    case Entry::Guidance:
      return reason == Reason::UserInputRequired || reason == Reason::InsufficientContext;
  }
  // Reached only by a value outside the enumerators, which is refused. The switch has no default,
  // so a compiler can warn when an enumerator is added without a case.
  return false;
}

// The hash of the request that replaces an abandoned one: the conversation as it stands, under
// the run's offered tools and budget.
RunnerResult<std::string> replacement_request_hash(
    const storage::StoredAgentRun& stored, const core::DocumentAgentRuntimeCheckpoint& checkpoint) {
  const core::DocumentAgentRunContract& contract = stored.run.contract;
  // The scope comes from the checkpoint's own tool state and not from the task, so the offered
  // tools are judged by what the run was working under.
  auto tool_state = core::read_checkpoint_tool_state(checkpoint);
  if (!tool_state) return runner_failure(Kind::ContractMismatch, "the tool state does not read");
  auto tools = validate_offered_tool_set(tool_state->scope, contract.available_tools);
  if (!tools)
    return runner_failure(Kind::ContractMismatch, "the offered tools are not a set of the run");
  auto messages = core::read_checkpoint_messages(checkpoint);
  if (!messages) return runner_failure(Kind::ContractMismatch, "the conversation does not read");
  auto request = prepare_model_request(std::move(*messages), *tools, contract.budget);
  if (!request) {
    return runner_failure(Kind::ContractMismatch,
                          "the replacement request cannot be built: " +
                              std::string(model_request_rejection_name(request.error())));
  }
  // Only the hash leaves this function; the request is dropped. Whoever sends the call has to
  // build it again from the same conversation, tools and budget to arrive at the same hash.
  auto hash = core::model_request_sha256_hex(*request);
  if (!hash) return runner_failure(Kind::ContractMismatch, "the replacement request does not hash");
  return std::move(*hash);
}

// Folds the paused turn into the conversation and adds the user's guidance after its results.
RunnerResult<void> fold_guidance(core::DocumentAgentRuntimeCheckpoint& checkpoint,
                                 std::string guidance) {
  if (!checkpoint.pending_exchange) {
    return runner_failure(Kind::RuntimeInvariant, "guidance without a paused turn");
  }
  // This refers into the checkpoint, so pending_exchange may be reset only after the exchange has
  // been appended below.
  const core::PendingToolExchange& exchange = *checkpoint.pending_exchange;
  // A missing result means a tool call of the turn is still open. An empty string counts as a
  // result and passes.
  for (const std::optional<std::string>& result : exchange.results) {
    if (!result)
      return runner_failure(Kind::RuntimeInvariant, "guidance before the turn has finished");
  }
  // Three cases end in the same refusal: the terminal does not read, the turn has none, or it is
  // an action other than the pause for context. The order of the tests matters, as each makes the
  // next dereference valid.
  auto terminal = core::read_pending_terminal(exchange);
  if (!terminal || !*terminal ||
      !std::holds_alternative<core::PauseInsufficientContextAction>(**terminal)) {
    return runner_failure(Kind::RuntimeInvariant,
                          "guidance for a turn that did not pause for context");
  }
  auto messages = core::read_checkpoint_messages(checkpoint);
  if (!messages) return runner_failure(Kind::RuntimeInvariant, "the conversation does not read");
  // The turn and its results go in before the guidance, so the user's words answer the pause and
  // do not split the calls from their results.
  ORBEL_TRY(append_tool_exchange_messages(*messages, exchange));
  messages->push_back(core::DocumentAgentModelMessage{
      core::DocumentAgentModelRole::User, std::move(guidance), {}, std::nullopt});
  // The messages were edited in a decoded copy; without this write the checkpoint would keep the
  // old conversation and then lose the turn on the reset.
  core::set_checkpoint_messages(checkpoint, *messages);
  checkpoint.pending_exchange.reset();
  checkpoint.consecutive_tool_failures = 0;
  return {};
}

// What each entry point does with a run whose frozen inputs went stale.
RunnerResult<storage::StoredAgentRun> settle_stale(RunnerContext& context, Entry entry,
                                                   const storage::StoredAgentRun& stored,
                                                   const core::DocumentAgentRuntimeCheckpoint& cp,
                                                   DocumentAgentRunnerError stale) {
  // Returns before any write, so the run stays interrupted.
  if (entry == Entry::Guidance) return std::unexpected(std::move(stale));
  auto payload = ORBEL_TRY(write_runtime_checkpoint(cp));
  const std::string& run_id = stored.run.contract.run_id;
  // Resume has no uncertain response to give up and takes the recovery; Retry and Abandon both
  // reach a run with such a response and abandon it.
  auto settled = entry == Entry::Resume ? storage::settle_stale_run_recovery(
                                              context.repository, run_id, std::move(payload))
                                        : storage::abandon_stale_uncertain_response(
                                              context.repository, run_id, std::move(payload));
  if (!settled) return runner_storage_failure(std::move(settled).error());
  if (entry == Entry::Abandon) return std::move(*settled);
  return std::unexpected(std::move(stale));
}

// The guidance must hold a value when entry is Guidance, because it is dereferenced without a
// test; the public functions see to that. The run is settled with the checkpoint as read if its
// inputs are stale, since the edits come later.
RunnerResult<storage::StoredAgentRun> resume(RunnerContext& context, std::string_view run_id,
                                             Entry entry, std::optional<std::string> guidance) {
  auto stored = storage::get_task_run(context.repository, run_id);
  if (!stored) return runner_storage_failure(std::move(stored).error());
  const core::AgentRun& run = stored->run;
  // The second test protects the access to the interruption's reason just below.
  if (run.state != core::AgentRunState::Interrupted || !run.interruption) {
    return runner_failure(Kind::RunTransitionRefused, "the run is not interrupted");
  }
  if (!accepts(entry, run.interruption->reason)) {
    return runner_failure(Kind::RunTransitionRefused, "the run was interrupted for another reason");
  }
  auto checkpoint = ORBEL_TRY(read_runtime_checkpoint(*stored));
  // The checks before and after the resume's write are made on the same inputs: the second
  // pair is not made again where nothing else changed them between.
  RunInputChecks checks;
  ORBEL_TRY(validate_runtime_checkpoint(checkpoint, *stored, checks));
  if (auto current = check_run_context(context, *stored, checkpoint, checks); !current) {
    if (current.error().kind != Kind::ResourceStale) {
      return std::unexpected(std::move(current).error());
    }
    return settle_stale(context, entry, *stored, checkpoint, std::move(current).error());
  }

  std::optional<std::string> replacement;
  // With a budget of 20 turns and 19 used, a replacement is hashed and a waiting phase moves to
  // call 20. With 20 used there is no turn left, the replacement stays empty, and storage is told
  // of the abandonment without one.
  if (entry == Entry::Abandon && run.model_turns < run.contract.budget.max_model_turns) {
    auto hash = ORBEL_TRY(replacement_request_hash(*stored, checkpoint));
    replacement = std::move(hash);
    // The replacement is the run's next model call, so a coverage phase waiting for the
    // abandoned call now waits for it.
    if (checkpoint.coverage_runtime && checkpoint.coverage_runtime->scheduled) {
      checkpoint.coverage_runtime->scheduled->model_call_sequence = run.model_turns + 1;
    }
  }
  if (entry == Entry::Guidance) {
    // Passes a copy, because the original text is still needed for the storage call below.
    ORBEL_TRY(fold_guidance(checkpoint, *guidance));
  }
  // Written after the edits above, so the resume and the changed checkpoint are stored together.
  auto payload = ORBEL_TRY(write_runtime_checkpoint(checkpoint));
  // Resume and Retry both reach resume_agent_run with false and no replacement; the abandon flag
  // is what tells storage to give up the prepared call.
  auto resumed =
      entry == Entry::Guidance
          ? storage::resume_agent_run_with_guidance(context.repository, run_id,
                                                    std::move(*guidance), std::move(payload))
          : storage::resume_agent_run(context.repository, run_id, entry == Entry::Abandon,
                                      std::move(replacement), std::move(payload));
  if (!resumed) return runner_storage_failure(std::move(resumed).error());

  // Works from the checkpoint as stored, not from the edited copy, so the last checks cover what
  // the loop will load.
  auto again = ORBEL_TRY(read_runtime_checkpoint(**resumed));
  auto settled =
      ORBEL_TRY(settle_stale_run_before_continue(context, std::move(*resumed), again, &checks));
  ORBEL_TRY(validate_runtime_checkpoint(again, *settled, checks));
  return *settled;
}

}  // namespace

RunnerResult<storage::StoredAgentRun> resume_document_agent_run(RunnerContext& context,
                                                                std::string_view run_id) {
  return resume(context, run_id, Entry::Resume, std::nullopt);
}

// Unlike Abandon and Guidance, a retry leaves the checkpoint unedited.
RunnerResult<storage::StoredAgentRun> retry_uncertain_model_call(RunnerContext& context,
                                                                 std::string_view run_id) {
  return resume(context, run_id, Entry::Retry, std::nullopt);
}

RunnerResult<storage::StoredAgentRun> abandon_uncertain_model_response(RunnerContext& context,
                                                                       std::string_view run_id) {
  return resume(context, run_id, Entry::Abandon, std::nullopt);
}

RunnerResult<storage::StoredAgentRun> resume_document_agent_run_with_guidance(
    RunnerContext& context, std::string_view run_id, std::string guidance) {
  return resume(context, run_id, Entry::Guidance, std::move(guidance));
}

// Hands the run back unchanged while its inputs are current; stale inputs always end in an error,
// so a caller that gets a run may go on with it. With checks the input check shares results with
// earlier ones of the same call, and null makes it stand alone.
RunnerResult<storage::SharedAgentRun> settle_stale_run_before_continue(
    RunnerContext& context, storage::SharedAgentRun stored,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint, RunInputChecks* checks) {
  auto current = checks ? check_run_context(context, *stored, checkpoint, *checks)
                        : check_run_context(context, *stored, checkpoint);
  if (current) return stored;
  if (current.error().kind != Kind::ResourceStale) return std::unexpected(current.error());
  // A budget-exhausted run is settled by stale recovery, and the error is the one the check
  // reported. For other states settle_stale_run does the settling and supplies the error itself.
  if (stored->run.state == core::AgentRunState::BudgetExhausted) {
    auto payload = ORBEL_TRY(write_runtime_checkpoint(checkpoint));
    auto settled = storage::settle_stale_run_recovery(
        context.repository, stored->run.contract.run_id, std::move(payload));
    if (!settled) return runner_storage_failure(std::move(settled).error());
    return std::unexpected(std::move(current).error());
  }
  return std::unexpected(settle_stale_run(context, *stored, checkpoint));
}

}  // namespace orbel::desktop::agent
