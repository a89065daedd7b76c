// The end of a model turn whose tool calls all have their results: a terminal action moves the
// run towards its outcome; otherwise the turn joins the conversation (or, in a coverage phase,
// gives way to the next scheduled phase) and the run waits for its next model call. Also the
// cancellation of a run asked to stop and the outcome a settled run reports.

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/coverage/coverage_calls_internal.hpp"
#include "agent/coverage/coverage_phase_internal.hpp"
#include "agent/runner/document_loop_internal.hpp"
#include "agent/runner/runtime_checkpoint_internal.hpp"
#include "agent/tools/resource_reader_internal.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "orbel/core/agent/coverage_ledger.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"
#include "orbel/storage/tasks/run_resources.hpp"

namespace orbel::desktop::agent {
namespace {

using core::AgentRunState;
using core::JsonObject;
using core::JsonValue;
using Kind = DocumentAgentRunnerError::Kind;
using OutcomeKind = DocumentLoopStepOutcome::Kind;

// Marks a state that the loop's own bookkeeping should rule out, such as a missing ledger or an
// unreadable checkpoint. Each use here comes before the step's write, so the stored run keeps its
// previous state.
std::unexpected<DocumentAgentRunnerError> broken(std::string detail) {
  return std::unexpected(DocumentAgentRunnerError::runtime_invariant(std::move(detail)));
}

// Wraps the refusal of a core state transition. Transitions run on a copy of the run and are
// checked before anything is persisted, so a refused one leaves no trace in storage.
std::unexpected<DocumentAgentRunnerError> refused(const core::DomainError& error) {
  return std::unexpected(
      DocumentAgentRunnerError::of(Kind::RunTransitionRefused, error.debug_string()));
}

std::unexpected<DocumentAgentRunnerError> store_failed(storage::StorageError error) {
  return std::unexpected(DocumentAgentRunnerError::from_storage(std::move(error)));
}

// The size comparison is needed beside the slot check: with three calls and two filled slots,
// `all_of` alone would report a complete turn. An exchange with no calls and no results counts as
// complete.
bool all_results_present(const core::PendingToolExchange& exchange) {
  return exchange.results.size() == exchange.calls.size() &&
         std::ranges::all_of(exchange.results, [](const auto& r) { return r.has_value(); });
}

// The one write of a settlement: the run copy with a state_changed event and the checkpoint.
RunnerResult<storage::SharedAgentRun> persist_state_change(
    RunnerContext& context, const core::AgentRun& next, JsonValue payload,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint) {
  // Encoded before the store is touched, so a checkpoint that cannot be written fails the
  // settlement with no event or state change recorded.
  auto checkpoint_payload = ORBEL_TRY(write_runtime_checkpoint(checkpoint));
  auto persisted = storage::transition_agent_run(context.repository, next,
                                                 storage::AgentRunEventType::StateChanged,
                                                 std::move(payload), std::move(checkpoint_payload));
  if (!persisted) return store_failed(std::move(persisted).error());
  return std::move(*persisted);
}

// The frozen resources of a resource run, with its ledger; each of them is required here.
struct RunCoverage {
  // The ledger below is loaded against this reader's frozen resources and selection, so the two
  // belong together and should be replaced together.
  DocumentAgentResourceReader reader;
  core::CoverageLedger ledger;
};

// Loads the reader first because the ledger lookup needs its resources and selection. Unlike the
// answer path, which asks for a ledger only under the coverage-first policy, this treats either
// one missing as a broken run.
RunnerResult<RunCoverage> load_run_coverage(
    RunnerContext& context, const storage::StoredAgentRun& stored,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint) {
  auto reader = ORBEL_TRY_AS(load_run_resource_reader(context.repository, stored.run, checkpoint),
                             to_runner_error);
  if (!reader) return broken("the run has no frozen resources");
  auto ledger =
      storage::load_run_coverage_ledger(context.repository.connection(), stored.run.contract.run_id,
                                        reader->frozen_resources(), reader->selection());
  // Two levels of absence: the outer result fails when storage could not be read, while an empty
  // inner value means the read worked and found no ledger for this run.
  if (!ledger) return store_failed(std::move(ledger).error());
  if (!*ledger) return broken("the run has no coverage ledger");
  return RunCoverage{std::move(*reader), std::move(**ledger)};
}

// Stores the run as failed without a specific failure reason and hands back a normal loop action.
// The caller therefore sees a finished run, not an error that it might answer by settling the same
// turn again.
RunnerResult<LoopAction> fail_run(RunnerContext& context, const storage::StoredAgentRun& stored,
                                  const core::DocumentAgentRuntimeCheckpoint& checkpoint) {
  auto failed = ORBEL_TRY(fail_document_loop_run(context, stored, checkpoint, std::nullopt));
  return LoopAction(loop_outcome(OutcomeKind::Failed, *failed));
}

// submit_answer. In a coverage-first run the answer must cite verified digests and the ledger
// must be closed before the run may finalise.
RunnerResult<LoopAction> settle_answer(RunnerContext& context,
                                       const storage::StoredAgentRun& stored,
                                       const core::DocumentAgentRuntimeCheckpoint& checkpoint,
                                       const core::SubmitAnswerAction& answer) {
  auto reader = ORBEL_TRY_AS(load_run_resource_reader(context.repository, stored.run, checkpoint),
                             to_runner_error);
  // Checked before the policy is looked at, so an answer needs frozen resources under every
  // retrieval policy, not just coverage-first.
  if (!reader) return broken("an answer in a run without frozen resources");
  const core::ResourceSelection& selection = reader->selection();
  // Under any other policy both the citation check and the ledger check are skipped, and the
  // answer goes straight to finalising.
  if (selection.retrieval_policy == core::ResourceRetrievalPolicy::CoverageFirst) {
    if (auto cited = check_digest_citations(checkpoint, answer.citations); !cited) {
      // The model's own citations are at fault and settling again meets them again: the run
      // ends instead of refusing this settlement on every later step.
      if (cited.error().kind == CoverageError::Kind::ProtocolViolation) {
        return fail_run(context, stored, checkpoint);
      }
      // The remaining citation errors are not blamed on the model: they are returned as errors and
      // the stored run stays where it was.
      return std::unexpected(to_runner_error(std::move(cited).error()));
    }
    auto ledger = storage::load_run_coverage_ledger(context.repository.connection(),
                                                    stored.run.contract.run_id,
                                                    reader->frozen_resources(), selection);
    if (!ledger) return store_failed(std::move(ledger).error());
    if (!*ledger) return broken("a coverage-first run without a coverage ledger");
    // Citing valid digests is not enough, since required material may still be uncovered. An open
    // ledger refuses the answer without failing the run or writing anything.
    if (!core::is_coverage_ledger_complete(**ledger)) {
      return std::unexpected(
          DocumentAgentRunnerError::contract_mismatch("the answer came before coverage closed"));
    }
  }
  // The transition changes a copy; `stored` stays a true picture of what storage holds if the
  // transition or the write fails.
  core::AgentRun next = stored.run;
  if (auto ok = core::run_enter_finalizing(next, context.clock.now()); !ok) {
    return refused(ok.error());
  }
  // The checkpoint goes in with its pending exchange intact. `settled_run_outcome` later reads the
  // answer back from there, so clearing it here would make the finalising run unreadable.
  auto persisted = ORBEL_TRY(persist_state_change(
      context, next, JsonValue(JsonObject{{"terminalKind", JsonValue("answer_ready")}}),
      checkpoint));
  DocumentLoopStepOutcome outcome = loop_outcome(OutcomeKind::AnswerReady, *persisted);
  outcome.terminal = answer;
  return LoopAction(std::move(outcome));
}

// Answers leave early for their own checks. The other actions each change the run copy and fill in
// the outcome, then share the single write at the end; a refused transition returns before
// reaching it.
RunnerResult<LoopAction> settle_terminal(RunnerContext& context,
                                         const storage::StoredAgentRun& stored,
                                         const core::DocumentAgentRuntimeCheckpoint& checkpoint,
                                         const core::DocumentAgentTerminalAction& terminal) {
  if (const auto* answer = std::get_if<core::SubmitAnswerAction>(&terminal)) {
    return settle_answer(context, stored, checkpoint, *answer);
  }
  const core::Timestamp now = context.clock.now();
  core::AgentRun next = stored.run;
  JsonValue payload;
  DocumentLoopStepOutcome outcome;
  if (std::holds_alternative<core::SubmitProposalAction>(terminal)) {
    // A proposal adds no event payload: `payload` keeps its default value, whereas the other
    // branches name their terminal kind.
    if (auto ok = core::run_enter_finalizing(next, now); !ok) return refused(ok.error());
    outcome.kind = OutcomeKind::ProposalReady;
    outcome.terminal = terminal;
  } else if (const auto* done = std::get_if<core::CompleteNoChangesAction>(&terminal)) {
    // No finalising step follows here, because there is nothing to review or apply: the run moves
    // directly to its completed state and the model's reason travels in the outcome.
    if (auto ok = core::run_complete_without_change(next, now); !ok) return refused(ok.error());
    payload = JsonValue(JsonObject{{"terminalKind", JsonValue("no_changes_needed")}});
    outcome.kind = OutcomeKind::NoChangesNeeded;
    outcome.reason = done->reason;
  } else {
    // A pause resumes in toolExecuting with every result recorded, so the turn settles again
    // (or joins the messages with the user's guidance) after the resume.
    core::ResumeCursor cursor;
    cursor.resume_state = core::ResumeState::ToolExecuting;
    // One past the stored checkpoint, because the pause is itself recorded as a further event: a
    // stored sequence of 41 gives a cursor of 42.
    cursor.checkpoint_sequence = stored.checkpoint.event_sequence + 1;
    // Dereferenced without a check: `settle_tool_batch` has already established that the exchange
    // exists, and any new caller must do the same.
    cursor.model_call_sequence = checkpoint.pending_exchange->model_call_sequence;
    cursor.next_tool_call_index = stored.checkpoint.next_tool_call_index;
    // The cursor is handed over with the interruption, so a resume finds its place from the stored
    // run.
    if (auto ok = core::run_interrupt(next, core::AgentRunInterruptionReason::InsufficientContext,
                                      std::move(cursor), now);
        !ok) {
      return refused(ok.error());
    }
    payload = JsonValue(JsonObject{{"interruptionReason", JsonValue("insufficient_context")},
                                   {"terminalKind", JsonValue("insufficient_context")}});
    outcome.kind = OutcomeKind::Interrupted;
    outcome.interruption = core::AgentRunInterruptionReason::InsufficientContext;
  }
  auto persisted = ORBEL_TRY(persist_state_change(context, next, std::move(payload), checkpoint));
  // This outcome is filled in by hand instead of through `loop_outcome`, so the run id has to be
  // set explicitly.
  outcome.run_id = persisted->run.contract.run_id;
  return LoopAction(std::move(outcome));
}

// The coverage phase of a coverage-first run: the finished turn is dropped with the phase that
// asked for it, and the next phase is scheduled on the first two messages (system and task).
RunnerResult<std::optional<DocumentLoopStepOutcome>> schedule_next_phase(
    RunnerContext& context, const storage::StoredAgentRun& stored,
    core::DocumentAgentRuntimeCheckpoint& checkpoint) {
  // Needs `coverage_runtime` to be set, which the caller tests. An empty optional means a phase
  // was scheduled and the caller still has to persist the checkpoint; a filled one means the run
  // has ended and is already stored. Coverage is loaded before the checkpoint is altered, so a
  // failed load leaves it as it came in.
  auto coverage = ORBEL_TRY(load_run_coverage(context, stored, checkpoint));
  checkpoint.coverage_runtime->scheduled.reset();
  // A conversation of seven messages is cut to its first two. The guard keeps `resize` from
  // padding a shorter one with empty messages.
  if (checkpoint.messages.size() > 2) checkpoint.messages.resize(2);

  auto state = core::read_checkpoint_tool_state(checkpoint);
  if (!state) return broken("the checkpoint's tool state does not read");
  const core::AgentRun& run = stored.run;
  // The tools offered to the model must form a set this run's contract allows; otherwise the next
  // phase would be planned around tools the run may not call.
  auto tool_set = validate_offered_tool_set(state->scope, run.contract.available_tools);
  if (!tool_set) {
    return std::unexpected(
        DocumentAgentRunnerError::contract_mismatch("the offered tools are not a set of the run"));
  }
  const core::DocumentAgentBudget& budget = run.contract.budget;
  // The upcoming call is numbered one after the turns already used, so four turns give five. At
  // the type's maximum the number stays put, since adding one would wrap to zero.
  const std::uint32_t next_sequence = run.model_turns == std::numeric_limits<std::uint32_t>::max()
                                          ? run.model_turns
                                          : run.model_turns + 1;
  // Compared before subtracting because the values are unsigned: a limit of 12 with 5 turns used
  // leaves 7, while 13 used leaves 0 instead of a huge wrapped number.
  const std::uint32_t remaining =
      budget.max_model_turns > run.model_turns ? budget.max_model_turns - run.model_turns : 0;
  auto scheduled = schedule_coverage_phase(
      checkpoint, coverage.ledger, coverage.reader.frozen_resources(), state->scope.instruction,
      next_sequence, remaining, *tool_set, budget);
  if (scheduled) return std::optional<DocumentLoopStepOutcome>();
  // The failure is stored first, with its specific reason, and then the same error is returned.
  // The caller gets an error although the run has already ended; asking `settled_run_outcome`
  // about the stored run reports it as failed.
  if (scheduled.error().kind == Kind::CoverageIncomplete) {
    ORBEL_TRY(fail_document_loop_run(context, stored, checkpoint,
                                     storage::TaskFailureReason::DocumentAgentCoverageIncomplete));
    return std::unexpected(std::move(scheduled).error());
  }
  // Running out of work budget is an ordinary ending, not an error: the run is stored as exhausted
  // and its outcome returned, which stops the caller from moving it on to another model call.
  if (scheduled.error().kind == Kind::WorkBudgetExhausted) {
    core::AgentRun next = run;
    if (auto ok = core::run_exhaust_budget(next, context.clock.now()); !ok) {
      return refused(ok.error());
    }
    auto persisted = ORBEL_TRY(persist_state_change(
        context, next,
        JsonValue(JsonObject{{"terminalReason", JsonValue("coverage_work_budget_exhausted")}}),
        checkpoint));
    return std::optional<DocumentLoopStepOutcome>(
        loop_outcome(OutcomeKind::BudgetExhausted, *persisted));
  }
  return std::unexpected(std::move(scheduled).error());
}

}  // namespace

// Entry point for a finished turn. The order matters: completeness first, then the terminal
// action, and only then is the exchange consumed. `checkpoint` is changed in place and persisted
// in that form, so the caller's copy matches storage after a successful return.
RunnerResult<LoopAction> settle_tool_batch(RunnerContext& context,
                                           const storage::StoredAgentRun& stored,
                                           core::DocumentAgentRuntimeCheckpoint& checkpoint) {
  if (!checkpoint.pending_exchange || !all_results_present(*checkpoint.pending_exchange)) {
    return broken("a turn settles only once every tool call has its result");
  }
  // An unreadable action is an error, while an empty one is the usual case of a turn that made
  // ordinary tool calls and goes on below.
  auto terminal = core::read_pending_terminal(*checkpoint.pending_exchange);
  if (!terminal) return broken("the pending terminal action does not read");
  // With a terminal action the exchange stays: finalisation reads the action from it.
  if (*terminal) return settle_terminal(context, stored, checkpoint, **terminal);

  // Taken out and cleared before the checkpoint is stored again; left in place, the settled turn
  // would still look pending on the next step.
  core::PendingToolExchange exchange = std::move(*checkpoint.pending_exchange);
  checkpoint.pending_exchange.reset();
  // The presence of coverage runtime state decides the path. Without it the calls and results are
  // kept as conversation for the next model call; with it they are dropped, since each phase
  // builds on the opening messages alone.
  if (!checkpoint.coverage_runtime) {
    auto messages = core::read_checkpoint_messages(checkpoint);
    if (!messages) return broken("the checkpoint's messages do not read");
    ORBEL_TRY(append_tool_exchange_messages(*messages, exchange));
    core::set_checkpoint_messages(checkpoint, *messages);
  } else {
    auto ended = ORBEL_TRY(schedule_next_phase(context, stored, checkpoint));
    // A filled outcome means the run was already stored as ended, so it must return before the
    // transition to model waiting below.
    if (ended) return LoopAction(std::move(*ended));
  }
  core::AgentRun next = stored.run;
  if (auto ok = core::run_enter_model_waiting(next, context.clock.now()); !ok) {
    return refused(ok.error());
  }
  // Stores the new state together with the extended messages or the newly scheduled phase, so a
  // restart cannot find one without the other.
  auto persisted = ORBEL_TRY(persist_state_change(context, next, JsonValue(), checkpoint));
  return LoopAction(std::move(persisted));
}

// Completeness and readability are checked before `messages` is passed on, so those two failures
// leave the caller's conversation unchanged.
RunnerResult<void> append_tool_exchange_messages(
    std::vector<core::DocumentAgentModelMessage>& messages,
    const core::PendingToolExchange& exchange) {
  if (!all_results_present(exchange)) return broken("a tool call of the turn has no result");
  auto calls = core::read_pending_calls(exchange);
  if (!calls) return broken("the pending tool calls do not read");
  if (!core::append_tool_exchange_messages(messages, *calls, exchange.results)) {
    return broken("a tool call of the turn has no result");
  }
  return {};
}

// May be repeated: a second cancellation returns the same outcome without another event. For other
// states the core transition decides whether cancelling is still possible.
RunnerResult<DocumentLoopStepOutcome> cancel_document_loop_run(
    RunnerContext& context, const storage::StoredAgentRun& stored,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint) {
  // Cancelling a cancelled run changes nothing, so there is nothing to store either.
  if (stored.run.state == AgentRunState::Cancelled) {
    return loop_outcome(OutcomeKind::Cancelled, stored);
  }
  core::AgentRun next = stored.run;
  if (auto ok = core::run_cancel(next, context.clock.now()); !ok) return refused(ok.error());
  JsonValue payload;
  // A model call may have been prepared when the stop arrived. The event then carries that call's
  // details plus a flag that it was abandoned, so the history accounts for it; with no such call
  // the payload stays at its default.
  if (const auto& prepared = stored.checkpoint.prepared_model_call) {
    payload = model_call_event_payload(*prepared);
    payload.as_object().insert_or_assign("preparedCallAbandoned", JsonValue(true));
  }
  auto persisted = ORBEL_TRY(persist_state_change(context, next, std::move(payload), checkpoint));
  return loop_outcome(OutcomeKind::Cancelled, *persisted);
}

// Derives the outcome from what is stored and writes nothing, so it can be asked repeatedly. An
// empty optional means the run is still inside the loop and has work left.
RunnerResult<std::optional<DocumentLoopStepOutcome>> settled_run_outcome(
    const storage::StoredAgentRun& stored, const core::DocumentAgentRuntimeCheckpoint& checkpoint) {
  using Outcome = std::optional<DocumentLoopStepOutcome>;
  const auto of = [&](OutcomeKind kind) { return Outcome(loop_outcome(kind, stored)); };
  // The terminal action the settled turn left in the checkpoint.
  const auto terminal = [&]() -> std::optional<core::DocumentAgentTerminalAction> {
    if (!checkpoint.pending_exchange) return std::nullopt;
    auto read = core::read_pending_terminal(*checkpoint.pending_exchange);
    // An action that cannot be read is treated like an absent one; the states that depend on it
    // then report a broken run.
    return read ? std::move(*read) : std::nullopt;
  };
  const auto with_terminal = [&](OutcomeKind kind, core::DocumentAgentTerminalAction action) {
    DocumentLoopStepOutcome outcome = loop_outcome(kind, stored);
    outcome.terminal = std::move(action);
    return Outcome(std::move(outcome));
  };
  switch (stored.run.state) {
    case AgentRunState::Preparing:
    case AgentRunState::ModelWaiting:
    case AgentRunState::ToolExecuting:
      return Outcome();
    case AgentRunState::Interrupted: {
      if (!stored.run.interruption) return broken("an interrupted run without its interruption");
      DocumentLoopStepOutcome outcome = loop_outcome(OutcomeKind::Interrupted, stored);
      outcome.interruption = stored.run.interruption->reason;
      return Outcome(std::move(outcome));
    }
    // Both states rest on the same stored action, so a run reports the same answer or proposal
    // before and during review. Any other action here, or none, contradicts the state.
    case AgentRunState::Finalizing:
    case AgentRunState::AwaitingReview: {
      auto action = terminal();
      if (action && std::holds_alternative<core::SubmitAnswerAction>(*action)) {
        return with_terminal(OutcomeKind::AnswerReady, std::move(*action));
      }
      if (action && std::holds_alternative<core::SubmitProposalAction>(*action)) {
        return with_terminal(OutcomeKind::ProposalReady, std::move(*action));
      }
      return broken("a finalising run without its answer or proposal");
    }
    case AgentRunState::CompletedNoChange: {
      // A finalised answer ends here too, and still reports the answer.
      auto action = terminal();
      // Tested before the no-changes action because the run state alone cannot tell the two
      // endings apart; the stored action does.
      if (action && std::holds_alternative<core::SubmitAnswerAction>(*action)) {
        return with_terminal(OutcomeKind::AnswerReady, std::move(*action));
      }
      if (action) {
        if (const auto* done = std::get_if<core::CompleteNoChangesAction>(&*action)) {
          DocumentLoopStepOutcome outcome = loop_outcome(OutcomeKind::NoChangesNeeded, stored);
          outcome.reason = done->reason;
          return Outcome(std::move(outcome));
        }
      }
      return broken("a run completed without changes lost its terminal action");
    }
    // These endings are fully described by the run state, so the checkpoint's terminal action is
    // not consulted.
    case AgentRunState::BudgetExhausted:
      return of(OutcomeKind::BudgetExhausted);
    case AgentRunState::ContextExhausted:
      return of(OutcomeKind::ContextExhausted);
    case AgentRunState::Failed:
      return of(OutcomeKind::Failed);
    case AgentRunState::Cancelled:
      return of(OutcomeKind::Cancelled);
    // These states fall through to the refusal below: they have no loop outcome to report, and an
    // empty optional would wrongly invite the caller to continue.
    case AgentRunState::ScopeChangeRequired:
    case AgentRunState::CompletedAccepted:
    case AgentRunState::CompletedRejected:
    case AgentRunState::CompletedSuperseded:
      break;
  }
  return std::unexpected(DocumentAgentRunnerError::of(
      Kind::RunTransitionRefused, "the run has left the document loop for good"));
}

}  // namespace orbel::desktop::agent
