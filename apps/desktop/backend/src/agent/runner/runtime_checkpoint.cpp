/*
 * Decides whether a run's checkpoint may be acted on, by holding it against the run's contract,
 * state, prepared call and events. The public validators wrap their run in a view and share one
 * rule pass, which goes from version and contract hash through tool state, resources and coverage
 * to the conversation and any pending exchange, and stops at the first broken rule. A caller may
 * lend a memory of earlier checks: the pass fills it, a tool call that rewrites the state replaces
 * its entry, and the next pass checks only what is new. Each reuse depends on comparing the
 * remembered inputs, so a value and the inputs it was found for must be updated together.
 */
#include "agent/runner/runtime_checkpoint_internal.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "agent/runner/tool_state_checks_internal.hpp"
#include "agent/tools/model_request_prep_internal.hpp"
#include "agent/tools/tool_registry_internal.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"

namespace orbel::desktop::agent {

namespace {

using core::AgentRunState;
using core::DocumentAgentRuntimeCheckpoint;
using storage::AgentRunEvent;
using storage::AgentRunEventType;

// What the rules read of the stored run; a run about to be started has no prepared call, no
// tool cursor and no event to show.
struct RunView {
  // The view holds references and a span and owns only the cursor, so it must not outlive the
  // stored run it is built from.
  const core::AgentRun& run;
  const std::optional<core::PreparedModelCallIdentity>& prepared;
  std::optional<std::uint64_t> next_tool_call_index;
  std::span<const AgentRunEvent> events;
};

RunnerResult<void> broken(std::string detail) {
  return std::unexpected(DocumentAgentRunnerError::runtime_invariant(std::move(detail)));
}

// Saturates instead of wrapping: 4 turns give 5, but the largest 32-bit count gives itself rather
// than 0.
std::uint32_t next_model_call_sequence(std::uint32_t model_turns) {
  return model_turns == std::numeric_limits<std::uint32_t>::max() ? model_turns : model_turns + 1;
}

// A value that is no object and a missing key both give null, so callers need one test. The
// pointer leads into `value` and lives only as long as it does.
const core::JsonValue* member(const core::JsonValue& value, std::string_view key) {
  const core::JsonObject* object = value.if_object();
  return object == nullptr ? nullptr : object->find(key);
}

// The member types are tested before they are read, so an event payload of another shape is simply
// not a marker.
bool retry_marker(std::string_view key, const AgentRunEvent& event) {
  if (event.event_type != AgentRunEventType::StateChanged) return false;
  const core::JsonValue* retry = member(event.payload, "retryUncertainModelCall");
  const core::JsonValue* id = member(event.payload, "modelCallId");
  return retry != nullptr && retry->is_bool() && retry->as_bool() && id != nullptr &&
         id->is_string() && id->as_string() == key;
}

bool retry_allowed(const RunView& view, std::uint64_t phase_sequence,
                   const core::PreparedModelCallIdentity& identity) {
  const core::AgentRun& run = view.run;
  // The identity's sequence is signed: a negative one is refused before the cast, which would
  // otherwise turn -1 into a huge unsigned number.
  if (run.model_turns != phase_sequence || identity.sequence < 0 ||
      static_cast<std::uint64_t>(identity.sequence) != phase_sequence) {
    return false;
  }
  if (run.state == AgentRunState::Interrupted && run.interruption &&
      run.interruption->reason == core::AgentRunInterruptionReason::ModelCallUncertain) {
    return true;
  }
  // Only the last event counts, so whatever event is appended after the marker ends the permission
  // it gave.
  return !view.events.empty() && retry_marker(identity.idempotency_key, view.events.back());
}

// Whether the model call of `sequence` was dispatched: its identity is still carried at the
// run's turn count (which the dispatch raised to it), or, once the run has ended and dropped the
// identity, the ledger records its dispatch. An active run without the identity has no call in
// flight, so its phase must wait for the next one.
bool call_dispatched(const RunView& view, std::uint32_t sequence) {
  if (view.run.model_turns != sequence) return false;
  if (view.prepared && view.prepared->sequence == static_cast<std::int64_t>(sequence)) {
    return true;
  }
  if (!core::is_ended_run_state(view.run.state)) return false;
  // A dispatch event whose sequence is missing or not an unsigned number is passed over as no
  // match; it does not fail the check.
  return std::any_of(view.events.begin(), view.events.end(), [&](const AgentRunEvent& event) {
    if (event.event_type != AgentRunEventType::ModelCallDispatched) return false;
    const core::JsonValue* recorded = member(event.payload, "modelCallSequence");
    const core::JsonNumber* number = recorded == nullptr ? nullptr : recorded->if_number();
    auto value = number == nullptr ? std::nullopt : number->as_u64();
    return value && *value == sequence;
  });
}

// A request that is only over the budget still counts, as its conversation is well formed. The
// error is read only when there is no request, which `std::expected` requires.
bool preparable(std::vector<core::DocumentAgentModelMessage> messages,
                std::span<const std::string> tool_set, const core::DocumentAgentBudget& budget) {
  auto request = prepare_model_request(std::move(messages), tool_set, budget);
  return request || request.error() == ModelRequestRejection::OverBudget;
}

// Given both ends, `std::equal` compares lengths too, so a prefix does not match. Order matters:
// the same names in another order count as different.
bool same_names(std::span<const std::string> a, std::span<const std::string> b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// `preparable` for the checkpoint's own conversation, not made again for the conversation,
// tool set and budget it last passed with.
bool checkpoint_preparable(const DocumentAgentRuntimeCheckpoint& checkpoint,
                           std::vector<core::DocumentAgentModelMessage> messages,
                           std::span<const std::string> tool_set,
                           const core::DocumentAgentBudget& budget, RunInputChecks* checks) {
  // The small comparisons come first and the whole conversation last. It is compared in its stored
  // JSON form, not as the messages read from it.
  if (checks != nullptr && checks->preparable_messages &&
      checks->preparable_budget == budget && same_names(checks->preparable_tool_set, tool_set) &&
      *checks->preparable_messages == checkpoint.messages) {
    return true;
  }
  // A failure leaves the remembered conversation alone, because that one still holds for its own
  // tool set and budget.
  if (!preparable(std::move(messages), tool_set, budget)) return false;
  if (checks != nullptr) {
    checks->preparable_messages = checkpoint.messages;
    checks->preparable_tool_set.assign(tool_set.begin(), tool_set.end());
    checks->preparable_budget = budget;
  }
  return true;
}

// `messages` is taken by value because the pending turn is appended to it as a trial; the
// checkpoint's own conversation stays without that turn.
RunnerResult<void> check_pending_exchange(const core::PendingToolExchange& exchange,
                                          const RunView& view,
                                          const core::DocumentAgentToolState& tool_state,
                                          std::span<const std::string> tool_set,
                                          std::vector<core::DocumentAgentModelMessage> messages) {
  const core::AgentRun& run = view.run;
  const core::DocumentAgentBudget& budget = run.contract.budget;
  // Counts the results up to the first gap: recorded, recorded, empty, empty gives 2, and a result
  // after a gap would not raise it.
  std::size_t recorded = 0;
  while (recorded < exchange.results.size() && exchange.results[recorded]) ++recorded;
  // Only the two active states bound the recorded results; a run interrupted, finalizing or
  // settled keeps whatever prefix its batch had recorded.
  core::PendingExchangeContext context;
  context.model_call_sequence = static_cast<std::int64_t>(run.model_turns);
  context.tool_set = tool_set;
  context.max_tool_calls_per_model_turn = budget.max_tool_calls_per_model_turn;
  context.max_tool_result_bytes = budget.max_tool_result_bytes;
  context.max_tool_exchange_bytes = budget.max_tool_exchange_bytes;
  if (run.state == AgentRunState::ModelWaiting) {
    // The cursor stays unset here, since no tool of the batch has started while the run waits for
    // the model.
    context.tool_executing = false;
  } else if (run.state == AgentRunState::ToolExecuting) {
    context.tool_executing = true;
    // The stored cursor is handed over as it is, so the exchange is judged against the position
    // the run itself recorded.
    context.next_tool_call_index = view.next_tool_call_index;
  } else {
    context.tool_executing = true;
    // The batch's own prefix length stands in for the stored cursor, which is not consulted in
    // these states.
    context.next_tool_call_index = recorded;
  }
  if (!core::pending_exchange_consistent(exchange, context)) {
    return broken("the pending tool exchange breaks its rules");
  }
  auto calls = core::read_pending_calls(exchange);
  // There are two layers here: the outer result says whether the record reads, the inner optional
  // whether a terminal action was recorded at all. Only a recorded one is compared, and with the
  // batch's first call.
  auto terminal = core::read_pending_terminal(exchange);
  if (!calls || !terminal) return broken("the pending tool exchange does not read");
  // The tool state passed its rules in this same check, its draft with it.
  if (*terminal &&
      !terminal_action_matches_call(tool_state, calls->front(), tool_set, **terminal, true)) {
    return broken("the recorded terminal action no longer matches its call");
  }
  // The request is tried only after the append succeeded; the `||` keeps `messages` from being
  // moved away before that.
  if (!core::append_tool_exchange_messages(messages, *calls, exchange.results, true) ||
      !preparable(std::move(messages), tool_set, budget)) {
    return broken("the conversation with the pending turn makes no model request");
  }
  return {};
}

RunnerResult<void> validate(const DocumentAgentRuntimeCheckpoint& checkpoint, const RunView& view,
                            RunInputChecks* checks) {
  const core::AgentRun& run = view.run;
  const core::DocumentAgentRunContract& contract = run.contract;
  const core::DocumentAgentBudget& budget = contract.budget;
  if (checkpoint.version != core::kRuntimeCheckpointVersion) {
    return broken("the runtime checkpoint has another version");
  }
  if (checkpoint.contract_hash != run.contract_hash) {
    return broken("the runtime checkpoint belongs to another contract");
  }
  // A tool state read and found valid before under the same bound is not checked again.
  const bool known = checks != nullptr && checks->tool_state_json &&
                     checks->max_draft_bytes == budget.max_draft_bytes &&
                     *checks->tool_state_json == checkpoint.tool_state;
  // Declared out here because `tool_state` may point into it until the end of the check. The
  // pointer leads either to this local or to the state kept in `checks`.
  std::optional<core::DocumentAgentToolState> holder;
  const core::DocumentAgentToolState* tool_state = nullptr;
  if (known) {
    tool_state = &checks->tool_state;
  } else if (auto read = core::read_checkpoint_tool_state(checkpoint)) {
    holder = std::move(*read);
    tool_state = &*holder;
  }
  if (!tool_state) return broken("the checkpoint's tool state does not read");
  if (tool_state->task_id != contract.task_id ||
      tool_state->document_id != contract.target.document_id) {
    return broken("the tool state belongs to another task or document");
  }
  if (checkpoint.consecutive_tool_failures > core::kMaxConsecutiveToolFailures) {
    return broken("more failed tool calls in a row than the loop allows");
  }
  if (!known) {
    // The rules run before anything is written to `checks`, so a state that breaks them is never
    // remembered.
    if (!validate_document_agent_tool_state(*tool_state, budget.max_draft_bytes)) {
      return broken("the tool state breaks its rules");
    }
    if (checks != nullptr) {
      checks->tool_state_canonical.reset();
      checks->tool_state_json = checkpoint.tool_state;
      checks->tool_state = std::move(*holder);
      checks->tool_state_valid = true;
      // The new count makes results remembered under the old state's count stop matching by count
      // alone.
      ++checks->tool_state_count;
      // `holder` was just moved from, so the pointer must follow the state into `checks`; the
      // rules below would otherwise read an emptied object.
      tool_state = &checks->tool_state;
      checks->max_draft_bytes = budget.max_draft_bytes;
    }
  } else if (!checks->tool_state_valid) {
    // Written by the last tool call from this very state: read already, not checked yet.
    if (!validate_document_agent_tool_state(*tool_state, budget.max_draft_bytes,
                                            checks->tool_state_draft_valid)) {
      return broken("the tool state breaks its rules");
    }
    checks->tool_state_valid = true;
  }
  // Selection and manifest come both or neither, and a ledger needs them. Selection with manifest
  // and no ledger passes; a ledger alone does not.
  const bool has_selection = checkpoint.resource_selection_hash.has_value();
  if (has_selection != checkpoint.resource_manifest_hash.has_value() ||
      (!has_selection && checkpoint.coverage_ledger_hash)) {
    return broken("the resource hashes do not go together");
  }
  // With `checks` given, `tool_state` now lies inside them, which lets the lookup recognise the
  // scope by its address instead of comparing it.
  auto tool_set = offered_tool_set_of(tool_state->scope, contract.available_tools, checks);
  if (!tool_set) return broken("the offered tools are not a set of the run");
  const bool uses = tool_set_uses_resources(*tool_set);
  if (contract.protocol_version == core::kDocumentLoopV1_2) {
    if (!uses || !has_selection ||
        checkpoint.coverage_runtime.has_value() != checkpoint.coverage_ledger_hash.has_value()) {
      return broken("the checkpoint does not fit a resource protocol run");
    }
  } else if (contract.protocol_version == core::kDocumentLoopV1_1) {
    if (!uses || !has_selection) return broken("the checkpoint does not fit a resource run");
  } else if (uses || has_selection) {
    // Every protocol version other than the two above ends in this branch, so resources are
    // accepted only under those two.
    return broken("a single-document run with resources");
  }
  if (const auto& coverage = checkpoint.coverage_runtime) {
    if (!core::coverage_runtime_estimates_valid(*coverage)) {
      return broken("the coverage estimates do not hold");
    }
    if (coverage->scheduled && !checkpoint.pending_exchange) {
      const std::uint32_t sequence = coverage->scheduled->model_call_sequence;
      // With 4 turns taken, a phase at 5 is the next call and passes. One at 4 passes only as a
      // permitted retry or a dispatched call, and 3 or 6 fails all three tests.
      const bool next_call = sequence == next_model_call_sequence(run.model_turns);
      const bool retry = view.prepared && retry_allowed(view, sequence, *view.prepared);
      if (!next_call && !retry && !call_dispatched(view, sequence)) {
        return broken("the scheduled coverage phase belongs to no model call of the run");
      }
    }
  }
  auto messages = core::read_checkpoint_messages(checkpoint);
  if (!messages) return broken("the checkpoint's messages do not read");
  // Passes a copy of the messages, because the pending exchange below still needs them. The
  // conversation must therefore hold up both without the pending turn and with it.
  if (!checkpoint_preparable(checkpoint, *messages, *tool_set, budget, checks)) {
    return broken("the conversation makes no model request");
  }
  if (!checkpoint.pending_exchange) {
    if (run.state == AgentRunState::ToolExecuting) {
      return broken("tools are executing without a pending exchange");
    }
    return {};
  }
  return check_pending_exchange(*checkpoint.pending_exchange, view, *tool_state, *tool_set,
                                std::move(*messages));
}

}  // namespace

// Checks only that the payload reads; whether the checkpoint fits its run is left to
// `validate_runtime_checkpoint`.
RunnerResult<DocumentAgentRuntimeCheckpoint> read_runtime_checkpoint(
    const storage::StoredAgentRun& stored) {
  auto checkpoint = core::read_runtime_checkpoint_payload(stored.checkpoint.payload);
  if (!checkpoint) {
    return std::unexpected(DocumentAgentRunnerError::runtime_invariant(
        "the runtime checkpoint does not read: " + checkpoint.error().message()));
  }
  return std::move(*checkpoint);
}

RunnerResult<core::JsonValue> write_runtime_checkpoint(
    const DocumentAgentRuntimeCheckpoint& checkpoint) {
  return core::runtime_checkpoint_payload(checkpoint);
}

RunnerResult<void> validate_runtime_checkpoint(const DocumentAgentRuntimeCheckpoint& checkpoint,
                                               const storage::StoredAgentRun& stored) {
  return validate(checkpoint,
                  RunView{stored.run, stored.checkpoint.prepared_model_call,
                          stored.checkpoint.next_tool_call_index, stored.events},
                  nullptr);
}

// `checks` may be updated even when the result is a failure: a tool state that passed stays
// remembered although a later rule broke, since it is valid by itself.
RunnerResult<void> validate_runtime_checkpoint(const DocumentAgentRuntimeCheckpoint& checkpoint,
                                               const storage::StoredAgentRun& stored,
                                               RunInputChecks& checks) {
  return validate(checkpoint,
                  RunView{stored.run, stored.checkpoint.prepared_model_call,
                          stored.checkpoint.next_tool_call_index, stored.events},
                  &checks);
}

std::expected<std::vector<std::string>, DocumentAgentToolCallError> offered_tool_set_of(
    const core::TaskScope& scope, std::span<const std::string> names, RunInputChecks* checks) {
  if (checks != nullptr && checks->tool_set && same_names(checks->tool_set_names, names)) {
    // The very scope it was found on is not compared again.
    const bool same_state = &scope == &checks->tool_state.scope &&
                            checks->tool_set_state_count == checks->tool_state_count;
    // A scope at another address or under another count can still match by value, so a rewritten
    // state with an unchanged scope keeps its tool set.
    if (same_state || checks->tool_set_scope == scope) return *checks->tool_set;
  }
  // A refusal is returned but not remembered, so the same names are judged anew next time.
  auto tool_set = validate_offered_tool_set(scope, names);
  if (tool_set && checks != nullptr) {
    checks->tool_set = *tool_set;
    checks->tool_set_scope = scope;
    checks->tool_set_names.assign(names.begin(), names.end());
    // Cleared first because a count left from an earlier scope could match by accident; it is set
    // again only when this scope is the one inside `checks`.
    checks->tool_set_state_count.reset();
    if (&scope == &checks->tool_state.scope) {
      checks->tool_set_state_count = checks->tool_state_count;
    }
  }
  return tool_set;
}

void take_written_tool_state(RunInputChecks& checks, const core::JsonValue& json,
                             core::DocumentAgentToolState* written) {
  if (written != nullptr) {
    // Must be worked out before the move below overwrites the old state. An old state that was
    // itself unchecked proves nothing about the draft, hence the test of its valid flag.
    const bool same_draft = checks.tool_state_valid && written->draft == checks.tool_state.draft &&
                            written->scope == checks.tool_state.scope;
    checks.tool_state = std::move(*written);
    // With the JSON recorded below and this flag cleared, the next validation skips the reading
    // but still runs the rules. The draft bound is left as it was, so that holds only under the
    // same bound.
    checks.tool_state_valid = false;
    checks.tool_state_draft_valid = same_draft;
    ++checks.tool_state_count;
  }
  // Reached for a null `written` too; the state, its valid flag and its count then stay as they
  // are.
  checks.tool_state_json = json;
  checks.tool_state_canonical = true;
}

bool tool_state_json_canonical(RunInputChecks& checks) {
  if (!checks.tool_state_canonical) {
    // Writing the whole state out is the costly part, so the answer is kept until a newly read
    // state clears it. Without remembered JSON the answer is false.
    checks.tool_state_canonical =
        checks.tool_state_json && core::to_json_value(checks.tool_state) == *checks.tool_state_json;
  }
  return *checks.tool_state_canonical;
}

const core::DocumentAgentToolState* tool_state_of(const DocumentAgentRuntimeCheckpoint& checkpoint,
                                                  const RunInputChecks* checks,
                                                  std::optional<core::DocumentAgentToolState>& holder) {
  // Neither the draft bound nor the valid flag is looked at, so the state returned has been read
  // but may still await its rules. The pointer holds until `checks` or `holder` changes.
  if (checks != nullptr && checks->tool_state_json &&
      *checks->tool_state_json == checkpoint.tool_state) {
    return &checks->tool_state;
  }
  auto read = core::read_checkpoint_tool_state(checkpoint);
  if (!read) return nullptr;
  holder = std::move(*read);
  return &*holder;
}

RunnerResult<void> validate_new_run_checkpoint(const DocumentAgentRuntimeCheckpoint& checkpoint,
                                               const core::AgentRun& run) {
  // The view keeps a reference to the optional, so the empty one needs storage of its own. Without
  // identity and events, a scheduled phase can only pass as the next call: sequence 1 for a run
  // with 0 turns.
  static const std::optional<core::PreparedModelCallIdentity> kNone;
  return validate(checkpoint, RunView{run, kNone, std::nullopt, {}}, nullptr);
}

core::JsonValue model_call_event_payload(const core::PreparedModelCallIdentity& identity,
                                         bool with_uncertain_id) {
  // `modelCallId` and `modelCallSequence` are the names the marker and dispatch lookups above read
  // from events, so they must change together.
  core::JsonObject payload{{"modelCallId", identity.idempotency_key},
                           {"modelCallSequence", identity.sequence},
                           {"requestHash", identity.request_hash}};
  if (with_uncertain_id) payload.insert_or_assign("uncertainModelCallId", identity.idempotency_key);
  return core::JsonValue(std::move(payload));
}

bool is_uncertain_call_retry_event(std::string_view idempotency_key, const AgentRunEvent& event) {
  return retry_marker(idempotency_key, event);
}

// Applies the same rule that validation applies to a scheduled phase, so a retry allowed here does
// not fail there over its sequence.
bool uncertain_call_retry_allowed(const storage::StoredAgentRun& stored,
                                  std::uint64_t phase_sequence,
                                  const core::PreparedModelCallIdentity& identity) {
  return retry_allowed(RunView{stored.run, stored.checkpoint.prepared_model_call,
                               stored.checkpoint.next_tool_call_index, stored.events},
                       phase_sequence, identity);
}

// Either tool is enough. Validation uses the answer to require resource hashes under the resource
// protocols and to refuse them under others.
bool tool_set_uses_resources(std::span<const std::string> tool_set) {
  return tool_set_contains(tool_set, kSubmitFragmentMaps) ||
         tool_set_contains(tool_set, kInspectResources);
}

}  // namespace orbel::desktop::agent
