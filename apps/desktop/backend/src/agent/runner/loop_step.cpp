/*
 * Drives a stored document agent run forward one persisted action at a time until it has an
 * outcome to report or an error stops it. Each pass validates the checkpoint against the run,
 * looks for a settled outcome, applies the stop, failure and time limits, and then acts on the
 * run's state. An action answers the run as its transaction stored it, and the next pass works
 * from that run, while a single in-memory checkpoint is carried through all passes. The ending
 * helpers change a copy of the run and store it together with the checkpoint, so a refused
 * transition writes nothing.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "agent/runner/document_loop_internal.hpp"
#include "agent/runner/runtime_checkpoint_internal.hpp"

namespace orbel::desktop::agent {
namespace {

using Kind = DocumentAgentRunnerError::Kind;
using core::AgentRunState;

// These four states are the ones whose time still runs and whose stale inputs have to be settled
// by the loop. Finalizing counts too, although the loop's switch has no action for it.
bool is_active(AgentRunState state) {
  return state == AgentRunState::Preparing || state == AgentRunState::ModelWaiting ||
         state == AgentRunState::ToolExecuting || state == AgentRunState::Finalizing;
}

// Null for a missing key and also for a value that is no object, such as the JSON null many state
// changes carry as payload. The pointer leads into `value` and must not outlive it.
const core::JsonValue* member(const core::JsonValue& value, std::string_view key) {
  const core::JsonObject* object = value.if_object();
  return object == nullptr ? nullptr : object->find(key);
}

// Whole milliseconds from `from` to `to`; nothing when `to` is not later.
std::uint64_t elapsed_ms(core::Timestamp from, core::Timestamp to) {
  if (to <= from) return 0;
  std::int64_t seconds = to.unix_seconds() - from.unix_seconds();
  // Widened to signed 64 bits first, so the difference can go below zero and be repaired by the
  // borrow. From 10.9 s to 12.1 s gives 2 s and -800,000,000 ns, which becomes 1 s and 200,000,000
  // ns, so 1,200 ms.
  std::int64_t nanos = static_cast<std::int64_t>(to.subsec_nanos()) - from.subsec_nanos();
  while (nanos < 0) {
    --seconds;
    nanos += 1'000'000'000;
  }
  // A negative count would turn into a huge one in the unsigned cast that follows.
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1'000 +
         static_cast<std::uint64_t>(nanos) / 1'000'000;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Compares before adding, because the sum itself would wrap. With `a` five below the maximum and
  // `b` 10, the answer is the maximum.
  return b > kMax - a ? kMax : a + b;
}

// An ending run gives up its prepared call, dispatched or not; the event says which one.
core::JsonValue ending_payload(const storage::StoredAgentRun& stored) {
  const auto& prepared = stored.checkpoint.prepared_model_call;
  // Without a prepared call there is nothing to give up, and the event carries a JSON null.
  if (!prepared) return core::JsonValue(nullptr);
  core::JsonValue payload = model_call_event_payload(*prepared);
  payload.as_object().insert_or_assign("preparedCallAbandoned", true);
  return payload;
}

// One state step of a copy of the run, stored as state_changed with the checkpoint.
template <class Step>
RunnerResult<storage::SharedAgentRun> state_change(
    RunnerContext& context, const storage::StoredAgentRun& stored,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint, core::JsonValue payload,
    core::Timestamp now, Step step) {
  // The step works on a copy, so a refused step or a failed write leaves the caller's run as it
  // was.
  core::AgentRun next = stored.run;
  if (auto moved = step(next, now); !moved) {
    return runner_failure(Kind::RunTransitionRefused, moved.error().debug_string());
  }
  auto written = ORBEL_TRY(write_runtime_checkpoint(checkpoint));
  auto result = storage::transition_agent_run(context.repository, next,
                                              storage::AgentRunEventType::StateChanged,
                                              std::move(payload), std::move(written));
  if (!result) return runner_storage_failure(std::move(result).error());
  return std::move(*result);
}

}  // namespace

// Adds up the stretches in which the run was working, leaving out the time it lay interrupted; it
// relies on the events being in time order. Started at 0 s, interrupted at 40 s, resumed at 100 s
// and asked at 130 s, a run has used 40 + 30 = 70 s, which exhausts a limit of 60,000 ms.
bool run_active_time_exhausted(const storage::StoredAgentRun& stored, core::Timestamp now) {
  // The first stretch opens at the start of the run. Without a start time, nothing counts until an
  // event reopens the clock.
  std::optional<core::Timestamp> open = stored.run.started_at;
  std::uint64_t total = 0;
  for (const storage::AgentRunEvent& event : stored.events) {
    const core::JsonValue* reason = member(event.payload, "interruptionReason");
    const bool closes = event.event_type == storage::AgentRunEventType::ModelCallUncertain ||
                        (reason != nullptr && reason->is_string());
    if (closes) {
      // A second closing event in a row finds no open stretch and adds nothing, so an uncertain
      // call followed by its interruption is counted once.
      if (open) total = saturating_add(total, elapsed_ms(*open, event.created_at));
      open.reset();
      continue;
    }
    // A resume inside an open stretch must not move its start, or the time before it would be
    // lost.
    if (open) continue;
    const core::JsonValue* resumed = member(event.payload, "resumed");
    if ((resumed != nullptr && resumed->is_bool() && resumed->as_bool()) ||
        event.event_type == storage::AgentRunEventType::UncertainResponseAbandoned) {
      open = event.created_at;
    }
  }
  // The open stretch runs up to `now` only while the run is active; an ended run gains no time by
  // being looked at later.
  if (open && is_active(stored.run.state)) total = saturating_add(total, elapsed_ms(*open, now));
  // Reaching the limit exactly already counts as exhausted.
  return total >= stored.run.contract.budget.max_active_ms;
}

// Ends the run as budgetExhausted. A call that was prepared but not sent is given up with it and
// named in the event through ending_payload.
RunnerResult<DocumentLoopStepOutcome> exhaust_document_loop_budget(
    RunnerContext& context, const storage::StoredAgentRun& stored,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint) {
  const auto& prepared = stored.checkpoint.prepared_model_call;
  // An unsent call has the sequence model_turns + 1, a sent one at most model_turns. With 3 turns
  // counted, call 4 may be abandoned here but call 3 may not.
  if (prepared && prepared->sequence <= static_cast<std::int64_t>(stored.run.model_turns)) {
    // The call went out; ending the run now would lose track of its answer.
    return runner_failure(Kind::RunTransitionRefused, "a dispatched model call is still open");
  }
  core::AgentRun next = stored.run;
  if (auto moved = core::run_exhaust_budget(next, context.clock.now()); !moved) {
    return runner_failure(Kind::RunTransitionRefused, moved.error().debug_string());
  }
  auto payload = ORBEL_TRY(write_runtime_checkpoint(checkpoint));
  auto result = storage::transition_agent_run(context.repository, next,
                                              storage::AgentRunEventType::StateChanged,
                                              ending_payload(stored), std::move(payload));
  if (!result) return runner_storage_failure(std::move(result).error());
  return loop_outcome(DocumentLoopStepOutcome::Kind::BudgetExhausted, **result);
}

// Unlike the budget ending, this one does not refuse while a dispatched call is open;
// ending_payload then names that call as abandoned.
RunnerResult<storage::SharedAgentRun> fail_document_loop_run(
    RunnerContext& context, const storage::StoredAgentRun& stored,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint,
    std::optional<storage::TaskFailureReason> reason) {
  core::AgentRun next = stored.run;
  if (auto moved = core::run_fail(next, context.clock.now()); !moved) {
    return runner_failure(Kind::RunTransitionRefused, moved.error().debug_string());
  }
  auto payload = ORBEL_TRY(write_runtime_checkpoint(checkpoint));
  // A given reason goes through the transaction that stores it with the failure; without one, this
  // is an ordinary state change.
  auto result =
      reason ? storage::transition_agent_run_with_failure_reason(
                   context.repository, next, ending_payload(stored), std::move(payload), reason)
             : storage::transition_agent_run(context.repository, next,
                                             storage::AgentRunEventType::StateChanged,
                                             ending_payload(stored), std::move(payload));
  if (!result) return runner_storage_failure(std::move(result).error());
  return std::move(*result);
}

RunnerResult<DocumentLoopStepOutcome> run_document_agent_loop_step(RunnerContext& context,
                                                                   std::string_view run_id,
                                                                   AgentModelClient& model,
                                                                   DocumentLoopProgressSink& sink) {
  auto loaded = storage::get_task_run(context.repository, run_id);
  if (!loaded) return runner_storage_failure(std::move(loaded).error());
  // Each action's run as its transaction answered it, shared with the repository's kept copy.
  storage::SharedAgentRun stored =
      std::make_shared<const storage::StoredAgentRun>(std::move(*loaded));
  // Read from storage once. Later passes go on with this object, which run_model_call changes in
  // place, so it has to stay in step with what the last transaction stored.
  auto read = ORBEL_TRY(read_runtime_checkpoint(*stored));
  core::DocumentAgentRuntimeCheckpoint checkpoint = std::move(read);

  // Each pass persists at most one action; the run's bounded ledger ends the loop at the latest.
  // The passes share what they checked: a tool state or a context already found good on the
  // same inputs is not checked again.
  RunInputChecks checks;
  for (;;) {
    // The run this pass acts on, until its action answers the next one.
    const storage::StoredAgentRun& held = *stored;
    ORBEL_TRY(validate_runtime_checkpoint(checkpoint, held, checks));
    const AgentRunState state = held.run.state;
    if (!is_active(state)) {
      // An ended or interrupted run answers from what is stored, without checks or writes.
      auto settled = ORBEL_TRY(settled_run_outcome(held, checkpoint));
      if (settled) return std::move(*settled);
    }
    if (auto current = check_validated_run_context(context, held, checkpoint, checks); !current) {
      // An active run is settled first, and the caller still receives an error. For a run that is
      // not active, the error is passed on without a write.
      if (current.error().kind == Kind::ResourceStale && is_active(state)) {
        return std::unexpected(settle_stale_run(context, held, checkpoint));
      }
      return std::unexpected(std::move(current).error());
    }
    // Asked again for active runs, now that their context is known to hold. A finalizing run has
    // to be answered here, since the switch below would refuse it.
    auto settled = ORBEL_TRY(settled_run_outcome(held, checkpoint));
    if (settled) return std::move(*settled);

    // Comes before the failure and time limits, so a requested stop wins when several apply at
    // once.
    if (sink.stop_requested()) return cancel_document_loop_run(context, held, checkpoint);
    if (checkpoint.consecutive_tool_failures >= core::kMaxConsecutiveToolFailures) {
      auto failed = ORBEL_TRY(fail_document_loop_run(context, held, checkpoint, std::nullopt));
      return loop_outcome(DocumentLoopStepOutcome::Kind::Failed, *failed);
    }
    const core::Timestamp now = context.clock.now();
    // A preparing run has no step to budgetExhausted; it moves to modelWaiting first and the
    // next pass ends it there.
    if (state != AgentRunState::Preparing && run_active_time_exhausted(held, now)) {
      return exhaust_document_loop_budget(context, held, checkpoint);
    }

    switch (state) {
      case AgentRunState::Preparing: {
        auto next = ORBEL_TRY(state_change(context, held, checkpoint, core::JsonValue(nullptr),
                                           now, core::run_enter_model_waiting));
        // This may release the run that `held` refers to, so nothing may use `held` between here
        // and the next pass, which binds it anew.
        stored = std::move(next);
        continue;
      }
      case AgentRunState::ModelWaiting: {
        // Handled before the turn budget is looked at, so the reply to the last allowed turn still
        // gets its tools run.
        if (const auto& exchange = checkpoint.pending_exchange) {
          // A recorded turn whose tools have not started: start them.
          for (const auto& result : exchange->results) {
            if (result)
              return runner_failure(Kind::RuntimeInvariant, "a waiting turn already has results");
          }
          core::JsonValue payload = model_call_event_payload(core::PreparedModelCallIdentity{
              exchange->model_call_sequence, exchange->model_call_id, exchange->request_hash});
          payload.as_object().insert_or_assign("toolBatchStarted", true);
          auto next = ORBEL_TRY(state_change(context, held, checkpoint, std::move(payload), now,
                                             core::run_enter_tool_executing));
          stored = std::move(next);
          continue;
        }
        // A call already dispatched counts among the turns; it must still be retried or
        // interrupted as uncertain, which only the model call does.
        const core::DocumentAgentBudget& budget = held.run.contract.budget;
        const auto& prepared = held.checkpoint.prepared_model_call;
        // With a limit of 8 turns and 8 counted, a prepared call 8 has been sent and goes on to
        // run_model_call, while a prepared call 9 has not and the run ends on its budget.
        const bool dispatched =
            prepared && prepared->sequence == static_cast<std::int64_t>(held.run.model_turns);
        if (!dispatched && (held.run.model_turns >= budget.max_model_turns ||
                            held.run.tool_calls >= budget.max_tool_calls)) {
          return exhaust_document_loop_budget(context, held, checkpoint);
        }
        auto next = ORBEL_TRY(run_model_call(context, held, checkpoint, model, &checks));
        stored = std::move(next);
        continue;
      }
      case AgentRunState::ToolExecuting: {
        auto action = ORBEL_TRY(run_tool_batch(context, held, checkpoint, sink, &checks));
        // The batch answers either an outcome, which ends the whole step, or the stored run for
        // the next pass.
        if (auto* outcome = std::get_if<DocumentLoopStepOutcome>(&action)) {
          return std::move(*outcome);
        }
        stored = std::get<storage::SharedAgentRun>(std::move(action));
        continue;
      }
      // Reached by a finalizing or inactive run for which no earlier check gave an answer.
      default:
        return runner_failure(Kind::RunTransitionRefused,
                              std::string("no loop action for a run in state ") +
                                  std::string(core::agent_run_state_debug_name(state)));
    }
  }
}

}  // namespace orbel::desktop::agent
