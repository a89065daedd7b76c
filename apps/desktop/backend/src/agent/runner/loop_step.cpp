#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "agent/runner/document_loop.hpp"
#include "agent/runner/runtime_checkpoint.hpp"

namespace orbel::desktop::agent {
namespace {

using Kind = DocumentAgentRunnerError::Kind;
using core::AgentRunState;

std::unexpected<DocumentAgentRunnerError> fail(Kind kind, std::string detail) {
  return std::unexpected(DocumentAgentRunnerError::of(kind, std::move(detail)));
}
std::unexpected<DocumentAgentRunnerError> storage_failure(storage::StorageError error) {
  return std::unexpected(DocumentAgentRunnerError::from_storage(std::move(error)));
}

bool is_active(AgentRunState state) {
  return state == AgentRunState::Preparing || state == AgentRunState::ModelWaiting ||
         state == AgentRunState::ToolExecuting || state == AgentRunState::Finalizing;
}

const core::JsonValue* member(const core::JsonValue& value, std::string_view key) {
  const core::JsonObject* object = value.if_object();
  return object == nullptr ? nullptr : object->find(key);
}

// Whole milliseconds from `from` to `to`; nothing when `to` is not later.
std::uint64_t elapsed_ms(core::Timestamp from, core::Timestamp to) {
  if (to <= from) return 0;
  std::int64_t seconds = to.unix_seconds() - from.unix_seconds();
  std::int64_t nanos = static_cast<std::int64_t>(to.subsec_nanos()) - from.subsec_nanos();
  while (nanos < 0) {
    --seconds;
    nanos += 1'000'000'000;
  }
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1'000 +
         static_cast<std::uint64_t>(nanos) / 1'000'000;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return b > kMax - a ? kMax : a + b;
}

// An ending run gives up its prepared call, dispatched or not; the event says which one.
core::JsonValue ending_payload(const storage::StoredAgentRun& stored) {
  const auto& prepared = stored.checkpoint.prepared_model_call;
  if (!prepared) return core::JsonValue(nullptr);
  core::JsonValue payload = model_call_event_payload(*prepared);
  payload.as_object().insert_or_assign("preparedCallAbandoned", true);
  return payload;
}

}  // namespace

bool run_active_time_exhausted(const storage::StoredAgentRun& stored, core::Timestamp now) {
  std::optional<core::Timestamp> open = stored.run.started_at;
  std::uint64_t total = 0;
  for (const storage::AgentRunEvent& event : stored.events) {
    const core::JsonValue* reason = member(event.payload, "interruptionReason");
    const bool closes = event.event_type == storage::AgentRunEventType::ModelCallUncertain ||
                        (reason != nullptr && reason->is_string());
    if (closes) {
      if (open) total = saturating_add(total, elapsed_ms(*open, event.created_at));
      open.reset();
      continue;
    }
    if (open) continue;
    const core::JsonValue* resumed = member(event.payload, "resumed");
    if ((resumed != nullptr && resumed->is_bool() && resumed->as_bool()) ||
        event.event_type == storage::AgentRunEventType::UncertainResponseAbandoned) {
      open = event.created_at;
    }
  }
  if (open && is_active(stored.run.state)) total = saturating_add(total, elapsed_ms(*open, now));
  return total >= stored.run.contract.budget.max_active_ms;
}

RunnerResult<DocumentLoopStepOutcome> exhaust_document_loop_budget(
    RunnerContext& context, const storage::StoredAgentRun& stored,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint) {
  const auto& prepared = stored.checkpoint.prepared_model_call;
  if (prepared && prepared->sequence <= static_cast<std::int64_t>(stored.run.model_turns)) {
    // The call went out; ending the run now would lose track of its answer.
    return fail(Kind::RunTransitionRefused, "a dispatched model call is still open");
  }
  core::AgentRun next = stored.run;
  if (auto moved = core::run_exhaust_budget(next, context.clock.now()); !moved) {
    return fail(Kind::RunTransitionRefused, moved.error().debug_string());
  }
  auto payload = write_runtime_checkpoint(checkpoint);
  if (!payload) return std::unexpected(std::move(payload).error());
  auto result = storage::transition_agent_run(context.repository, next,
                                              storage::AgentRunEventType::StateChanged,
                                              ending_payload(stored), std::move(*payload));
  if (!result) return storage_failure(std::move(result).error());
  return loop_outcome(DocumentLoopStepOutcome::Kind::BudgetExhausted, *result);
}

RunnerResult<storage::StoredAgentRun> fail_document_loop_run(
    RunnerContext& context, const storage::StoredAgentRun& stored,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint,
    std::optional<storage::TaskFailureReason> reason) {
  core::AgentRun next = stored.run;
  if (auto moved = core::run_fail(next, context.clock.now()); !moved) {
    return fail(Kind::RunTransitionRefused, moved.error().debug_string());
  }
  auto payload = write_runtime_checkpoint(checkpoint);
  if (!payload) return std::unexpected(std::move(payload).error());
  auto result =
      reason ? storage::transition_agent_run_with_failure_reason(
                   context.repository, next, ending_payload(stored), std::move(*payload), reason)
             : storage::transition_agent_run(context.repository, next,
                                             storage::AgentRunEventType::StateChanged,
                                             ending_payload(stored), std::move(*payload));
  if (!result) return storage_failure(std::move(result).error());
  return std::move(*result);
}

RunnerResult<DocumentLoopStepOutcome> run_document_agent_loop_step(RunnerContext&, std::string_view,
                                                                   AgentModelClient&,
                                                                   DocumentLoopProgressSink&) {
  return fail(Kind::RuntimeInvariant, "not built");
}

}  // namespace orbel::desktop::agent
