/*
 * Takes one model call from the checkpoint's messages to a stored result. The request is rebuilt
 * and hashed, recorded as prepared, marked as dispatched and only then sent, so a later attempt
 * can tell from the stored sequence, hash and last event whether the call is still unsent, may be
 * retried or has an unknown fate. A usable reply becomes the checkpoint's pending exchange, from
 * which the loop starts the tools; other replies and refusals end the run or interrupt it. Each
 * write answers a newer run, and the steps after it must use that one.
 */
#include "agent/runner/model_call_internal.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "agent/coverage/coverage_calls_internal.hpp"
#include "agent/runner/document_loop_internal.hpp"
#include "agent/runner/runtime_checkpoint_internal.hpp"
#include "agent/tools/model_request_prep_internal.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "agent/tools/tool_turn_internal.hpp"
#include "diagnostics/client_debug.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"

namespace orbel::desktop::agent {
namespace {

using Kind = DocumentAgentRunnerError::Kind;
using Class = ModelCallFailureClass::Kind;

// Passes on the shared run as it is, with storage errors turned into the runner's own.
RunnerResult<storage::SharedAgentRun> stored_or_error(
    storage::StorageResult<storage::SharedAgentRun> result) {
  if (!result) return runner_storage_failure(std::move(result).error());
  return std::move(*result);
}

// The same for a transaction that answers a run of its own, which nothing else holds.
RunnerResult<storage::SharedAgentRun> stored_or_error(
    storage::StorageResult<storage::StoredAgentRun> result) {
  if (!result) return runner_storage_failure(std::move(result).error());
  return std::make_shared<const storage::StoredAgentRun>(std::move(*result));
}

// Stays at the maximum instead of wrapping to 0, which would name a call long past.
std::uint32_t next_sequence(std::uint32_t model_turns) {
  return model_turns == std::numeric_limits<std::uint32_t>::max() ? model_turns : model_turns + 1;
}

// The place from which an interrupted run goes on. The checkpoint sequence is one past the last
// stored event, for the event the interruption itself is about to add: after event 12 it is 13.
// `stored` must therefore be the run of the latest write.
core::ResumeCursor model_waiting_cursor(const storage::StoredAgentRun& stored,
                                        const core::PreparedModelCallIdentity& identity) {
  core::ResumeCursor cursor;
  cursor.resume_state = core::ResumeState::ModelWaiting;
  cursor.checkpoint_sequence = stored.checkpoint.event_sequence + 1;
  cursor.model_call_sequence = identity.sequence;
  return cursor;
}

// One state change of a copy of the run by `step`, stored with the checkpoint.
template <class Step>
RunnerResult<storage::SharedAgentRun> state_change(RunnerContext& context,
                                                   const storage::StoredAgentRun& stored,
                                                   const core::DocumentAgentRuntimeCheckpoint& cp,
                                                   core::JsonValue payload, Step step) {
  core::AgentRun next = stored.run;
  if (auto moved = step(next, context.clock.now()); !moved) {
    return runner_failure(Kind::RunTransitionRefused, moved.error().debug_string());
  }
  auto checkpoint = ORBEL_TRY(write_runtime_checkpoint(cp));
  return stored_or_error(storage::transition_agent_run(context.repository, next,
                                                       storage::AgentRunEventType::StateChanged,
                                                       std::move(payload), std::move(checkpoint)));
}

// Ends the run on the reply of its dispatched call: `step` moves it to failed or
// contextExhausted, and the repository records the call as completed with the new state.
template <class Step>
RunnerResult<storage::SharedAgentRun> complete_ending(
    RunnerContext& context, const storage::StoredAgentRun& stored,
    const core::DocumentAgentRuntimeCheckpoint& cp,
    std::optional<storage::TaskFailureReason> reason, Step step) {
  core::AgentRun next = stored.run;
  if (auto moved = step(next, context.clock.now()); !moved) {
    return runner_failure(Kind::RunTransitionRefused, moved.error().debug_string());
  }
  auto checkpoint = ORBEL_TRY(write_runtime_checkpoint(cp));
  // Without a reason the call is completed all the same, only through the transaction that records
  // none.
  if (reason) {
    return stored_or_error(storage::complete_model_call_with_failure_reason(
        context.repository, next, std::move(checkpoint), *reason));
  }
  return stored_or_error(storage::complete_model_call_without_failure_reason(
      context.repository, next, std::move(checkpoint)));
}

// Stores two changes in turn: the refused call is completed while the run keeps its state, then
// the run is interrupted. If the second fails, the first remains stored.
RunnerResult<storage::SharedAgentRun> interrupt_for_quota(
    RunnerContext& context, const storage::StoredAgentRun& stored,
    core::DocumentAgentRuntimeCheckpoint& checkpoint,
    const core::PreparedModelCallIdentity& identity) {
  // Without a coverage runtime there is no phase to move, and the call is simply completed.
  if (auto& coverage = checkpoint.coverage_runtime) {
    // The phase moves to the call that will carry it once quota is back.
    if (!coverage->scheduled || identity.sequence < 0 ||
        identity.sequence > std::numeric_limits<std::uint32_t>::max() ||
        static_cast<std::uint32_t>(identity.sequence) != coverage->scheduled->model_call_sequence) {
      return runner_failure(Kind::RuntimeInvariant,
                            "the quota-refused call carried no scheduled phase");
    }
    // With 4 turns counted and call 4 refused, the phase moves to call 5. This has to happen
    // before the checkpoint is written below, since both stored changes must carry the new number.
    coverage->scheduled->model_call_sequence = next_sequence(stored.run.model_turns);
  }
  auto payload = ORBEL_TRY(write_runtime_checkpoint(checkpoint));
  auto completed = ORBEL_TRY(stored_or_error(storage::transition_agent_run(
      context.repository, stored.run, storage::AgentRunEventType::ModelCallCompleted,
      model_call_event_payload(identity), std::move(payload))));
  // Built from the completed run, not from `stored`, whose event sequence the completion above has
  // already passed.
  const core::ResumeCursor cursor = model_waiting_cursor(*completed, identity);
  return state_change(
      context, *completed, checkpoint,
      core::JsonValue(core::JsonObject{{"interruptionReason", "quota_insufficient"}}),
      [&](core::AgentRun& run, core::Timestamp now) {
        return core::run_interrupt(run, core::AgentRunInterruptionReason::QuotaInsufficient, cursor,
                                   now);
      });
}

}  // namespace

// Sorts an error by what may be concluded about the call: refused for good, refused until quota is
// back, or unknown. The second value is read only for the Byok class and must match the numbering
// of storage::TaskFailureReason, which byok_failure_reason casts it to.
ModelCallFailureClass model_call_failure_class(AccountErrorKind kind) {
  using K = AccountErrorKind;
  switch (kind) {
    case K::ByokNotConfigured:
      return {Class::Byok, 0};
    case K::ByokCredentialUnavailable:
      return {Class::Byok, 1};
    case K::ByokRequestRejected:
      return {Class::Byok, 2};
    case K::ByokRateLimited:
      return {Class::Byok, 3};
    case K::ByokModelIncompatible:
      return {Class::Byok, 4};
    case K::ByokContextTooLarge:
      return {Class::Byok, 5};
    // Refusals that a second send would meet again.
    case K::NotConfigured:
    case K::AgentAccessDenied:
    case K::AgentRateLimited:
    case K::GatewayRequestRejected:
    case K::RequestTooLarge:
    case K::ContextTooLarge:
    case K::StateUnavailable:
      return {Class::Failed, 0};
    case K::AgentQuotaExceeded:
    case K::PersonalQuotaExceeded:
      return {Class::QuotaExhausted, 0};
    // Kinds not listed, including ones added later, count as possibly processed, so the run is
    // interrupted and not failed.
    default:
      return {Class::Uncertain, 0};
  }
}

std::optional<storage::TaskFailureReason> byok_failure_reason(std::uint8_t code) {
  // Pins both ends of the range; the values between them must keep the order of the codes in
  // model_call_failure_class for the cast to name the right reason.
  static_assert(static_cast<int>(storage::TaskFailureReason::ByokNotConfigured) == 0 &&
                static_cast<int>(storage::TaskFailureReason::ByokContextTooLarge) == 5);
  // A code past the last reason gives none, and the run then fails without a stated reason.
  if (code > 5) return std::nullopt;
  return static_cast<storage::TaskFailureReason>(code);
}

// How many tool calls the next reply may hold: the per-turn limit or what is left of the run's
// total, whichever is smaller. With 18 of 20 calls used and 5 allowed per turn, the answer is 2.
std::uint64_t turn_tool_call_limit(const core::DocumentAgentBudget& budget,
                                   std::uint32_t tool_calls) {
  const std::uint64_t left =
      tool_calls > budget.max_tool_calls ? 0 : budget.max_tool_calls - tool_calls;
  return std::min<std::uint64_t>(budget.max_tool_calls_per_model_turn, left);
}

// Builds what is sent, with its own copy of the key. Nothing comes back when the request has no
// JSON form, which run_model_call turns into a pause.
std::optional<ModelRequestPayload> prepare_model_request_payload(
    std::string_view idempotency_key, const core::DocumentAgentModelRequest& request) {
  auto value = core::document_agent_model_request_to_value(request);
  if (!value) return std::nullopt;
  return ModelRequestPayload{std::string(idempotency_key), std::move(*value)};
}

std::expected<std::string, ModelCallFailureClass> dispatch_model_call(
    AgentModelClient& model, const ModelRequestPayload& payload) {
  ModelCallResult reply =
      model.request_model_json(payload.idempotency_key, payload.request, kModelCallTimeLimit);
  // From here on only the failure class is left of the error; callers decide by that alone.
  if (!reply) return std::unexpected(model_call_failure_class(reply.error().kind));
  diagnostics::record_model_debug_response(
      kModelCallDebugOperation, payload.idempotency_key,
      reply->request_id ? std::optional<std::string_view>(*reply->request_id) : std::nullopt,
      reply->body);
  // The caller gets a copy, because the reply's own buffer is wiped below.
  std::string body(reply->body.data(), reply->body.size());
  // Growing to the capacity stays within the same buffer and brings the bytes past the old end
  // into the range wiped next.
  reply->body.resize(reply->body.capacity());
  core::secure_wipe(std::span<char>(reply->body.data(), reply->body.size()));
  return body;
}

// Makes or resumes the call of a modelWaiting run and answers the run as last stored. An
// interrupted, failed or context-exhausted run is a normal result here; errors mean that a check
// or a write did not go through. `checkpoint` is changed in place, and `checks` may be null, in
// which case the checkpoint is read and validated without shared results.
RunnerResult<storage::SharedAgentRun> run_model_call(
    RunnerContext& context, const storage::StoredAgentRun& stored,
    core::DocumentAgentRuntimeCheckpoint& checkpoint, AgentModelClient& model,
    RunInputChecks* checks) {
  const core::DocumentAgentRunContract& contract = stored.run.contract;
  const core::DocumentAgentBudget& budget = contract.budget;
  std::optional<core::DocumentAgentToolState> holder;
  const core::DocumentAgentToolState* tool_state =
      checks != nullptr ? &checks->tool_state : tool_state_of(checkpoint, nullptr, holder);
  if (!tool_state)
    return runner_failure(Kind::ContractMismatch, "the checkpoint's tool state does not read");
  auto tool_set = offered_tool_set_of(tool_state->scope, contract.available_tools, checks);
  if (!tool_set)
    return runner_failure(Kind::ContractMismatch, "the offered tools are not a set of the run");

  auto messages = core::read_checkpoint_messages(checkpoint);
  if (!messages)
    return runner_failure(Kind::ContractMismatch, "the checkpoint's messages do not read");
  auto request = prepare_model_request(std::move(*messages), *tool_set, budget);
  if (!request) {
    // Only an oversized conversation is an ordinary end of the run. Any other rejection means the
    // stored messages do not fit the contract.
    if (request.error() != ModelRequestRejection::OverBudget) {
      return runner_failure(Kind::ContractMismatch, "the conversation makes no model request");
    }
    if (stored.checkpoint.prepared_model_call) {
      // A prepared call must be sent or abandoned, never dropped with the run.
      return runner_failure(Kind::RunTransitionRefused,
                            "context exhausted with a prepared model call");
    }
    // No call exists at this point, so a plain state change ends the run; complete_ending is for a
    // call that has been sent.
    return state_change(context, stored, checkpoint, core::JsonValue(nullptr),
                        core::run_exhaust_context);
  }
  // Ties a prepared call to its content: the call may be sent later only if the request rebuilt
  // from the checkpoint still has the same hash.
  auto hash = core::model_request_sha256_hex(*request);
  if (!hash) return runner_failure(Kind::ContractMismatch, "the model request cannot be hashed");

  // The run as the last write left it: the step's own until this call writes.
  storage::SharedAgentRun written;
  // Points at the caller's run until a write happens, then into `written`, which keeps the newer
  // run alive.
  const storage::StoredAgentRun* latest = &stored;
  bool retry = false;
  const std::int64_t turns = latest->run.model_turns;
  // The stored sequence tells how far an earlier attempt came. With 3 turns counted, call 4 was
  // prepared but not sent, and call 3 was sent. Call 3 is sent again only if the hash matches and
  // the last event asks for that retry; any other number, or call 4 with a different hash, is an
  // error.
  if (const auto& prepared = latest->checkpoint.prepared_model_call; !prepared) {
    auto payload = ORBEL_TRY(write_runtime_checkpoint(checkpoint));
    auto created = ORBEL_TRY(stored_or_error(storage::prepare_model_call(
        context.repository, contract.run_id, *hash, std::move(payload))));
    written = std::move(created);
    latest = written.get();
    if (!latest->checkpoint.prepared_model_call) {
      return runner_failure(Kind::RuntimeInvariant, "the prepared model call was not recorded");
    }
  } else if (prepared->sequence == turns + 1 && prepared->request_hash == *hash) {
    // Prepared before a stop, never sent: sent now as the first time.
  } else if (prepared->sequence == turns && prepared->request_hash == *hash &&
             !latest->events.empty() &&
             is_uncertain_call_retry_event(prepared->idempotency_key, latest->events.back())) {
    // The call is already counted as dispatched, so the marking step below must be skipped.
    retry = true;
  } else if (prepared->sequence == turns) {
    // Sent once with no recorded answer and no retry asked for: whether it was processed is
    // unknown, so it is never sent again on its own.
    return interrupt_uncertain_model_call(context, *latest, checkpoint, *prepared);
  } else {
    return runner_failure(Kind::RuntimeInvariant,
                          "the prepared model call belongs to another request");
  }
  // Copied by value, because marking the call as dispatched replaces the run that holds it.
  const core::PreparedModelCallIdentity identity = *latest->checkpoint.prepared_model_call;

  // Built before the call is marked as dispatched, so a first call that cannot be put into JSON
  // pauses the run while still unsent.
  auto payload = prepare_model_request_payload(identity.idempotency_key, *request);
  if (!payload) {
    const core::ResumeCursor cursor = model_waiting_cursor(*latest, identity);
    return state_change(context, *latest, checkpoint,
                        core::JsonValue(core::JsonObject{{"interruptionReason", "manual_pause"}}),
                        [&](core::AgentRun& run, core::Timestamp now) {
                          return core::run_interrupt(
                              run, core::AgentRunInterruptionReason::ManualPause, cursor, now);
                        });
  }

  // The mark must be stored before the request leaves. Were it sent first, a stop in between would
  // leave a call that looks unsent and would be sent a second time.
  if (!retry) {
    auto cp = ORBEL_TRY(write_runtime_checkpoint(checkpoint));
    auto dispatched = ORBEL_TRY(stored_or_error(storage::mark_model_call_dispatched(
        context.repository, contract.run_id, identity.sequence, identity.idempotency_key,
        identity.request_hash, std::move(cp))));
    written = std::move(dispatched);
    latest = written.get();
  }

  auto body = dispatch_model_call(model, *payload);
  if (!body) {
    const ModelCallFailureClass failure = body.error();
    switch (failure.kind) {
      case Class::Byok:
      case Class::Failed: {
        // A reason is stored only for the Byok class; the other refusals end the run without one.
        const auto reason =
            failure.kind == Class::Byok ? byok_failure_reason(failure.byok_code) : std::nullopt;
        return complete_ending(context, *latest, checkpoint, reason, core::run_fail);
      }
      case Class::QuotaExhausted:
        return interrupt_for_quota(context, *latest, checkpoint, identity);
      // Leaves the switch for the interruption below, as it is unknown whether the request was
      // processed.
      case Class::Uncertain:
        break;
    }
    return interrupt_uncertain_model_call(context, *latest, checkpoint, identity);
  }

  const std::uint64_t limit = turn_tool_call_limit(budget, latest->run.tool_calls);
  auto turn = parse_gateway_tool_turn(*body, *tool_set, limit);
  // An answer came but cannot be read as a turn within the limit, so it is treated like a missing
  // one: the run is interrupted and the call stays open to a decision.
  if (!turn) return interrupt_uncertain_model_call(context, *latest, checkpoint, identity);

  // A readable reply whose tool calls do not fit the scheduled coverage phase fails the run, with
  // the call recorded as completed.
  if (!is_scheduled_coverage_call(checkpoint, *tool_set, turn->tool_calls)) {
    return complete_ending(context, *latest, checkpoint, std::nullopt, core::run_fail);
  }
  // The reply's own counts: the provider's prompt and completion tokens arrive as these too.
  if (turn->usage.input_tokens > budget.max_model_input_tokens ||
      turn->usage.output_tokens > budget.max_model_output_tokens) {
    // Only counts above a limit end the run here: with a limit of 1,000 output tokens, 1,000 pass
    // and 1,001 do not.
    return complete_ending(context, *latest, checkpoint, std::nullopt, core::run_exhaust_context);
  }

  core::PendingToolExchange exchange;
  exchange.model_call_sequence = identity.sequence;
  exchange.model_call_id = identity.idempotency_key;
  exchange.request_hash = identity.request_hash;
  exchange.gateway_request_id = turn->request_id;
  exchange.model = turn->model;
  core::set_pending_calls(exchange, turn->tool_calls);
  // One empty slot for each call. The loop refuses to start a batch in which a slot is already
  // filled.
  exchange.results.assign(turn->tool_calls.size(), std::nullopt);
  // The reply's turn is checked in place; a refused one leaves the checkpoint as it was.
  std::optional<core::PendingToolExchange> previous =
      std::exchange(checkpoint.pending_exchange, std::move(exchange));
  // Checked against the latest run, since the caller's `stored` does not yet show this call as
  // dispatched.
  const bool valid = checks != nullptr ? validate_runtime_checkpoint(checkpoint, *latest, *checks)
                                             .has_value()
                                       : validate_runtime_checkpoint(checkpoint, *latest).has_value();
  if (!valid) {
    // Must come before the interruption, which is handed this checkpoint and must not see the
    // refused turn.
    checkpoint.pending_exchange = std::move(previous);
    return interrupt_uncertain_model_call(context, *latest, checkpoint, identity);
  }

  auto cp = ORBEL_TRY(write_runtime_checkpoint(checkpoint));
  // The run's state stays modelWaiting. The loop's next pass finds the pending exchange in the
  // checkpoint and moves on to toolExecuting.
  return stored_or_error(storage::transition_agent_run(
      context.repository, latest->run, storage::AgentRunEventType::ModelCallCompleted,
      model_call_event_payload(identity), std::move(cp)));
}

}  // namespace orbel::desktop::agent
