#pragma once
// Document Agent runs: the contract a run is started under (with its budget and hash), the run
// record with its fifteen states, interruption and resume cursor, the operations that move a
// run between states, and the rules every stored run and every update of one satisfy.
//
// JSON forms (compact, members in declared order; readers skip unknown members):
//   DocumentAgentRunContract {"protocolVersion":"document-loop-v1.2","executionMode":
//     "documentLoopV1"[,"documentWriteMode":"editBlocks"][,"deliveryMode":"answer"],"runId":..,
//     "taskId":..,"attempt":1,"scopeHash":..,"target":{"documentId":..,"baseRevision":0},
//     "availableTools":[..],"budget":{..twelve limits..},"runtimeVersion":1}
//     "deliveryMode" is left out when it is "proposal" and reads as proposal when missing.
//   AgentRun {"contract":{..},"contractHash":..,"state":"preparing","modelTurns":0,
//     "toolCalls":0[,"interruption":{"reason":..,"cursor":{..}}],"startedAt":..,"updatedAt":..
//     [,"endedAt":..]}
//   ResumeCursor {"resumeState":..,"checkpointSequence":0,"modelCallSequence":0
//     [,"nextToolCallIndex":0][,"uncertainModelCallId":..]}
// Timestamps with the fewest of 0/3/6/9 fraction digits and "Z".
//
// Every operation is pure: it changes the run it is given, or fails with a `DomainError` and
// leaves the run as it was. A refused state step is `InvalidTaskTransition` with the debug name
// of the run's state ("ModelWaiting") and the step's name.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/agent/agent_records.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/json/json_codec.hpp"

namespace orbel::core {

// How a task runs: "fastEdit", "documentLoopV1".
enum class TaskExecutionMode : std::uint8_t { FastEdit, DocumentLoopV1 };

// The protocol texts a contract may carry; new runs are started with the newest.
inline constexpr std::string_view kDocumentLoopV1 = "document-loop-v1";
inline constexpr std::string_view kDocumentLoopV1_1 = "document-loop-v1.1";
inline constexpr std::string_view kDocumentLoopV1_2 = "document-loop-v1.2";
// Longest identifier text in bytes.
inline constexpr std::size_t kRunIdentifierBytes = 320;

struct DocumentAgentTarget {
  std::string document_id;
  std::int64_t base_revision = 0;  // the revision the run started from
  friend bool operator==(const DocumentAgentTarget&, const DocumentAgentTarget&) = default;
};

// Every limit is at least 1 and at most its local hard limit (`kDocumentAgentHardLimits`).
struct DocumentAgentBudget {
  std::uint32_t max_model_turns = 0;
  std::uint32_t max_tool_calls = 0;
  std::uint32_t max_tool_calls_per_model_turn = 0;
  std::uint64_t max_active_ms = 0;
  std::uint64_t max_tool_result_bytes = 0;
  std::uint64_t max_tool_exchange_bytes = 0;
  std::uint64_t max_tool_content_bytes = 0;
  std::uint64_t max_draft_bytes = 0;
  std::uint64_t max_model_request_bytes = 0;
  std::uint64_t max_model_messages = 0;
  std::uint64_t max_model_input_tokens = 0;
  std::uint64_t max_model_output_tokens = 0;
  friend bool operator==(const DocumentAgentBudget&, const DocumentAgentBudget&) = default;
};

// The local hard limits: 80 turns, 160 calls, 4 per turn, 30 minutes, 128 KiB per result,
// 512 KiB per exchange, 4 MiB of tool content, 1 MiB of draft, 2 MiB per request, 512 messages,
// 32768 input and 8192 output tokens.
inline constexpr DocumentAgentBudget kDocumentAgentHardLimits{
    80, 160, 4, 1'800'000, 131'072, 524'288, 4'194'304, 1'048'576, 2'097'152, 512, 32'768, 8'192};

struct DocumentAgentRunContract {
  std::string protocol_version;
  TaskExecutionMode execution_mode = TaskExecutionMode::DocumentLoopV1;
  std::optional<DocumentWriteMode> document_write_mode;
  DocumentAgentDeliveryMode delivery_mode = DocumentAgentDeliveryMode::Proposal;
  std::string run_id;
  std::string task_id;
  std::int64_t attempt = 0;
  std::string scope_hash;  // 64 hexadecimal digits, either case
  DocumentAgentTarget target;
  std::vector<std::string> available_tools;  // in the order offered to the model
  DocumentAgentBudget budget;
  std::uint32_t runtime_version = 0;
  friend bool operator==(const DocumentAgentRunContract&,
                         const DocumentAgentRunContract&) = default;
};

// Non-blank, free of NUL and at most 320 bytes.
bool is_valid_run_identifier(std::string_view text);

// The budget rule: "Document Agent budget is empty or exceeds a local hard limit".
std::expected<void, DomainError> validate_run_budget(const DocumentAgentBudget& budget);
// Identity and protocol, delivery by protocol, budget, tool set size, tool names; the first
// failure as `InvalidAgentRun`.
std::expected<void, DomainError> validate_run_contract(const DocumentAgentRunContract& contract);
// SHA-256 over the contract's JSON form, 64 lowercase hexadecimal digits. The writer cannot
// fail, so neither can this; the expected form is kept for callers that chain checks.
std::expected<std::string, DomainError> hash_run_contract(const DocumentAgentRunContract& contract);

// ---------------------------------------------------------------------------------------------

// "userInputRequired", "clientRestarted", "insufficientContext", "manualPause",
// "quotaInsufficient", "modelCallUncertain".
enum class AgentRunInterruptionReason : std::uint8_t {
  UserInputRequired,
  ClientRestarted,
  InsufficientContext,
  ManualPause,
  QuotaInsufficient,
  ModelCallUncertain,
};

// The active state an interrupted run returns to: "preparing", "modelWaiting",
// "toolExecuting", "finalizing".
enum class ResumeState : std::uint8_t { Preparing, ModelWaiting, ToolExecuting, Finalizing };

struct ResumeCursor {
  ResumeState resume_state = ResumeState::Preparing;
  std::int64_t checkpoint_sequence = 0;  // the checkpoint the run resumes from
  std::int64_t model_call_sequence = 0;
  std::optional<std::uint64_t> next_tool_call_index;  // exactly while resuming toolExecuting
  std::optional<std::string> uncertain_model_call_id;
  friend bool operator==(const ResumeCursor&, const ResumeCursor&) = default;
};

struct AgentRunInterruption {
  AgentRunInterruptionReason reason = AgentRunInterruptionReason::ClientRestarted;
  ResumeCursor cursor;
  friend bool operator==(const AgentRunInterruption&, const AgentRunInterruption&) = default;
};

struct AgentRun {
  DocumentAgentRunContract contract;
  std::string contract_hash;
  AgentRunState state = AgentRunState::Preparing;
  std::uint32_t model_turns = 0;
  std::uint32_t tool_calls = 0;
  std::optional<AgentRunInterruption> interruption;  // exactly while interrupted
  Timestamp started_at;
  Timestamp updated_at;
  std::optional<Timestamp> ended_at;  // exactly in the ended states
  friend bool operator==(const AgentRun&, const AgentRun&) = default;
};

// "Preparing", "ModelWaiting", ...: the names refusals carry.
std::string_view agent_run_state_debug_name(AgentRunState state);
// scopeChangeRequired, the four completed states, budgetExhausted, contextExhausted, failed,
// cancelled.
bool is_ended_run_state(AgentRunState state);
// The `ResumeState` of an active state; `InvalidAgentRun` for any other.
std::expected<ResumeState, DomainError> resume_state_for(AgentRunState state);
AgentRunState run_state_of(ResumeState state);

// A new run in preparing under a validated contract and its hash.
std::expected<AgentRun, DomainError> new_agent_run(DocumentAgentRunContract contract,
                                                   Timestamp now);

// State steps (see the successor table in the .cpp).
std::expected<void, DomainError> run_enter_model_waiting(AgentRun& run, Timestamp now);
std::expected<void, DomainError> run_enter_tool_executing(AgentRun& run, Timestamp now);
std::expected<void, DomainError> run_enter_finalizing(AgentRun& run, Timestamp now);
std::expected<void, DomainError> run_await_review(AgentRun& run, Timestamp now);
std::expected<void, DomainError> run_complete_answer(AgentRun& run, Timestamp now);
std::expected<void, DomainError> run_complete_without_change(AgentRun& run, Timestamp now);
std::expected<void, DomainError> run_exhaust_budget(AgentRun& run, Timestamp now);
std::expected<void, DomainError> run_exhaust_context(AgentRun& run, Timestamp now);
std::expected<void, DomainError> run_fail(AgentRun& run, Timestamp now);
// Cancelling a cancelled run succeeds and changes nothing.
std::expected<void, DomainError> run_cancel(AgentRun& run, Timestamp now);
// Counters, each below its budget limit.
std::expected<void, DomainError> run_record_model_turn(AgentRun& run, Timestamp now);
std::expected<void, DomainError> run_record_tool_call(AgentRun& run, Timestamp now);
std::expected<void, DomainError> run_interrupt(AgentRun& run, AgentRunInterruptionReason reason,
                                               ResumeCursor cursor, Timestamp now);
std::expected<void, DomainError> run_resume(AgentRun& run, Timestamp now);

std::expected<void, DomainError> validate_resume_cursor(const ResumeCursor& cursor);
std::expected<void, DomainError> validate_agent_run(const AgentRun& run);
// Whether `next` may replace `stored`: both valid, the contract and start unchanged, time and
// counters monotonic (each counter up by at most one), an unended run, an allowed state step.
std::expected<void, DomainError> validate_run_successor(const AgentRun& stored,
                                                        const AgentRun& next);

ORBEL_DECLARE_JSON_CODEC(TaskExecutionMode)
ORBEL_DECLARE_JSON_CODEC(DocumentAgentTarget)
ORBEL_DECLARE_JSON_CODEC(DocumentAgentBudget)
ORBEL_DECLARE_JSON_CODEC(DocumentAgentRunContract)
ORBEL_DECLARE_JSON_CODEC(AgentRunInterruptionReason)
ORBEL_DECLARE_JSON_CODEC(ResumeState)
ORBEL_DECLARE_JSON_CODEC(ResumeCursor)
ORBEL_DECLARE_JSON_CODEC(AgentRunInterruption)
ORBEL_DECLARE_JSON_CODEC(AgentRun)

}  // namespace orbel::core
