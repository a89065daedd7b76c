// Run checkpoints: construction, consistency rules, hash, and the runtime payload.

#include "orbel/core/agent/run_checkpoint.hpp"

#include <utility>

#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

// The one member of type u8 (the failure counter) reads with the u8 range.
ORBEL_DECLARE_JSON_CODEC(std::uint8_t)

JsonStatus JsonCodec<std::uint8_t>::read(JsonIn& in, std::uint8_t& out) {
  // Takes the full 64-bit number first and narrows it afterwards, so 256 arrives intact and is
  // refused instead of wrapping to 0.
  auto value = ORBEL_TRY(in.read_u64());
  if (value > 0xFF) {
    return std::unexpected(in.invalid_value(JsonUnexpected::unsigned_integer(value), "u8"));
  }
  out = static_cast<std::uint8_t>(value);
  return {};
}
void JsonCodec<std::uint8_t>::write(std::string& out, const std::uint8_t& value) {
  write_json_u64(out, value);
}
JsonValue JsonCodec<std::uint8_t>::to_value(const std::uint8_t& value) {
  return JsonValue(static_cast<std::uint64_t>(value));
}

namespace {

using Kind = DomainError::Kind;

std::unexpected<DomainError> invalid(std::string_view text) {
  return std::unexpected(DomainError::with_text(Kind::InvalidAgentRun, std::string(text)));
}

// Ties JSON keys to members through member pointers. The record is a function-local static: built
// on the first call, once even if threads race to it, then shared by reference. The three record
// functions below work the same way.
const JsonRecord<PreparedModelCallIdentity>& prepared_record() {
  using namespace json;
  using P = PreparedModelCallIdentity;
  static const JsonRecord<P> record{
      "PreparedModelCallIdentity", required("sequence", &P::sequence),
      required("idempotencyKey", &P::idempotency_key), required("requestHash", &P::request_hash)};
  return record;
}

// These key names are part of the text `hash_run_checkpoint` digests, so renaming one changes the
// hash of otherwise equal data. Unlike the exchange and runtime records below, this one is not
// given `deny_unknown_fields`.
const JsonRecord<AgentRunCheckpoint>& checkpoint_record() {
  using namespace json;
  using C = AgentRunCheckpoint;
  static const JsonRecord<C> record{"AgentRunCheckpoint",
                                    required("checkpointVersion", &C::checkpoint_version),
                                    required("run", &C::run),
                                    required("eventSequence", &C::event_sequence),
                                    optional("preparedModelCall", &C::prepared_model_call),
                                    optional("nextToolCallIndex", &C::next_tool_call_index),
                                    required("payload", &C::payload)};
  return record;
}

const JsonRecord<PendingToolExchange>& exchange_record() {
  using namespace json;
  using E = PendingToolExchange;
  static const JsonRecord<E> record{"PendingToolExchange",
                                    deny_unknown_fields,
                                    required("modelCallSequence", &E::model_call_sequence),
                                    required("modelCallId", &E::model_call_id),
                                    required("requestHash", &E::request_hash),
                                    required("gatewayRequestId", &E::gateway_request_id),
                                    required("model", &E::model),
                                    required("calls", &E::calls),
                                    required("results", &E::results),
                                    optional("terminal", &E::terminal)};
  return record;
}

// `consecutiveToolFailures` goes through the u8 codec above, so a stored 256 fails the whole read.
const JsonRecord<DocumentAgentRuntimeCheckpoint>& runtime_record() {
  using namespace json;
  using R = DocumentAgentRuntimeCheckpoint;
  static const JsonRecord<R> record{
      "DocumentAgentRuntimeCheckpoint",
      deny_unknown_fields,
      required("version", &R::version),
      required("contractHash", &R::contract_hash),
      optional("resourceSelectionHash", &R::resource_selection_hash),
      optional("resourceManifestHash", &R::resource_manifest_hash),
      optional("coverageLedgerHash", &R::coverage_ledger_hash),
      optional("coverageRuntime", &R::coverage_runtime),
      required("messages", &R::messages),
      required("toolState", &R::tool_state),
      defaulted("consecutiveToolFailures", &R::consecutive_tool_failures),
      optional("pendingExchange", &R::pending_exchange)};
  return record;
}

// The active state the run is in or, interrupted, resumes to.
std::optional<AgentRunState> effective_state(const AgentRun& run) {
  if (run.state != AgentRunState::Interrupted) return run.state;
  // An interrupted run without its interruption record has no state to resume to. The empty result
  // equals neither ModelWaiting nor ToolExecuting, so `validate_run_checkpoint` then accepts
  // neither a prepared call nor a tool cursor.
  if (!run.interruption) return std::nullopt;
  return run_state_of(run.interruption->cursor.resume_state);
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(PreparedModelCallIdentity, prepared_record)
ORBEL_DEFINE_JSON_CODEC(AgentRunCheckpoint, checkpoint_record)
ORBEL_DEFINE_JSON_CODEC(PendingToolExchange, exchange_record)
ORBEL_DEFINE_JSON_CODEC(DocumentAgentRuntimeCheckpoint, runtime_record)

std::expected<AgentRunCheckpoint, DomainError> new_run_checkpoint(AgentRun run,
                                                                  std::int64_t event_sequence,
                                                                  JsonValue payload) {
  // With no tool cursor passed on, validation refuses a run whose effective state is
  // ToolExecuting, since that state demands one; such a run needs the longer form.
  return new_run_checkpoint_with_prepared_call(std::move(run), event_sequence, std::move(payload),
                                               std::nullopt, std::nullopt);
}

std::expected<AgentRunCheckpoint, DomainError> new_run_checkpoint_with_prepared_call(
    AgentRun run, std::int64_t event_sequence, JsonValue payload,
    std::optional<PreparedModelCallIdentity> prepared_model_call,
    std::optional<std::uint64_t> next_tool_call_index) {
  // The checkpoint is assembled first and judged whole, because the rules compare its members with
  // each other; on failure the caller gets just the error.
  AgentRunCheckpoint checkpoint{kRunCheckpointVersion,
                                std::move(run),
                                event_sequence,
                                std::move(prepared_model_call),
                                std::move(next_tool_call_index),
                                std::move(payload)};
  ORBEL_TRY(validate_run_checkpoint(checkpoint));
  return checkpoint;
}

std::expected<void, DomainError> validate_run_checkpoint(const AgentRunCheckpoint& checkpoint) {
  if (checkpoint.checkpoint_version != kRunCheckpointVersion || checkpoint.event_sequence < 0) {
    return invalid("Document Agent checkpoint version or sequence is invalid");
  }
  const AgentRun& run = checkpoint.run;
  const std::optional<AgentRunState> state = effective_state(run);
  if (const auto& call = checkpoint.prepared_model_call) {
    const std::int64_t turns = run.model_turns;
    // The call is either the turn already counted or the next one: with `model_turns` 3, sequences
    // 3 and 4 pass, but under a budget of 3 turns 4 fails. With 0 turns, 1 is the sole choice. The
    // state is compared as an optional, so an unknown state fails too.
    if (call->sequence < 1 || call->sequence > run.contract.budget.max_model_turns ||
        (call->sequence != turns && call->sequence != turns + 1) ||
        !is_valid_run_identifier(call->idempotency_key) || !is_hex64(call->request_hash) ||
        state != AgentRunState::ModelWaiting) {
      return invalid("prepared model call identity is invalid for the checkpoint state");
    }
  }
  const bool executing = state == AgentRunState::ToolExecuting;
  // Comparing two booleans enforces presence in both directions: a run executing tools must carry
  // the cursor, and a run in another state must not. The bound is inclusive, so under a limit of 8
  // calls a turn, cursor 8 passes and 9 fails.
  if (checkpoint.next_tool_call_index.has_value() != executing ||
      (checkpoint.next_tool_call_index &&
       *checkpoint.next_tool_call_index > run.contract.budget.max_tool_calls_per_model_turn)) {
    return invalid("checkpoint tool cursor is invalid for its Run state");
  }
  if (const auto& interruption = run.interruption) {
    const ResumeCursor& cursor = interruption->cursor;
    // A cursor taken from another checkpoint would describe a different point in the run, so the
    // two sequences must be equal.
    if (cursor.checkpoint_sequence != checkpoint.event_sequence) {
      return invalid("Document Agent interruption cursor does not identify its checkpoint");
    }
    if (interruption->reason == AgentRunInterruptionReason::ModelCallUncertain) {
      const auto& call = checkpoint.prepared_model_call;
      if (!call) return invalid("uncertain model interruption has no prepared call identity");
      // Tighter than the general rule for prepared calls: with `model_turns` 3, a prepared
      // sequence 4 passes above and fails here, as an uncertain call must be the turn already
      // counted. The cursor must also carry the prepared idempotency key, so both name the same
      // request.
      if (cursor.model_call_sequence != call->sequence ||
          call->sequence != static_cast<std::int64_t>(run.model_turns) ||
          cursor.uncertain_model_call_id != call->idempotency_key) {
        return invalid("uncertain model interruption does not match its prepared call");
      }
    }
    // Applies to every interruption reason, not just the uncertain call: the same position is
    // stored twice and the copies must not drift apart.
    if (cursor.next_tool_call_index != checkpoint.next_tool_call_index) {
      return invalid("Document Agent interruption and checkpoint tool cursors disagree");
    }
  }
  // The run's own rules come last, so a checkpoint that breaks both kinds reports the checkpoint
  // error.
  return validate_agent_run(run);
}

std::expected<std::string, DomainError> hash_run_checkpoint(const AgentRunCheckpoint& checkpoint) {
  // Digests the exact text that `write_run_checkpoint` produces, so a change to spacing, key order
  // or number format there gives equal data a different hash.
  return sha256_hex_of_str(write_run_checkpoint(checkpoint));
}

std::string write_run_checkpoint(const AgentRunCheckpoint& checkpoint) {
  // Nearly all of a document loop's checkpoint is its payload's shared tool state: room for it
  // and a margin up front spares the text's doublings, each a copy of the megabytes before.
  std::size_t shared_bytes = 0;
  // A payload that is not an object adds nothing, nor do shared texts below its top level. The
  // count sizes the buffer and has no effect on the text written.
  if (const JsonObject* payload = checkpoint.payload.if_object()) {
    for (const JsonMember& member : *payload) {
      if (const std::string* text = member.value.shared_text()) shared_bytes += text->size();
    }
  }
  std::string out;
  // For 8,000,000 shared bytes this reserves 8,000,000 + 1,000,000 + 65,536 = 9,065,536. A longer
  // result still fits, since the string grows as usual.
  if (shared_bytes > 0) out.reserve(shared_bytes + shared_bytes / 8 + 65'536);
  write_json(out, checkpoint);
  return out;
}

JsonResult<AgentRunCheckpoint> read_run_checkpoint(std::string_view text) {
  return read_json<AgentRunCheckpoint>(text);
}

std::expected<void, DomainError> validate_run_event_identity(std::string_view event_id,
                                                             std::string_view run_id,
                                                             std::int64_t sequence) {
  if (!is_valid_run_identifier(event_id) || !is_valid_run_identifier(run_id) || sequence < 0) {
    return invalid("Document Agent Run event identity is invalid");
  }
  return {};
}

// Converts without judging the content; `runtime_checkpoint_resumable` holds those rules, and
// neither this nor the reader below calls it.
JsonValue runtime_checkpoint_payload(const DocumentAgentRuntimeCheckpoint& runtime) {
  return to_json_value(runtime);
}

JsonResult<DocumentAgentRuntimeCheckpoint> read_runtime_checkpoint_payload(
    const JsonValue& payload) {
  auto runtime = ORBEL_TRY(read_json_value<DocumentAgentRuntimeCheckpoint>(payload));
  runtime.tool_state = JsonValue::shared(std::move(runtime.tool_state));
  return runtime;
}

bool runtime_checkpoint_resumable(const DocumentAgentRuntimeCheckpoint& runtime) {
  // A failure count equal to the maximum is still resumable; one more is not.
  if (runtime.version != kRuntimeCheckpointVersion ||
      runtime.consecutive_tool_failures > kMaxConsecutiveToolFailures) {
    return false;
  }
  if (runtime.coverage_runtime && !coverage_runtime_estimates_valid(*runtime.coverage_runtime)) {
    return false;
  }
  if (const auto& exchange = runtime.pending_exchange) {
    // A pending exchange needs as many results as calls, so 3 calls with 2 results fail, and so
    // does an exchange with no calls. Having no pending exchange passes.
    if (exchange->model_call_sequence < 1 || is_blank(exchange->model_call_id) ||
        is_blank(exchange->gateway_request_id) || is_blank(exchange->model) ||
        !is_lower_hex64(exchange->request_hash) || exchange->calls.empty() ||
        exchange->results.size() != exchange->calls.size()) {
      return false;
    }
  }
  return true;
}

}  // namespace orbel::core
