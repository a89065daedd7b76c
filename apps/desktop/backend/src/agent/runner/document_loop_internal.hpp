#pragma once
// The document loop: the types every runner operation shares and the operations the loop step,
// the model call, the tool batch, its settlement and the run context check call of each other.
// The lifecycle entry points (start, resumption, continuation, finalisation) have headers of
// their own; the task runtime calls them and then drives the run with
// `run_document_agent_loop_step`.
//
// Every operation works in the order: check, build in memory, then one repository transition
// that stores the run's new state, its event and the new checkpoint. A failure before that
// transition stores nothing; the caller drops its in-memory checkpoint with the failed call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/model/model_client_internal.hpp"
#include "agent/runner/runner_error_internal.hpp"
#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/agent/coverage_ledger.hpp"
#include "orbel/core/agent/run_checkpoint.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/wire/model_conversation.hpp"
#include "orbel/core/wire/terminal_actions.hpp"
#include "orbel/storage/tasks/agent_run_rows.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"

namespace orbel::storage {
class DocumentRepository;
}

namespace orbel::desktop::agent {

struct RunInputChecks;

class DocumentAgentSourceReader;

// What every runner operation works against: the open workspace database and the clock that
// stamps transitions and measures active time.
struct RunnerContext {
  storage::DocumentRepository& repository;
  const core::Clock& clock;
  // Where tool calls read the task's frozen sources: the repository's own reader when null.
  const DocumentAgentSourceReader* sources = nullptr;
};

// The six counts of a coverage ledger, in one pass over its entries.
struct CoverageLedgerCounts {
  std::uint64_t covered_units = 0;      // unit entries in state covered
  std::uint64_t total_units = 0;        // unit entries
  std::uint64_t covered_fragments = 0;  // fragment entries in state covered
  std::uint64_t total_fragments = 0;    // fragment entries
  std::uint64_t failed_entries = 0;     // entries of either kind in state failed
  std::uint64_t skipped_entries = 0;    // entries of either kind in state skipped
  friend bool operator==(const CoverageLedgerCounts&, const CoverageLedgerCounts&) = default;
};
CoverageLedgerCounts summarize_coverage_ledger(const core::CoverageLedger& ledger);

// What the loop asks of its driver: whether to stop before the next action, and where to send
// the coverage progress after a tool call moved the ledger.
class DocumentLoopProgressSink {
 public:
  virtual ~DocumentLoopProgressSink() = default;
  virtual bool stop_requested() = 0;
  virtual void report_progress(const CoverageLedgerCounts& counts) = 0;
};

// Where a step leaves a run that the caller must see. Every kind carries the run id.
struct DocumentLoopStepOutcome {
  enum class Kind : std::uint8_t {
    ProposalReady,    // terminal: the submit_proposal action (finalizing or awaitingReview)
    AnswerReady,      // terminal: the submit_answer action
    NoChangesNeeded,  // reason: the complete_no_changes reason
    Interrupted,      // interruption: the run's interruption reason
    BudgetExhausted,
    ContextExhausted,
    Failed,
    Cancelled,
  };
  Kind kind = Kind::Failed;
  std::string run_id;
  std::optional<core::DocumentAgentTerminalAction> terminal;
  std::optional<std::string> reason;
  std::optional<core::AgentRunInterruptionReason> interruption;
  friend bool operator==(const DocumentLoopStepOutcome&, const DocumentLoopStepOutcome&) = default;
};

// "ProposalReady", "AnswerReady", ...: for diagnostics and tests.
std::string_view loop_outcome_kind_name(DocumentLoopStepOutcome::Kind kind);

// An outcome of `kind` (without data) for the stored run.
DocumentLoopStepOutcome loop_outcome(DocumentLoopStepOutcome::Kind kind,
                                     const storage::StoredAgentRun& stored);

// An action either hands the loop the stored run as the repository returned it (the loop goes
// on) or ends the step with an outcome.
using LoopAction = std::variant<storage::SharedAgentRun, DocumentLoopStepOutcome>;

// --- The loop step (loop_step.cpp) -----------------------------------------------------------

// Loads the run and its checkpoint and advances it one persisted action at a time until it
// reaches an outcome (a terminal action waiting for finalisation, an interruption or an end
// state) or fails.
RunnerResult<DocumentLoopStepOutcome> run_document_agent_loop_step(RunnerContext& context,
                                                                   std::string_view run_id,
                                                                   AgentModelClient& model,
                                                                   DocumentLoopProgressSink& sink);

// Whether the run's active time (its life since startedAt less its interrupted stretches, as
// its events tell them) has reached the budget's maxActiveMs.
bool run_active_time_exhausted(const storage::StoredAgentRun& stored, core::Timestamp now);

// Moves the run to budgetExhausted (refused while a dispatched model call is open).
RunnerResult<DocumentLoopStepOutcome> exhaust_document_loop_budget(
    RunnerContext& context, const storage::StoredAgentRun& stored,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint);

// Moves the run to failed, with the task's last error when a reason is given; answers the
// stored run.
RunnerResult<storage::SharedAgentRun> fail_document_loop_run(
    RunnerContext& context, const storage::StoredAgentRun& stored,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint,
    std::optional<storage::TaskFailureReason> reason);

// --- The model call (model_call.cpp) ---------------------------------------------------------

// One model call of a modelWaiting run without a pending exchange: prepare, record the dispatch,
// send, and record the reply as the pending exchange (or settle the run by the reply's failure).
// `checks`, when given, are the step's checks of its inputs (runtime_checkpoint_internal.hpp),
// made on this very checkpoint by the pass that calls: the tool state they hold is taken as the
// checkpoint's, not read or compared again.
RunnerResult<storage::SharedAgentRun> run_model_call(RunnerContext& context,
                                                     const storage::StoredAgentRun& stored,
                                                     core::DocumentAgentRuntimeCheckpoint& checkpoint,
                                                     AgentModelClient& model,
                                                     RunInputChecks* checks = nullptr);

// --- The tool batch and its settlement (tool_batch.cpp, batch_settlement.cpp) ----------------

// Runs the first call of the pending exchange without a result and records it; settles the
// turn once every call has its result.
// `checks` as for the model call.
RunnerResult<LoopAction> run_tool_batch(RunnerContext& context,
                                        const storage::StoredAgentRun& stored,
                                        core::DocumentAgentRuntimeCheckpoint& checkpoint,
                                        DocumentLoopProgressSink& sink,
                                        RunInputChecks* checks = nullptr);

// Ends a finished turn: a terminal action moves the run towards its outcome; otherwise the
// exchange joins the conversation (or gives way to the next coverage phase) and the run returns
// to modelWaiting.
RunnerResult<LoopAction> settle_tool_batch(RunnerContext& context,
                                           const storage::StoredAgentRun& stored,
                                           core::DocumentAgentRuntimeCheckpoint& checkpoint);

// Appends the finished exchange to `messages`: one assistant message with the calls, then one
// tool message per call in call order. RuntimeInvariant (messages unchanged) when a result is
// missing.
RunnerResult<void> append_tool_exchange_messages(
    std::vector<core::DocumentAgentModelMessage>& messages,
    const core::PendingToolExchange& exchange);

RunnerResult<DocumentLoopStepOutcome> cancel_document_loop_run(
    RunnerContext& context, const storage::StoredAgentRun& stored,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint);

// None for an active run (preparing, modelWaiting, toolExecuting); the outcome of a settled one.
RunnerResult<std::optional<DocumentLoopStepOutcome>> settled_run_outcome(
    const storage::StoredAgentRun& stored, const core::DocumentAgentRuntimeCheckpoint& checkpoint);

// --- The run context check (run_context.cpp) -------------------------------------------------

// Whether the task, its scope, the target document and the frozen resources are still the ones
// the checkpoint was built on; ResourceStale when the document or the resources changed.
RunnerResult<void> check_run_context(RunnerContext& context, const storage::StoredAgentRun& stored,
                                     const core::DocumentAgentRuntimeCheckpoint& checkpoint);

// The same, not made again while `checks` holds a pass of it on the same inputs under the
// storage's current generation of the kept run (see `RunInputChecks`), and recorded there.
RunnerResult<void> check_run_context(RunnerContext& context, const storage::StoredAgentRun& stored,
                                     const core::DocumentAgentRuntimeCheckpoint& checkpoint,
                                     RunInputChecks& checks);

// The same right after `validate_runtime_checkpoint(checkpoint, stored, checks)` passed, on the
// tool state it left in `checks`, which is not looked up again.
RunnerResult<void> check_validated_run_context(RunnerContext& context,
                                               const storage::StoredAgentRun& stored,
                                               const core::DocumentAgentRuntimeCheckpoint& checkpoint,
                                               RunInputChecks& checks);

// Settles a stale active run (a dispatched call: interrupted as uncertain and abandoned as
// stale; otherwise failed with resource_stale) and answers ResourceStale, or the failure of the
// settlement.
DocumentAgentRunnerError settle_stale_run(RunnerContext& context,
                                          const storage::StoredAgentRun& stored,
                                          const core::DocumentAgentRuntimeCheckpoint& checkpoint);

// Interrupts the run for an uncertain model call of `identity`; answers the stored run.
RunnerResult<storage::SharedAgentRun> interrupt_uncertain_model_call(
    RunnerContext& context, const storage::StoredAgentRun& stored,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint,
    const core::PreparedModelCallIdentity& identity);

// --- Settlement before continuation (run_resume.cpp) -----------------------------------------

// The run unchanged when its frozen inputs hold; otherwise the run settled as stale
// (budgetExhausted: stale recovery; else `settle_stale_run`) and ResourceStale.
RunnerResult<storage::SharedAgentRun> settle_stale_run_before_continue(
    RunnerContext& context, storage::SharedAgentRun stored,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint, RunInputChecks* checks = nullptr);

}  // namespace orbel::desktop::agent
