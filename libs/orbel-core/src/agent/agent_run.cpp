// Run contract, budget and the run state machine.

#include "orbel/core/agent/agent_run.hpp"

#include <algorithm>
#include <unordered_set>

#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

using Kind = DomainError::Kind;
using State = AgentRunState;
using Reason = AgentRunInterruptionReason;

// The delivery mode as the contract's JSON carries it: left out while it is proposal, which a
// missing member reads as.
struct DeliveryField {
  // This default is what contract_of copies out when the JSON had no "deliveryMode".
  DocumentAgentDeliveryMode value = DocumentAgentDeliveryMode::Proposal;
  // Named as in std::optional, so that an Optional field treats proposal as absent. The contract
  // hash is taken over the written JSON: if proposal were written out, the hash of every proposal
  // contract would change and validate_agent_run would refuse the runs stored with the old one.
  bool has_value() const { return value != DocumentAgentDeliveryMode::Proposal; }
};

// Twin of DocumentAgentRunContract that differs in wrapping the delivery mode, because the JSON
// record binds to members by pointer and needs one with has_value. form_of fills it by position,
// so the order of these members matters.
struct ContractForm {
  std::string protocol_version;
  TaskExecutionMode execution_mode = TaskExecutionMode::DocumentLoopV1;
  std::optional<DocumentWriteMode> document_write_mode;
  DeliveryField delivery_mode;
  std::string run_id;
  std::string task_id;
  std::int64_t attempt = 0;
  std::string scope_hash;
  DocumentAgentTarget target;
  std::vector<std::string> available_tools;
  DocumentAgentBudget budget;
  std::uint32_t runtime_version = 0;
};

}  // namespace

template <>
struct JsonCodec<DeliveryField> {
  // An explicit "proposal" is accepted and gives the same value as a missing member, so both
  // spellings lead to the same contract hash.
  static JsonStatus read(JsonIn& in, DeliveryField& out) {
    return JsonCodec<DocumentAgentDeliveryMode>::read(in, out.value);
  }
  static void write(std::string& out, const DeliveryField& field) {
    JsonCodec<DocumentAgentDeliveryMode>::write(out, field.value);
  }
  static JsonValue to_value(const DeliveryField& field) {
    return JsonCodec<DocumentAgentDeliveryMode>::to_value(field.value);
  }
};

namespace {

// Both names can be read, but validate_run_contract then accepts documentLoopV1 alone.
const JsonEnum<TaskExecutionMode>& execution_mode_enum() {
  static const JsonEnum<TaskExecutionMode> names({"fastEdit", "documentLoopV1"});
  return names;
}

const JsonEnum<Reason>& interruption_reason_enum() {
  static const JsonEnum<Reason> names({"userInputRequired", "clientRestarted",
                                       "insufficientContext", "manualPause", "quotaInsufficient",
                                       "modelCallUncertain"});
  return names;
}

// The names repeat those of the four active run states. A cursor that names another state, such as
// "awaitingReview", therefore already fails while it is read.
const JsonEnum<ResumeState>& resume_state_enum() {
  static const JsonEnum<ResumeState> names(
      {"preparing", "modelWaiting", "toolExecuting", "finalizing"});
  return names;
}

const JsonRecord<DocumentAgentTarget>& target_record() {
  using namespace json;
  static const JsonRecord<DocumentAgentTarget> record{
      "DocumentAgentTarget",
      required("documentId", &DocumentAgentTarget::document_id),
      required("baseRevision", &DocumentAgentTarget::base_revision)};
  return record;
}

// All twelve limits are required, so a budget with one missing fails to read instead of getting a
// default. Their ranges are checked later, by validate_run_budget.
const JsonRecord<DocumentAgentBudget>& budget_record() {
  using namespace json;
  using B = DocumentAgentBudget;
  static const JsonRecord<B> record{
      "DocumentAgentBudget",
      required("maxModelTurns", &B::max_model_turns),
      required("maxToolCalls", &B::max_tool_calls),
      required("maxToolCallsPerModelTurn", &B::max_tool_calls_per_model_turn),
      required("maxActiveMs", &B::max_active_ms),
      required("maxToolResultBytes", &B::max_tool_result_bytes),
      required("maxToolExchangeBytes", &B::max_tool_exchange_bytes),
      required("maxToolContentBytes", &B::max_tool_content_bytes),
      required("maxDraftBytes", &B::max_draft_bytes),
      required("maxModelRequestBytes", &B::max_model_request_bytes),
      required("maxModelMessages", &B::max_model_messages),
      required("maxModelInputTokens", &B::max_model_input_tokens),
      required("maxModelOutputTokens", &B::max_model_output_tokens)};
  return record;
}

// The names and the order of these fields shape the text that hash_run_contract digests. Renaming,
// reordering or adding a field that is written changes the hash, and stored runs then fail
// validate_agent_run.
const JsonRecord<ContractForm>& contract_form_record() {
  using namespace json;
  using C = ContractForm;
  static const JsonRecord<C> record{
      "DocumentAgentRunContract",
      required("protocolVersion", &C::protocol_version),
      required("executionMode", &C::execution_mode),
      optional("documentWriteMode", &C::document_write_mode),
      JsonField<C>("deliveryMode", JsonFieldKind::Optional, &C::delivery_mode),
      required("runId", &C::run_id),
      required("taskId", &C::task_id),
      required("attempt", &C::attempt),
      required("scopeHash", &C::scope_hash),
      required("target", &C::target),
      required("availableTools", &C::available_tools),
      required("budget", &C::budget),
      required("runtimeVersion", &C::runtime_version)};
  return record;
}

// Members are matched by position. Neighbours of the same type, such as run_id and task_id, could
// be swapped here without a compile error, so keep the order of ContractForm.
ContractForm form_of(const DocumentAgentRunContract& c) {
  return {c.protocol_version, c.execution_mode, c.document_write_mode,
          {c.delivery_mode},  c.run_id,         c.task_id,
          c.attempt,          c.scope_hash,     c.target,
          c.available_tools,  c.budget,         c.runtime_version};
}

// Takes the form by value so that the strings, the target and the tool list can be moved out. The
// order here is that of DocumentAgentRunContract.
DocumentAgentRunContract contract_of(ContractForm f) {
  return {std::move(f.protocol_version),
          f.execution_mode,
          f.document_write_mode,
          f.delivery_mode.value,
          std::move(f.run_id),
          std::move(f.task_id),
          f.attempt,
          std::move(f.scope_hash),
          std::move(f.target),
          std::move(f.available_tools),
          f.budget,
          f.runtime_version};
}

// Reading leaves both optional members free. When each must be present depends on the resume state
// and the interruption reason, which validate_resume_cursor and the run checks enforce.
const JsonRecord<ResumeCursor>& cursor_record() {
  using namespace json;
  using R = ResumeCursor;
  static const JsonRecord<R> record{"ResumeCursor",
                                    required("resumeState", &R::resume_state),
                                    required("checkpointSequence", &R::checkpoint_sequence),
                                    required("modelCallSequence", &R::model_call_sequence),
                                    optional("nextToolCallIndex", &R::next_tool_call_index),
                                    optional("uncertainModelCallId", &R::uncertain_model_call_id)};
  return record;
}

const JsonRecord<AgentRunInterruption>& interruption_record() {
  using namespace json;
  static const JsonRecord<AgentRunInterruption> record{
      "AgentRunInterruption",
      required("reason", &AgentRunInterruption::reason),
      required("cursor", &AgentRunInterruption::cursor)};
  return record;
}

// Reading takes "contractHash" as it stands and does not compare it with the contract. A run that
// comes from storage needs validate_agent_run before it is used.
const JsonRecord<AgentRun>& run_record() {
  using namespace json;
  using R = AgentRun;
  static const JsonRecord<R> record{"AgentRun",
                                    required("contract", &R::contract),
                                    required("contractHash", &R::contract_hash),
                                    required("state", &R::state),
                                    required("modelTurns", &R::model_turns),
                                    required("toolCalls", &R::tool_calls),
                                    optional("interruption", &R::interruption),
                                    required("startedAt", &R::started_at),
                                    required("updatedAt", &R::updated_at),
                                    optional("endedAt", &R::ended_at)};
  return record;
}

DomainError invalid_run(std::string text) {
  return DomainError::with_text(Kind::InvalidAgentRun, std::move(text));
}

// Builds the error for a step the current state does not permit and leaves the run as it is. The
// second name is a target state or an action, such as "RecordModelTurn".
std::unexpected<DomainError> refused(const AgentRun& run, std::string_view to) {
  return std::unexpected(DomainError::invalid_task_transition(
      std::string(agent_run_state_debug_name(run.state)), std::string(to)));
}

bool is_one_of(State state, std::initializer_list<State> states) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

// These are the states a run can be interrupted in and resumed to, matching the values of
// ResumeState. AwaitingReview has not ended, yet it is not active either.
bool is_active(State state) {
  return is_one_of(
      state, {State::Preparing, State::ModelWaiting, State::ToolExecuting, State::Finalizing});
}

// Dropping the interruption keeps the rule that it is present exactly while the run is
// Interrupted. This matters when an interrupted run is cancelled, since that goes through here.
void advance(AgentRun& run, State to, Timestamp now) {
  run.state = to;
  run.interruption.reset();
  run.updated_at = now;
}

// Both times get the same value, which satisfies the check that a run does not end before its last
// update.
void end(AgentRun& run, State to, Timestamp now) {
  advance(run, to, now);
  run.ended_at = now;
}

// Common path of the plain transitions. The source state is tested before anything is written, so
// a refused step leaves the run unchanged. The time is stored as given, and validate_run_successor
// later refuses one earlier than the stored update.
std::expected<void, DomainError> step(AgentRun& run, std::initializer_list<State> from, State to,
                                      std::string_view name, Timestamp now) {
  if (!is_one_of(run.state, from)) return refused(run, name);
  // The target alone decides whether ended_at is set, so callers cannot end a run without its end
  // time or give one to a run that goes on.
  if (is_ended_run_state(to)) {
    end(run, to, now);
  } else {
    advance(run, to, now);
  }
  return {};
}

// Whether `reason` may interrupt `state` (the same rule the run check applies to a stored
// interruption, where `state` is the cursor's resume state).
bool reason_fits(Reason reason, State state) {
  switch (reason) {
    // Both reasons belong to the tool phase, so the cursor saved with them also has to carry the
    // next call index.
    case Reason::UserInputRequired:
    case Reason::InsufficientContext:
      return state == State::ToolExecuting;
    case Reason::ClientRestarted:
      // This is the one reason that also fits Finalizing. A manual pause or a lack of quota cannot
      // interrupt a run there.
      return is_active(state);
    case Reason::ManualPause:
    case Reason::QuotaInsufficient:
      return is_one_of(state, {State::Preparing, State::ModelWaiting, State::ToolExecuting});
    case Reason::ModelCallUncertain:
      return state == State::ModelWaiting;
  }
  return false;
}

// Judges a change of state between two saved versions; the caller handles an unchanged state. It
// has to agree with the run_ functions: a transition added there but not here would succeed in
// memory and then be refused as a successor.
bool successor_allowed(const AgentRun& stored, State next) {
  switch (stored.state) {
    case State::Preparing:
      return is_one_of(next, {State::ModelWaiting, State::Interrupted, State::ContextExhausted,
                              State::Failed, State::Cancelled});
    case State::ModelWaiting:
      return is_one_of(next, {State::ToolExecuting, State::Interrupted, State::BudgetExhausted,
                              State::ContextExhausted, State::Failed, State::Cancelled});
    case State::ToolExecuting:
      return is_one_of(next, {State::ModelWaiting, State::Interrupted, State::ScopeChangeRequired,
                              State::Finalizing, State::CompletedNoChange, State::BudgetExhausted,
                              State::Failed, State::Cancelled});
    case State::Interrupted:
      // An interrupted run can be cancelled or go back to where it stopped. With a cursor at
      // ModelWaiting, next may be ModelWaiting but not ToolExecuting, so a pause cannot skip a
      // phase.
      return next == State::Cancelled ||
             (stored.interruption &&
              next == run_state_of(stored.interruption->cursor.resume_state));
    case State::Finalizing:
      return is_one_of(next, {State::Interrupted, State::AwaitingReview, State::CompletedNoChange,
                              State::Failed, State::Cancelled});
    case State::AwaitingReview:
      return is_one_of(next, {State::CompletedAccepted, State::CompletedRejected,
                              State::CompletedSuperseded, State::Cancelled});
    // Ended states have no successor.
    default:
      return false;
  }
}

// A counter may stay or grow by one: from 3, both 3 and 4 pass and 5 fails. The first comparison
// is needed because unsigned subtraction wraps, and going from 4294967295 to 0 would otherwise
// count as a step of 1.
bool counter_step_ok(std::uint32_t before, std::uint32_t after) {
  return after >= before && after - before <= 1;
}

}  // namespace

// Applied to run, task and document ids and to the id of an uncertain model call. The limit counts
// bytes, so text outside ASCII reaches it with fewer characters.
bool is_valid_run_identifier(std::string_view text) {
  return is_non_blank(text) && text.find('\0') == std::string_view::npos &&
         text.size() <= kRunIdentifierBytes;
}

std::expected<void, DomainError> validate_run_budget(const DocumentAgentBudget& b) {
  const DocumentAgentBudget& h = kDocumentAgentHardLimits;
  auto within = [](std::uint64_t value, std::uint64_t limit) {
    // Zero is refused as well, so a limit cannot be switched off by leaving it at 0.
    return value >= 1 && value <= limit;
  };
  // The last three comparisons relate the limits to each other. With max_tool_calls 4 and
  // max_tool_calls_per_model_turn 5, the budget is refused even if both are under their hard
  // limits. One result must likewise fit in an exchange, and an exchange in the total content.
  bool ok = within(b.max_model_turns, h.max_model_turns) &&
            within(b.max_tool_calls, h.max_tool_calls) &&
            within(b.max_tool_calls_per_model_turn, h.max_tool_calls_per_model_turn) &&
            within(b.max_active_ms, h.max_active_ms) &&
            within(b.max_tool_result_bytes, h.max_tool_result_bytes) &&
            within(b.max_tool_exchange_bytes, h.max_tool_exchange_bytes) &&
            within(b.max_tool_content_bytes, h.max_tool_content_bytes) &&
            within(b.max_draft_bytes, h.max_draft_bytes) &&
            within(b.max_model_request_bytes, h.max_model_request_bytes) &&
            within(b.max_model_messages, h.max_model_messages) &&
            within(b.max_model_input_tokens, h.max_model_input_tokens) &&
            within(b.max_model_output_tokens, h.max_model_output_tokens) &&
            b.max_tool_calls_per_model_turn <= b.max_tool_calls &&
            b.max_tool_result_bytes <= b.max_tool_exchange_bytes &&
            b.max_tool_exchange_bytes <= b.max_tool_content_bytes;
  if (!ok) {
    return std::unexpected(
        invalid_run("Document Agent budget is empty or exceeds a local hard limit"));
  }
  return {};
}

// The checks run in a fixed order: identity and protocol, delivery mode, budget, then tools. The
// first failure supplies the error text.
std::expected<void, DomainError> validate_run_contract(const DocumentAgentRunContract& c) {
  const bool known_protocol = c.protocol_version == kDocumentLoopV1 ||
                              c.protocol_version == kDocumentLoopV1_1 ||
                              c.protocol_version == kDocumentLoopV1_2;
  // Attempts count from 1, while a base revision of 0 is valid.
  if (!known_protocol || c.runtime_version != 1 ||
      c.execution_mode != TaskExecutionMode::DocumentLoopV1 || !is_valid_run_identifier(c.run_id) ||
      !is_valid_run_identifier(c.task_id) || c.attempt <= 0 || !is_hex64(c.scope_hash) ||
      !is_valid_run_identifier(c.target.document_id) || c.target.base_revision < 0) {
    return std::unexpected(
        invalid_run("Document Agent Run Contract identity or protocol is invalid"));
  }
  // An empty write mode compares unequal to both values, so a contract without one is not in edit
  // mode.
  const bool edit_mode = c.document_write_mode == DocumentWriteMode::EditBlocks ||
                         c.document_write_mode == DocumentWriteMode::InsertAfterAnchor;
  // A proposal needs one of the two edit modes under any of the known protocols. An answer needs
  // kDocumentLoopV1_2 and no write mode, so an answer under kDocumentLoopV1_1 is refused, and so
  // is one that names EditBlocks.
  const bool delivery_ok = c.delivery_mode == DocumentAgentDeliveryMode::Proposal
                               ? edit_mode
                               : c.protocol_version == kDocumentLoopV1_2 && !c.document_write_mode;
  if (!delivery_ok) {
    return std::unexpected(
        invalid_run("Document Agent delivery mode does not match its protocol or write contract"));
  }
  ORBEL_TRY(validate_run_budget(c.budget));
  if (c.available_tools.empty() || c.available_tools.size() > 32) {
    return std::unexpected(invalid_run("Document Agent Run Contract requires a bounded tool set"));
  }
  // The set holds views into the contract's own strings, which stay unchanged for the whole loop.
  std::unordered_set<std::string_view> names;
  for (const std::string& name : c.available_tools) {
    // The empty test is needed because all_of is true for an empty range. "read_draft" passes,
    // while "readDraft" fails at its capital letter.
    bool normalized =
        !name.empty() && name.size() <= 80 && std::all_of(name.begin(), name.end(), [](char ch) {
          return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_';
        });
    // The insert runs only for a well-formed name, and its second value is false when the name was
    // already in the list.
    if (!normalized || !names.insert(name).second) {
      return std::unexpected(
          invalid_run("Document Agent tool names must be normalized and unique"));
    }
  }
  return {};
}

// Digests the JSON the codec writes, not the text the contract was read from, so spacing in the
// input has no effect. new_agent_run stores the result and validate_agent_run computes it again.
std::expected<std::string, DomainError> hash_run_contract(
    const DocumentAgentRunContract& contract) {
  std::string json;
  JsonCodec<DocumentAgentRunContract>::write(json, contract);
  return sha256_hex(json);
}

std::string_view agent_run_state_debug_name(AgentRunState state) {
  // Indexed by the numeric value of the state, so there must be one entry for each enumerator, in
  // the enum's order.
  static constexpr std::string_view kNames[] = {"Preparing",
                                                "ModelWaiting",
                                                "ToolExecuting",
                                                "Interrupted",
                                                "ScopeChangeRequired",
                                                "Finalizing",
                                                "AwaitingReview",
                                                "CompletedAccepted",
                                                "CompletedNoChange",
                                                "CompletedRejected",
                                                "CompletedSuperseded",
                                                "BudgetExhausted",
                                                "ContextExhausted",
                                                "Failed",
                                                "Cancelled"};
  return kNames[static_cast<std::size_t>(state)];
}

// Nine states are final. step uses this to set ended_at and validate_agent_run to demand it, so a
// new final state has to be listed here to get an end time.
bool is_ended_run_state(AgentRunState state) {
  return is_one_of(state,
                   {State::ScopeChangeRequired, State::CompletedAccepted, State::CompletedNoChange,
                    State::CompletedRejected, State::CompletedSuperseded, State::BudgetExhausted,
                    State::ContextExhausted, State::Failed, State::Cancelled});
}

// Inverse of run_state_of for the four active states. Interrupted, AwaitingReview and the ended
// states give an error, since a run cannot resume into them.
std::expected<ResumeState, DomainError> resume_state_for(AgentRunState state) {
  switch (state) {
    case State::Preparing:
      return ResumeState::Preparing;
    case State::ModelWaiting:
      return ResumeState::ModelWaiting;
    case State::ToolExecuting:
      return ResumeState::ToolExecuting;
    case State::Finalizing:
      return ResumeState::Finalizing;
    default:
      return std::unexpected(invalid_run("only active Run states can be used as resume targets"));
  }
}

// Cannot fail, unlike resume_state_for, because each resume state has a run state of its own.
AgentRunState run_state_of(ResumeState state) {
  switch (state) {
    case ResumeState::Preparing:
      return State::Preparing;
    case ResumeState::ModelWaiting:
      return State::ModelWaiting;
    case ResumeState::ToolExecuting:
      return State::ToolExecuting;
    case ResumeState::Finalizing:
      return State::Finalizing;
  }
  return State::Preparing;
}

// An invalid contract yields an error and no run. The state and both counters keep the defaults
// that AgentRun declares.
std::expected<AgentRun, DomainError> new_agent_run(DocumentAgentRunContract contract,
                                                   Timestamp now) {
  ORBEL_TRY(validate_run_contract(contract));
  // The hash has to be taken before the contract is moved into the run below.
  auto hash = ORBEL_TRY(hash_run_contract(contract));
  AgentRun run;
  run.contract = std::move(contract);
  run.contract_hash = std::move(hash);
  run.started_at = now;
  run.updated_at = now;
  return run;
}

// Entered from Preparing for the first model call and from ToolExecuting for later ones, which
// closes the loop between model and tools. An interrupted run comes back through run_resume
// instead.
std::expected<void, DomainError> run_enter_model_waiting(AgentRun& run, Timestamp now) {
  return step(run, {State::Preparing, State::ToolExecuting}, State::ModelWaiting, "ModelWaiting",
              now);
}
std::expected<void, DomainError> run_enter_tool_executing(AgentRun& run, Timestamp now) {
  return step(run, {State::ModelWaiting}, State::ToolExecuting, "ToolExecuting", now);
}
// Proposal and answer runs both pass through here. Afterwards a proposal goes on to
// run_await_review and an answer to run_complete_answer.
std::expected<void, DomainError> run_enter_finalizing(AgentRun& run, Timestamp now) {
  return step(run, {State::ToolExecuting}, State::Finalizing, "Finalizing", now);
}
// AwaitingReview is not a final state, so the run gets no end time yet and can still be cancelled.
std::expected<void, DomainError> run_await_review(AgentRun& run, Timestamp now) {
  return step(run, {State::Finalizing}, State::AwaitingReview, "AwaitingReview", now);
}
std::expected<void, DomainError> run_complete_answer(AgentRun& run, Timestamp now) {
  // A proposal is refused whatever its state, so it cannot finish from Finalizing through this
  // function and bypass review.
  if (run.contract.delivery_mode == DocumentAgentDeliveryMode::Proposal) {
    return refused(run, "CompleteAnswer");
  }
  return step(run, {State::Finalizing}, State::CompletedNoChange, "CompletedNoChange", now);
}
// Ends the run straight from ToolExecuting, without Finalizing, and does so for either delivery
// mode.
std::expected<void, DomainError> run_complete_without_change(AgentRun& run, Timestamp now) {
  return step(run, {State::ToolExecuting}, State::CompletedNoChange, "CompletedNoChange", now);
}
std::expected<void, DomainError> run_exhaust_budget(AgentRun& run, Timestamp now) {
  return step(run, {State::ModelWaiting, State::ToolExecuting}, State::BudgetExhausted,
              "BudgetExhausted", now);
}
// Context can run out while the run is prepared or waits for the model, but not during tool
// execution. The budget differs: it can run out in ToolExecuting but not in Preparing.
std::expected<void, DomainError> run_exhaust_context(AgentRun& run, Timestamp now) {
  return step(run, {State::Preparing, State::ModelWaiting}, State::ContextExhausted,
              "ContextExhausted", now);
}
// Covers the active states only. A run that is interrupted or awaits review cannot fail, but it
// can be cancelled.
std::expected<void, DomainError> run_fail(AgentRun& run, Timestamp now) {
  return step(run, {State::Preparing, State::ModelWaiting, State::ToolExecuting, State::Finalizing},
              State::Failed, "Failed", now);
}
std::expected<void, DomainError> run_cancel(AgentRun& run, Timestamp now) {
  // Cancelling again succeeds and keeps the first end time. A run that ended in another way is
  // refused below.
  if (run.state == State::Cancelled) return {};
  return step(run,
              {State::Preparing, State::ModelWaiting, State::ToolExecuting, State::Interrupted,
               State::Finalizing, State::AwaitingReview},
              State::Cancelled, "Cancelled", now);
}

std::expected<void, DomainError> run_record_model_turn(AgentRun& run, Timestamp now) {
  // The limit is tested before counting. With max_model_turns 3, the calls at 0, 1 and 2 succeed
  // and the one at 3 is refused, so the counter never passes the limit through this function.
  if (run.state != State::ModelWaiting || run.model_turns >= run.contract.budget.max_model_turns) {
    return refused(run, "RecordModelTurn");
  }
  // The state does not change here. Since validate_run_successor lets the counter grow by one at
  // most, a run saved only after two recorded turns would be refused.
  ++run.model_turns;
  run.updated_at = now;
  return {};
}

// Works like run_record_model_turn, but in ToolExecuting and against max_tool_calls.
std::expected<void, DomainError> run_record_tool_call(AgentRun& run, Timestamp now) {
  if (run.state != State::ToolExecuting || run.tool_calls >= run.contract.budget.max_tool_calls) {
    return refused(run, "RecordToolCall");
  }
  ++run.tool_calls;
  run.updated_at = now;
  return {};
}

std::expected<void, DomainError> run_interrupt(AgentRun& run, AgentRunInterruptionReason reason,
                                               ResumeCursor cursor, Timestamp now) {
  ORBEL_TRY(validate_resume_cursor(cursor));
  // The cursor must point to the state the run is in now. No resume state maps to Interrupted, so
  // this also refuses a second interruption, which would overwrite the first cursor.
  if (run_state_of(cursor.resume_state) != run.state) return refused(run, "Interrupted");
  const bool uncertain = cursor.uncertain_model_call_id.has_value();
  // The id of an uncertain call must be there for ModelCallUncertain and absent for the other
  // reasons. A ManualPause that carries such an id is refused.
  if (!reason_fits(reason, run.state) || uncertain != (reason == Reason::ModelCallUncertain)) {
    return refused(run, "Interrupted");
  }
  run.state = State::Interrupted;
  run.interruption = AgentRunInterruption{reason, std::move(cursor)};
  run.updated_at = now;
  return {};
}

// Tests the interruption and not the state, relying on the rule that it exists only while the run
// is Interrupted.
std::expected<void, DomainError> run_resume(AgentRun& run, Timestamp now) {
  if (!run.interruption) return refused(run, "Resume");
  // The target state has to be read before the reset below, which discards the cursor. A caller
  // that needs next_tool_call_index or the uncertain call id must copy it before resuming.
  run.state = run_state_of(run.interruption->cursor.resume_state);
  run.interruption.reset();
  run.updated_at = now;
  return {};
}

std::expected<void, DomainError> validate_resume_cursor(const ResumeCursor& cursor) {
  // Both sequences may be 0. The call id is checked for its form only when present; whether it
  // belongs there depends on the reason, which a cursor does not hold.
  if (cursor.checkpoint_sequence < 0 || cursor.model_call_sequence < 0 ||
      (cursor.uncertain_model_call_id &&
       !is_valid_run_identifier(*cursor.uncertain_model_call_id))) {
    return std::unexpected(invalid_run("Document Agent resume cursor is invalid"));
  }
  // Comparing the two truth values refuses both mismatches: a ToolExecuting cursor without an
  // index, and a cursor for any other state with one.
  if (cursor.next_tool_call_index.has_value() !=
      (cursor.resume_state == ResumeState::ToolExecuting)) {
    return std::unexpected(
        invalid_run("a tool-execution cursor requires exactly one next-call index"));
  }
  return {};
}

// Applies to a whole run the rules that the transition functions keep step by step, so that a run
// read from storage can be held to them too.
std::expected<void, DomainError> validate_agent_run(const AgentRun& run) {
  ORBEL_TRY(validate_run_contract(run.contract));
  // The hash is computed afresh, so a contract altered after the run was created no longer matches
  // the stored one.
  auto hash = ORBEL_TRY(hash_run_contract(run.contract));
  const bool ended = is_ended_run_state(run.state);
  const bool interrupted = run.state == State::Interrupted;
  // Counters may equal their limits. An end time is present exactly for ended states and an
  // interruption exactly for Interrupted, so a Failed run without ended_at is refused.
  if (hash != run.contract_hash || run.model_turns > run.contract.budget.max_model_turns ||
      run.tool_calls > run.contract.budget.max_tool_calls || run.updated_at < run.started_at ||
      (run.ended_at && *run.ended_at < run.updated_at) || run.ended_at.has_value() != ended ||
      run.interruption.has_value() != interrupted) {
    return std::unexpected(invalid_run("Document Agent Run state is inconsistent"));
  }
  // After the check above, a run without an interruption is known not to be Interrupted, and
  // nothing is left to test.
  if (!run.interruption) return {};
  const AgentRunInterruption& interruption = *run.interruption;
  ORBEL_TRY(validate_resume_cursor(interruption.cursor));
  // The same two rules as in run_interrupt. There they are tested against the run's state, here
  // against the cursor's resume state, because the state itself now reads Interrupted.
  if (interruption.cursor.uncertain_model_call_id.has_value() !=
      (interruption.reason == Reason::ModelCallUncertain)) {
    return std::unexpected(
        invalid_run("uncertain model interruptions require exactly one model call identity"));
  }
  if (!reason_fits(interruption.reason, run_state_of(interruption.cursor.resume_state))) {
    return std::unexpected(
        invalid_run("Document Agent interruption reason and resume state disagree"));
  }
  return {};
}

// Decides whether next may replace stored. Each must be valid by itself first, so the comparison
// below can rely on matching hashes, end times and interruptions.
std::expected<void, DomainError> validate_run_successor(const AgentRun& stored,
                                                        const AgentRun& next) {
  ORBEL_TRY(validate_agent_run(stored));
  ORBEL_TRY(validate_agent_run(next));
  // The contract and the start time are fixed for the life of a run. The update time may stay
  // equal but not go back.
  if (stored.contract != next.contract || stored.contract_hash != next.contract_hash ||
      stored.started_at != next.started_at || next.updated_at < stored.updated_at ||
      !counter_step_ok(stored.model_turns, next.model_turns) ||
      !counter_step_ok(stored.tool_calls, next.tool_calls)) {
    return std::unexpected(
        invalid_run("Document Agent Run successor changes immutable or monotonic state"));
  }
  // An unchanged state is allowed while the run has not ended, which is how a recorded turn or
  // tool call gets saved. Once it has ended, even an identical copy is refused.
  const bool allowed = stored.state == next.state ? !stored.ended_at.has_value()
                                                  : successor_allowed(stored, next.state);
  // The text names both states, for example "from Finalizing to ToolExecuting".
  if (!allowed) {
    std::string text = "Document Agent Run cannot advance from ";
    text.append(agent_run_state_debug_name(stored.state));
    text.append(" to ");
    text.append(agent_run_state_debug_name(next.state));
    return std::unexpected(invalid_run(std::move(text)));
  }
  return {};
}

JsonStatus JsonCodec<DocumentAgentRunContract>::read(JsonIn& in, DocumentAgentRunContract& out) {
  ContractForm form;
  auto status = contract_form_record().read(in, form);
  // The result is assigned only after a complete read, so a failure leaves the caller's contract
  // as it was.
  if (status) out = contract_of(std::move(form));
  return status;
}
// Writing and to_value both convert through form_of, so they follow the same rule for leaving out
// "deliveryMode". Each call copies the contract.
void JsonCodec<DocumentAgentRunContract>::write(std::string& out,
                                                const DocumentAgentRunContract& value) {
  contract_form_record().write(out, form_of(value));
}
JsonValue JsonCodec<DocumentAgentRunContract>::to_value(const DocumentAgentRunContract& value) {
  return contract_form_record().to_value(form_of(value));
}

ORBEL_DEFINE_JSON_CODEC(TaskExecutionMode, execution_mode_enum)
ORBEL_DEFINE_JSON_CODEC(DocumentAgentTarget, target_record)
ORBEL_DEFINE_JSON_CODEC(DocumentAgentBudget, budget_record)
ORBEL_DEFINE_JSON_CODEC(AgentRunInterruptionReason, interruption_reason_enum)
ORBEL_DEFINE_JSON_CODEC(ResumeState, resume_state_enum)
ORBEL_DEFINE_JSON_CODEC(ResumeCursor, cursor_record)
ORBEL_DEFINE_JSON_CODEC(AgentRunInterruption, interruption_record)
ORBEL_DEFINE_JSON_CODEC(AgentRun, run_record)

}  // namespace orbel::core
