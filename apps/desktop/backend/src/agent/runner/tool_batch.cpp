// One tool call of a pending exchange per action: the first call without a result runs and is
// stored with its result, the run's call counter, one tool_call_completed event and the new
// checkpoint in one transaction, so a run stopped anywhere resumes at the next unrecorded call
// and never runs a recorded one twice.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/coverage/coverage_calls_internal.hpp"
#include "agent/coverage/coverage_digests_internal.hpp"
#include "agent/coverage/coverage_phase_internal.hpp"
#include "agent/executor/tool_call_internal.hpp"
#include "agent/executor/tool_executor_internal.hpp"
#include "agent/rules/source_reader_internal.hpp"
#include "agent/runner/coverage_works_internal.hpp"
#include "agent/runner/document_loop_internal.hpp"
#include "agent/runner/runtime_checkpoint_internal.hpp"
#include "agent/tools/resource_reader_internal.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"
#include "orbel/core/wire/tool_arguments.hpp"

namespace orbel::desktop::agent {
namespace {

using core::JsonObject;
using core::JsonValue;
using Kind = DocumentAgentRunnerError::Kind;

std::unexpected<DocumentAgentRunnerError> broken(std::string detail) {
  return std::unexpected(DocumentAgentRunnerError::runtime_invariant(std::move(detail)));
}

}  // namespace

RunnerResult<LoopAction> run_tool_batch(RunnerContext& context,
                                        const storage::StoredAgentRun& stored,
                                        core::DocumentAgentRuntimeCheckpoint& checkpoint,
                                        DocumentLoopProgressSink& sink,
                                        RunInputChecks* checks) {
  const std::optional<std::uint64_t>& cursor = stored.checkpoint.next_tool_call_index;
  if (!cursor || !checkpoint.pending_exchange) {
    return broken("a tool batch needs a tool cursor and a pending exchange");
  }
  const std::size_t call_count = checkpoint.pending_exchange->calls.size();
  if (*cursor > call_count || checkpoint.pending_exchange->results.size() != call_count) {
    return broken("the tool cursor lies beyond the pending exchange");
  }
  if (*cursor == call_count) return settle_tool_batch(context, stored, checkpoint);
  const std::size_t index = static_cast<std::size_t>(*cursor);

  if (sink.stop_requested()) {
    auto cancelled = ORBEL_TRY(cancel_document_loop_run(context, stored, checkpoint));
    return LoopAction(std::move(cancelled));
  }
  const core::DocumentAgentBudget& budget = stored.run.contract.budget;
  if (stored.run.tool_calls >= budget.max_tool_calls ||
      run_active_time_exhausted(stored, context.clock.now())) {
    auto exhausted = ORBEL_TRY(exhaust_document_loop_budget(context, stored, checkpoint));
    return LoopAction(std::move(exhausted));
  }

  // The pass's checks already read this very tool state.
  std::optional<core::DocumentAgentToolState> read;
  core::DocumentAgentToolState* original = nullptr;
  if (checks != nullptr) {
    original = &checks->tool_state;
  } else if (tool_state_of(checkpoint, nullptr, read) == nullptr) {
    return broken("the checkpoint's tool state does not read");
  }
  auto tool_set = offered_tool_set_of(original != nullptr ? original->scope : read->scope,
                                      stored.run.contract.available_tools, checks);
  if (!tool_set) {
    return std::unexpected(
        DocumentAgentRunnerError::contract_mismatch("the offered tools are not a set of the run"));
  }
  auto calls = core::read_pending_calls(*checkpoint.pending_exchange);
  if (!calls || calls->size() != call_count) {
    return broken("the pending tool calls do not read");
  }
  const core::DocumentAgentModelToolCall call = (*calls)[index];
  // Arguments that do not decode are not an error of the action: the executor answers them with
  // the decoding code as the call's failed result, which is recorded and counts towards the
  // failure limit like any failed call, so the run moves on instead of refusing the same stored
  // call on every step.
  auto decoded = core::parse_tool_call_arguments(*tool_set, call.name, call.arguments);
  // A call that cannot change the state (its arguments do not decode, or its tool only reads)
  // runs on the checked state itself; any other on a copy of it, compared afterwards.
  const bool keeps_state = !decoded || !tool_changes_state(*decoded);
  std::optional<core::DocumentAgentToolState> state = std::move(read);
  if (!state && !keeps_state) state = *original;
  core::DocumentAgentToolState& target = state ? *state : *original;

  auto resources = ORBEL_TRY_AS(
      load_run_resource_reader(context.repository, stored.run, checkpoint), to_runner_error);

  // Kept to fail the run with the checkpoint as stored, should the coverage step refuse the call;
  // only a run with a coverage runtime has one.
  std::optional<core::DocumentAgentRuntimeCheckpoint> before;
  if (checkpoint.coverage_runtime) before = checkpoint;

  std::optional<StoredSourceReader> stored_sources;
  const DocumentAgentSourceReader& sources =
      context.sources != nullptr ? *context.sources : stored_sources.emplace(context.repository);
  const ToolEnvironment environment{budget.max_draft_bytes, sources,
                                    resources ? &*resources : nullptr, context.clock};
  ToolCallAnswer answer =
      execute_tool_call(target, *tool_set, call, budget.max_tool_result_bytes, environment);
  // A call that left the state as it was (every reading tool) leaves its JSON as it is, when
  // that JSON is what writing the state gives anyway.
  const bool unchanged = original != nullptr && (&target == original || target == *original) &&
                         tool_state_json_canonical(*checks);
  if (!unchanged) {
    core::set_checkpoint_tool_state(checkpoint, target);
    // The JSON was just written from `target`: the next pass need not read it back.
    if (checks != nullptr) {
      take_written_tool_state(*checks, checkpoint.tool_state,
                              &target == original ? nullptr : &target);
    }
  }

  core::PendingToolExchange& exchange = *checkpoint.pending_exchange;
  if (exchange.results[index] || exchange.terminal) {
    return broken("the tool call already has a result, or its turn a terminal action");
  }
  exchange.results[index] = answer.text;
  if (answer.terminal) core::set_pending_terminal(exchange, answer.terminal);

  const bool succeeded = tool_result_succeeded(answer.text);
  if (succeeded) {
    checkpoint.consecutive_tool_failures = 0;
  } else if (checkpoint.consecutive_tool_failures < 255) {
    ++checkpoint.consecutive_tool_failures;
  }

  const core::Timestamp now = context.clock.now();
  core::AgentRun next = stored.run;
  if (auto ok = core::run_record_tool_call(next, now); !ok) {
    return std::unexpected(
        DocumentAgentRunnerError::of(Kind::RunTransitionRefused, ok.error().debug_string()));
  }
  JsonValue payload(JsonObject{
      {"resultCode", JsonValue(tool_result_code(answer.text))},
      {"toolCallId", JsonValue(call.id)},
      {"toolName", JsonValue(call.name)},
  });

  std::optional<CoverageLedgerUpdate> coverage;
  if (succeeded) {
    if (!decoded) return broken("a successful tool call whose arguments do not decode");
    auto recorded = record_coverage_digests(context.repository, stored.run, checkpoint, *decoded);
    if (!recorded) {
      if (recorded.error().kind != CoverageError::Kind::ProtocolViolation) {
        return std::unexpected(to_runner_error(std::move(recorded).error()));
      }
      // The model broke the coverage protocol; the same stored call would break it again on
      // every later step, so the run ends here and the call is not recorded.
      checkpoint = std::move(*before);
      auto failed = ORBEL_TRY(fail_document_loop_run(context, stored, checkpoint, std::nullopt));
      return LoopAction(loop_outcome(DocumentLoopStepOutcome::Kind::Failed, *failed));
    }
    coverage = std::move(*recorded);
  }

  auto checkpoint_payload = ORBEL_TRY(write_runtime_checkpoint(checkpoint));

  storage::StorageResult<storage::SharedAgentRun> persisted =
      coverage ? storage::transition_agent_run_with_coverage(
                     context.repository, next, storage::AgentRunEventType::ToolCallCompleted,
                     std::move(payload), std::move(checkpoint_payload), coverage->selection,
                     coverage->workspace, coverage->loaded_ledger_hash, coverage->ledger)
               : storage::transition_agent_run(context.repository, next,
                                               storage::AgentRunEventType::ToolCallCompleted,
                                               std::move(payload), std::move(checkpoint_payload));
  if (!persisted) {
    return std::unexpected(DocumentAgentRunnerError::from_storage(std::move(persisted).error()));
  }
  if (coverage) sink.report_progress(summarize_coverage_ledger(coverage->ledger));

  if (checkpoint.consecutive_tool_failures >= core::kMaxConsecutiveToolFailures) {
    auto failed = ORBEL_TRY(fail_document_loop_run(context, **persisted, checkpoint, std::nullopt));
    return LoopAction(loop_outcome(DocumentLoopStepOutcome::Kind::Failed, *failed));
  }
  return LoopAction(std::move(*persisted));
}

}  // namespace orbel::desktop::agent
