/*
 * Checks a proposed step of an agent run against the run's stored checkpoint and event history,
 * and derives the numbers the next step needs. Nothing is written here: callers pass in a
 * StoredAgentRun and get back a verdict, an index, a sequence number or an interruption reason.
 * The payload helpers at the top read event JSON leniently, and the public functions turn absent
 * or mistyped members into refusals where they matter. The central question is whether the
 * prepared model call was already dispatched, since that decides which state changes, completions
 * and startup reasons are possible.
 */
#include "orbel/storage/tasks/run_ledger.hpp"

#include <limits>

namespace orbel::storage {

namespace {

using core::AgentRunState;
using core::JsonValue;
using Type = AgentRunEventType;

// A payload that is not an object and an object without the key both give null, so callers handle
// one "not there" case.
const JsonValue* member(const JsonValue& payload, std::string_view key) {
  const core::JsonObject* object = payload.if_object();
  return object ? object->find(key) : nullptr;
}

std::optional<std::int64_t> int_member(const JsonValue& payload, std::string_view key) {
  const JsonValue* value = member(payload, key);
  if (!value) return std::nullopt;
  const core::JsonNumber* number = value->if_number();
  if (!number) return std::nullopt;
  return number->as_i64();
}

const std::string* string_member(const JsonValue& payload, std::string_view key) {
  const JsonValue* value = member(payload, key);
  return value ? value->if_string() : nullptr;
}

// Three-valued on purpose: callers compare with optional(true), so an absent or non-boolean flag
// counts as "not true" instead of as false.
std::optional<bool> bool_member(const JsonValue& payload, std::string_view key) {
  const JsonValue* value = member(payload, key);
  if (!value || !value->is_bool()) return std::nullopt;
  return value->as_bool();
}

// Interrupted is not listed, so an interruption does not need the prepared call to be abandoned
// first. A state added to the enum falls into the default and counts as neither ending nor
// blocking until it is listed here.
bool ends_or_blocks(AgentRunState state) {
  switch (state) {
    case AgentRunState::ScopeChangeRequired:
    case AgentRunState::CompletedAccepted:
    case AgentRunState::CompletedNoChange:
    case AgentRunState::CompletedRejected:
    case AgentRunState::CompletedSuperseded:
    case AgentRunState::BudgetExhausted:
    case AgentRunState::ContextExhausted:
    case AgentRunState::Failed:
    case AgentRunState::Cancelled:
      return true;
    default:
      return false;
  }
}

StorageError step_refused() {
  return StorageError::invalid_data(
      "Document Agent Run event does not match its state-machine step");
}

StorageError cursor_refused() {
  return StorageError::invalid_data(
      "Document Agent tool checkpoint cannot derive its next-call index");
}

StorageResult<std::optional<std::uint64_t>> within_turn_budget(std::uint64_t index,
                                                               std::uint32_t budget) {
  // The bound is inclusive because the index names the next call, not the last one. With a budget
  // of 3, index 3 means three calls are done and is accepted, while 4 is refused.
  if (index > budget) {
    return std::unexpected(
        StorageError::invalid_data("Document Agent exhausted the per-turn tool-call budget"));
  }
  return std::optional<std::uint64_t>(index);
}

}  // namespace

// Two payloads are equal only if sequence, id and request hash are all present and the same.
// Payloads that both lack a member are therefore not equal, which keeps two incomplete events from
// matching each other.
bool payload_model_call_identity_eq(const JsonValue& a, const JsonValue& b) {
  const auto seq_a = int_member(a, "modelCallSequence");
  const auto seq_b = int_member(b, "modelCallSequence");
  // Presence is compared first, so seq_b is dereferenced only when both values exist.
  if (seq_a.has_value() != seq_b.has_value() || (seq_a && *seq_a != *seq_b)) return false;
  for (std::string_view key : {"modelCallId", "requestHash"}) {
    const std::string* text_a = string_member(a, key);
    const std::string* text_b = string_member(b, key);
    if ((text_a == nullptr) != (text_b == nullptr) || (text_a && *text_a != *text_b)) return false;
  }
  // Checking `a` is enough: the comparisons above already proved that `b` has the same members.
  return seq_a && string_member(a, "modelCallId") && string_member(a, "requestHash");
}

// The payload's modelCallId is compared with the checkpoint's idempotency key; all three members
// must be present.
bool payload_matches_prepared_call(const StoredAgentRun& stored, const JsonValue& payload) {
  const auto& prepared = stored.checkpoint.prepared_model_call;
  if (!prepared) return false;
  const auto sequence = int_member(payload, "modelCallSequence");
  const std::string* id = string_member(payload, "modelCallId");
  const std::string* hash = string_member(payload, "requestHash");
  return sequence && id && hash && *sequence == prepared->sequence &&
         *id == prepared->idempotency_key && *hash == prepared->request_hash;
}

bool prepared_call_dispatched(const StoredAgentRun& stored) {
  const auto& prepared = stored.checkpoint.prepared_model_call;
  if (!prepared) return false;
  // Dispatch events of earlier calls are passed over, because their identity differs from the
  // prepared one. A match needs the idempotencyKey member as well as the three identity members.
  for (auto it = stored.events.rbegin(); it != stored.events.rend(); ++it) {
    if (it->event_type != Type::ModelCallDispatched) continue;
    const std::string* key = string_member(it->payload, "idempotencyKey");
    if (payload_matches_prepared_call(stored, it->payload) && key &&
        *key == prepared->idempotency_key) {
      return true;
    }
  }
  return false;
}

// Allows one tool batch per completed model call. The payload must name the latest completed call,
// and no later state change may already have started a batch for it. If call 2 completed at event
// 10 and event 11 carries toolBatchStarted = true for call 2, a second start for call 2 is
// refused.
bool tool_batch_may_start(const StoredAgentRun& stored, const JsonValue& payload) {
  if (stored.checkpoint.prepared_model_call) return false;
  auto completed = stored.events.rend();
  for (auto it = stored.events.rbegin(); it != stored.events.rend(); ++it) {
    if (it->event_type == Type::ModelCallCompleted) {
      completed = it;
      break;
    }
  }
  if (completed == stored.events.rend()) return false;
  if (!payload_model_call_identity_eq(completed->payload, payload)) return false;
  for (const AgentRunEvent& event : stored.events) {
    // Compares event sequence numbers, not positions, so only events recorded after the completion
    // count.
    if (event.sequence <= completed->sequence || event.event_type != Type::StateChanged) continue;
    if (bool_member(event.payload, "toolBatchStarted") == std::optional<bool>(true) &&
        payload_model_call_identity_eq(completed->payload, event.payload)) {
      return false;
    }
  }
  return true;
}

// Restricts only moves to an ending or blocking state while a call is prepared. Once that call was
// dispatched, Cancelled is the only such state left. In either case the payload must set
// preparedCallAbandoned and identify the prepared call, so the call is never dropped silently.
bool state_change_allowed_with_prepared_call(const StoredAgentRun& stored, AgentRunState next_state,
                                             const JsonValue& payload) {
  if (!ends_or_blocks(next_state) || !stored.checkpoint.prepared_model_call) return true;
  if (next_state != AgentRunState::Cancelled && prepared_call_dispatched(stored)) return false;
  return bool_member(payload, "preparedCallAbandoned") == std::optional<bool>(true) &&
         payload_matches_prepared_call(stored, payload);
}

StorageStatus check_run_event_step(const StoredAgentRun& stored, const core::AgentRun& next,
                                   AgentRunEventType type, const JsonValue& payload) {
  const core::AgentRun& s = stored.run;
  const bool counters_kept = next.model_turns == s.model_turns && next.tool_calls == s.tool_calls;
  // Refusal is the default: a case that breaks without setting this rejects the event.
  bool accepted = false;
  switch (type) {
    // These types are refused here whatever the next run looks like.
    case Type::RunCreated:
    case Type::ModelCallPrepared:
    case Type::ModelCallDispatched:
    case Type::UncertainResponseAbandoned:
      break;
    case Type::CheckpointUpdated:
    case Type::UserGuidanceQueued:
      accepted = counters_kept && next.state == s.state;
      break;
    case Type::ToolCallCompleted:
      // Exactly one call is counted per event: from tool_calls 4, only 5 is accepted.
      accepted = next.tool_calls == s.tool_calls + 1 && next.model_turns == s.model_turns &&
                 s.state == AgentRunState::ToolExecuting &&
                 next.state == AgentRunState::ToolExecuting;
      break;
    case Type::ModelCallCompleted:
      // The turn counter must stay unchanged here too, so a completion event that also raises
      // model_turns is refused.
      accepted = prepared_call_dispatched(stored) && s.state == AgentRunState::ModelWaiting &&
                 next.state == AgentRunState::ModelWaiting &&
                 payload_matches_prepared_call(stored, payload) && counters_kept;
      break;
    case Type::ModelCallUncertain:
      accepted = prepared_call_dispatched(stored) && s.state == AgentRunState::ModelWaiting &&
                 next.state == AgentRunState::Interrupted &&
                 payload_matches_prepared_call(stored, payload) && counters_kept;
      break;
    case Type::StateChanged: {
      if (!counters_kept || next.state == s.state) break;
      if (prepared_call_dispatched(stored) && s.state == AgentRunState::ModelWaiting &&
          next.state == AgentRunState::Interrupted) {
        break;  // an interruption after the dispatch is recorded as model_call_uncertain
      }
      const bool batch_start =
          s.state == AgentRunState::ModelWaiting && next.state == AgentRunState::ToolExecuting;
      const auto flag = bool_member(payload, "toolBatchStarted");
      // The flag may be missing unless a batch starts, but when present it must tell the truth.
      // ModelWaiting to ToolExecuting without the flag is refused, and so is a true flag on any
      // other transition.
      if (flag ? *flag != batch_start : batch_start) break;
      if (batch_start && !tool_batch_may_start(stored, payload)) break;
      accepted = state_change_allowed_with_prepared_call(stored, next.state, payload);
      break;
    }
  }
  if (!accepted) return std::unexpected(step_refused());
  return {};
}

// An empty optional means the next checkpoint has no tool cursor, which is a valid result and
// distinct from an error. The cursor survives an interruption only if the run is to resume in
// ToolExecuting.
StorageResult<std::optional<std::uint64_t>> derive_tool_call_cursor(const StoredAgentRun& stored,
                                                                    const core::AgentRun& next,
                                                                    AgentRunEventType type) {
  const std::optional<std::uint64_t>& current = stored.checkpoint.next_tool_call_index;
  const std::uint32_t budget = next.contract.budget.max_tool_calls_per_model_turn;
  const AgentRunState from = stored.run.state;
  if (next.state == AgentRunState::Interrupted) {
    if (!next.interruption ||
        next.interruption->cursor.resume_state != core::ResumeState::ToolExecuting) {
      return std::optional<std::uint64_t>();
    }
    const auto& index = next.interruption->cursor.next_tool_call_index;
    // Compares optionals, so an index that appears or vanishes during the interruption is refused
    // just like a changed number.
    if (index != current) {
      return std::unexpected(StorageError::invalid_data(
          "Document Agent interruption changed its tool checkpoint index"));
    }
    if (!index) return std::optional<std::uint64_t>();
    return within_turn_budget(*index, budget);
  }
  if (next.state != AgentRunState::ToolExecuting) return std::optional<std::uint64_t>();
  // Entering ToolExecuting from ModelWaiting starts a new batch at index 0, whatever index was
  // stored before.
  if (from == AgentRunState::ModelWaiting) {
    if (type != Type::StateChanged) return std::unexpected(cursor_refused());
    return std::optional<std::uint64_t>(0);
  }
  if (from != AgentRunState::ToolExecuting) return std::unexpected(cursor_refused());
  switch (type) {
    case Type::CheckpointUpdated:
    case Type::UserGuidanceQueued:
      if (!current) return std::optional<std::uint64_t>();
      return within_turn_budget(*current, budget);
    case Type::ToolCallCompleted:
      if (!current) {
        return std::unexpected(
            StorageError::invalid_data("Document Agent tool checkpoint has no next-call index"));
      }
      // Must come before the addition: an unsigned wrap would give 0, which passes the budget
      // check and would restart the batch.
      if (*current == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(
            StorageError::invalid_data("Document Agent tool checkpoint index overflow"));
      }
      return within_turn_budget(*current + 1, budget);
    default:
      return std::unexpected(cursor_refused());
  }
}

// Takes the largest number seen in the run's turn count, the prepared call and the events, then
// adds one. With 3 turns, a prepared call 4 and an event naming 5, the result is 6, so no recorded
// number is reused.
StorageResult<std::int64_t> next_model_call_sequence(const StoredAgentRun& stored) {
  std::int64_t largest = stored.run.model_turns;
  if (const auto& prepared = stored.checkpoint.prepared_model_call;
      prepared && prepared->sequence > largest) {
    largest = prepared->sequence;
  }
  for (const AgentRunEvent& event : stored.events) {
    std::optional<std::int64_t> value;
    switch (event.event_type) {
      case Type::ModelCallPrepared:
      case Type::ModelCallDispatched:
      case Type::ModelCallCompleted:
      case Type::ModelCallUncertain:
        value = int_member(event.payload, "modelCallSequence");
        break;
      case Type::UncertainResponseAbandoned:
        // This event names the number of the following call under another key, and that number
        // counts as taken.
        value = int_member(event.payload, "nextModelCallSequence");
        break;
      default:
        break;
    }
    if (!value) continue;
    // Sequences start at 1. A missing or non-numeric member is skipped above, but zero or a
    // negative number fails the whole derivation.
    if (*value < 1) {
      return std::unexpected(
          StorageError::invalid_data("Document Agent event has an invalid model call sequence"));
    }
    if (*value > largest) largest = *value;
  }
  // Tested before adding, since signed overflow is undefined behaviour.
  if (largest == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(
        StorageError::invalid_data("Document Agent model call sequence overflow"));
  }
  return largest + 1;
}

StorageResult<StartupInterruption> startup_interruption_reason(const StoredAgentRun& stored) {
  if (stored.events.empty()) {
    return std::unexpected(StorageError::invalid_data("Document Agent Run has no creation event"));
  }
  const auto& prepared = stored.checkpoint.prepared_model_call;
  // A dispatched call still held in the checkpoint has no settled outcome, so its key is reported
  // with the reason. A call that was only prepared gets the default interruption.
  if (prepared && prepared_call_dispatched(stored)) {
    return StartupInterruption{core::AgentRunInterruptionReason::ModelCallUncertain,
                               prepared->idempotency_key};
  }
  return StartupInterruption{};
}

}  // namespace orbel::storage
