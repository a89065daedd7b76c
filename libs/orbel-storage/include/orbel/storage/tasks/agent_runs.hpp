#pragma once
// The agent-run repository: every step of a Document Agent run as one write transaction on the
// workspace database, which reads the stored run with its whole ledger, checks the step, writes
// the task row, the run row, one or two events and the new checkpoint, reads the run back and
// commits. Any failure rolls everything back, the task row included. Callers hold the
// application's "document repository" lock; `now` is read once per operation.
//
// Ledger headroom: a run holds at most 512 events. A step that leaves the run active
// (preparing, modelWaiting, toolExecuting, finalizing) must leave `kRunLedgerHeadroom` sequences
// free, so that a run cut off at any point can still be interrupted at the next start and then
// settled, cancelled or abandoned; such a step is refused with "Document Agent Run event count is
// exhausted" and the runner ends the run instead.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/agent/coverage_ledger.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/agent/resource_workspace.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/storage_error.hpp"
#include "orbel/storage/tasks/agent_run_rows.hpp"
#include "orbel/storage/tasks/document_answer.hpp"
#include "orbel/storage/tasks/task_detail.hpp"

namespace orbel::storage {

// Free sequences an active step must leave: one for the interruption at the next start, two for
// the step that then ends the run.
inline constexpr std::int64_t kRunLedgerHeadroom = 3;

// The codes a failing run may leave on its task as last error, in this order.
enum class TaskFailureReason : std::uint8_t {
  ByokNotConfigured,
  ByokCredentialUnavailable,
  ByokRequestRejected,
  ByokRateLimited,
  ByokModelIncompatible,
  ByokContextTooLarge,
  DocumentAgentResourceStale,
  DocumentAgentCoverageIncomplete,
};
// "BYOK_NOT_CONFIGURED", ... "DOCUMENT_AGENT_COVERAGE_INCOMPLETE".
std::string_view task_failure_reason_code(TaskFailureReason reason);
// "byok_not_configured", ... "resource_stale", "coverage_incomplete".
std::string_view task_failure_terminal_reason(TaskFailureReason reason);

// The last error of a task whose run start-up recovery had to fail because its event ledger was
// full (no room for the interruption).
inline constexpr std::string_view kRunLedgerExhaustedError =
    "document_agent_run_event_ledger_exhausted";

// The contract of a new run from the task's frozen scope: the scope valid now, the write contract
// fitting the delivery (a write mode and a write scope of exactly the target for a proposal; no
// write mode and an empty write scope for an answer), the task id the scope's and the target
// frozen at its revision (else Domain "document Agent Run is invalid: Document Agent Run target
// and revision must match its immutable Task Scope"), then `validate_run_contract`.
std::expected<core::DocumentAgentRunContract, core::DomainError> build_agent_run_contract(
    std::string_view protocol_version, std::string run_id, std::string task_id,
    std::int64_t attempt, const core::TaskScope& scope, core::DocumentAgentTarget target,
    std::vector<std::string> available_tools, const core::DocumentAgentBudget& budget,
    core::DocumentAgentDeliveryMode delivery, core::Timestamp now);

// The frozen resources a run begins with.
struct RunResources {
  const core::ResourceSelection& selection;
  const core::ResourceWorkspace& workspace;
  const core::CoverageLedger* ledger = nullptr;  // required for a coverage-first selection
};

// Begins the task's next attempt: the task becomes running, the run is created in preparing with
// its run_created event (payload null) and its first checkpoint at sequence 0. With resources the
// protocol is "document-loop-v1.2" and a conversation delivers an answer; without, the protocol
// is "document-loop-v1" and the run delivers a proposal.
StorageResult<StoredAgentRun> begin_agent_run(DocumentRepository& repository,
                                              std::string_view task_id, std::string_view run_id,
                                              std::vector<std::string> available_tools,
                                              const core::DocumentAgentBudget& budget,
                                              core::JsonValue checkpoint_payload,
                                              const RunResources& resources);
StorageResult<StoredAgentRun> begin_agent_run_without_resources(
    DocumentRepository& repository, std::string_view task_id, std::string_view run_id,
    std::vector<std::string> available_tools, const core::DocumentAgentBudget& budget,
    core::JsonValue checkpoint_payload);

// The run transactions below (the steps, the model-call ledger and the resumes) answer the run
// they wrote as a `SharedAgentRun`, the same one the repository keeps for the next of them.

// One state, counter or checkpoint step with one event; the task mirrors the new state.
StorageResult<SharedAgentRun> transition_agent_run(DocumentRepository& repository,
                                                   const core::AgentRun& next,
                                                   AgentRunEventType type,
                                                   core::JsonValue event_payload,
                                                   core::JsonValue checkpoint_payload);
// A state_changed step; with a reason the failed run leaves that code as the task's last error.
StorageResult<SharedAgentRun> transition_agent_run_with_failure_reason(
    DocumentRepository& repository, const core::AgentRun& next, core::JsonValue event_payload,
    core::JsonValue checkpoint_payload, std::optional<TaskFailureReason> reason);
// A step that also swaps the run's coverage ledger (compare-and-swap on `loaded_ledger_hash`).
StorageResult<SharedAgentRun> transition_agent_run_with_coverage(
    DocumentRepository& repository, const core::AgentRun& next, AgentRunEventType type,
    core::JsonValue event_payload, core::JsonValue checkpoint_payload,
    const core::ResourceSelection& selection, const core::ResourceWorkspace& workspace,
    std::string_view loaded_ledger_hash, const core::CoverageLedger& ledger);

// Plain reads, without a transaction.
StorageResult<StoredAgentRun> get_task_run(DocumentRepository& repository, std::string_view run_id);

// The run transactions of a repository keep the run each wrote while nothing else changes the
// database: the next one starts from it, and `get_task_run` answers it, instead of reading and
// checking the stored checkpoint again. This is the generation of that copy of `run_id` while it
// still stands, nothing otherwise. The generation stays the same while the database changes only
// by run transactions of this repository, each from the run the one before wrote, none of them
// changing a coverage ledger; a caller that checked a run's inputs under one generation need not
// check them again while it stands.
StorageResult<std::optional<std::uint64_t>> kept_agent_run_generation(
    DocumentRepository& repository, std::string_view run_id);
StorageResult<std::optional<StoredAgentRun>> get_latest_task_run(DocumentRepository& repository,
                                                                 std::string_view task_id);

// The model-call ledger. A request hash is 64 hexadecimal digits of either case, stored as given
// (else InvalidData "Document Agent model request Hash is invalid", before any transaction).
StorageResult<SharedAgentRun> prepare_model_call(DocumentRepository& repository,
                                                 std::string_view run_id,
                                                 std::string_view request_hash,
                                                 core::JsonValue checkpoint_payload);
StorageResult<SharedAgentRun> mark_model_call_dispatched(DocumentRepository& repository,
                                                         std::string_view run_id,
                                                         std::int64_t sequence,
                                                         std::string_view idempotency_key,
                                                         std::string_view request_hash,
                                                         core::JsonValue checkpoint_payload);
// A dispatched call whose reply ends the run: `next` is the stored run moved to contextExhausted
// or failed; writes model_call_completed and state_changed {"terminalReason"}.
StorageResult<StoredAgentRun> complete_model_call_with_failure_reason(
    DocumentRepository& repository, const core::AgentRun& next, core::JsonValue checkpoint_payload,
    TaskFailureReason reason);
StorageResult<StoredAgentRun> complete_model_call_without_failure_reason(
    DocumentRepository& repository, const core::AgentRun& next, core::JsonValue checkpoint_payload);
// Ends a run paused on an uncertain model response once its target document has changed.
StorageResult<StoredAgentRun> abandon_stale_uncertain_response(DocumentRepository& repository,
                                                               std::string_view run_id,
                                                               core::JsonValue checkpoint_payload);

// Resumes an interrupted run at its cursor. `abandon_uncertain` with a replacement hash replaces
// an uncertain call by a new prepared one (or, at the model-turn limit, ends the run
// budgetExhausted); without, an uncertain call is retried with the same identity.
StorageResult<SharedAgentRun> resume_agent_run(DocumentRepository& repository,
                                               std::string_view run_id, bool abandon_uncertain,
                                               std::optional<std::string> replacement_hash,
                                               core::JsonValue checkpoint_payload);
// Resumes a run waiting for user input with a new user message, into modelWaiting.
StorageResult<SharedAgentRun> resume_agent_run_with_guidance(DocumentRepository& repository,
                                                             std::string_view run_id,
                                                             std::string guidance,
                                                             core::JsonValue checkpoint_payload);

struct FinalizedAgentRun {
  TaskDetail detail;
  StoredAgentRun run;
};
// finalizing to completedNoChange, the answer stored on the task, which pauses "waiting_for_user";
// an identical replay is answered from the store without writing.
StorageResult<FinalizedAgentRun> finalize_agent_answer(DocumentRepository& repository,
                                                       std::string_view run_id,
                                                       std::string answer_text,
                                                       const DocumentAgentAnswerResult& answer,
                                                       core::JsonValue checkpoint_payload);
// finalizing to awaitingReview with the pending proposal and its citations; an identical replay
// is answered from the store without writing.
StorageResult<FinalizedAgentRun> finalize_agent_proposal(
    DocumentRepository& repository, std::string_view run_id, const core::PatchProposal& proposal,
    std::string message_text, std::span<const core::TaskCitation> citations,
    core::JsonValue checkpoint_payload);

// Replay comparisons: a pending stored proposal equal to `proposal`; a pair of citations, taken
// in step, that differs in task, proposal, source file, chunk, target block, sequence, file
// name, heading, page or excerpt (ids, message, attempt and time are not compared; the caller
// compares the lengths).
bool has_pending_matching_proposal(std::span<const TaskProposal> stored,
                                   const core::PatchProposal& proposal);
bool replayed_citations_differ(std::span<const core::TaskCitation> a,
                               std::span<const core::TaskCitation> b);

// A paused run whose frozen inputs went stale: an interrupted run ends failed, a budget-exhausted
// run stays; the task records "DOCUMENT_AGENT_RESOURCE_STALE".
StorageResult<StoredAgentRun> settle_stale_run_recovery(DocumentRepository& repository,
                                                        std::string_view run_id,
                                                        core::JsonValue checkpoint_payload);

// Start-up: every run left preparing, modelWaiting, toolExecuting or finalizing is interrupted
// (clientRestarted, or modelCallUncertain when its prepared call was dispatched) and its task
// paused; a run whose ledger has no room for that event is failed instead, its task failed with
// `kRunLedgerExhaustedError`. Runs inside the caller's transaction; answers how many runs it
// visited.
StorageResult<std::uint64_t> recover_active_agent_run_rows(Connection& conn, core::Timestamp now);

}  // namespace orbel::storage
