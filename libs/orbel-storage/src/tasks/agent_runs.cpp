// Run creation, transitions, the model-call ledger and start-up recovery of Document Agent runs.

#include "orbel/storage/tasks/agent_runs.hpp"

#include <sqlite3.h>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "orbel/core/agent/coverage_ledger_rules.hpp"
#include "orbel/core/agent/run_checkpoint.hpp"
#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/agent/task_state.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sources/task_sources.hpp"
#include "orbel/storage/tasks/run_ledger.hpp"
#include "orbel/storage/tasks/run_resources.hpp"
#include "orbel/storage/tasks/task_records.hpp"
#include "orbel/storage/tasks/task_store_check.hpp"
#include "tasks/agent_runs_internal.hpp"

namespace orbel::storage {

namespace detail {

// The run the last run transaction of this repository wrote, as it wrote it, with the state of
// the database after its writes: the rows this connection had changed (sqlite3_total_changes64)
// and the commits of other connections (PRAGMA data_version), both taken inside the transaction,
// while no other connection can commit. While both stand, the stored run is this one, so the next
// transaction of the run starts from it instead of reading and checking its checkpoint again,
// and the transaction answers the run it wrote instead of reading it back. Any other write
// through this connection, or a commit of another, drops it at the next look.
struct AgentRunCache {
  // Empty when no copy is kept. The run behind it is const and shared with the callers that
  // received it, so a new state means a new object, not a change to this one.
  SharedAgentRun entry;
  std::int64_t ledger_bytes = 0;  // the payload bytes of the entry's events
  std::optional<core::TaskRecord> task;  // the entry's task row as written, when known
  // These two numbers describe the database only while entry is set. Taking the entry out leaves
  // the old numbers in place, so entry has to be looked at first.
  std::int64_t total_changes = 0;
  std::int64_t data_version = 0;
  // Raised whenever a copy is kept that does not continue the one before (it was read, or its
  // transaction did not start from the kept copy, or it changed a coverage ledger): while it
  // stays, the database has changed only by run transactions of this repository that each
  // started from the run the one before wrote.
  std::uint64_t generation = 0;
};

}  // namespace detail

// Created on first use and kept for later calls, so the functions here that ask the same
// repository see the same copy.
detail::AgentRunCache& DocumentRepository::agent_run_cache() {
  if (!agent_run_cache_) agent_run_cache_ = std::make_shared<detail::AgentRunCache>();
  return *agent_run_cache_;
}

namespace agent_runs {

using core::AgentRunState;

// The two numbers cover different writers: data_version moves when another connection commits but
// not for commits of this one, while total_changes counts the rows this connection inserted,
// updated or deleted. Neither is enough alone, so they are compared as a pair.
StorageResult<DatabaseState> database_state(Connection& conn) {
  auto version = ORBEL_TRY_AS(
      conn.query_one("PRAGMA data_version", {}, [](const Row& row) { return row.column_i64(0); }),
      StorageError);
  return DatabaseState{sqlite3_total_changes64(conn.raw()), version};
}

// Encodes the payload with the same function append_task_run_event uses, so the sum over a ledger
// matches the byte total read_task_run asks SQLite for.
static std::int64_t payload_bytes(const AgentRunEvent& event) {
  return static_cast<std::int64_t>(core::json_value_to_string(event.payload).size());
}


// Inside a write transaction: the run as stored, taken from the repository's copy while the
// database is as the last run transaction left it (the copy is handed over: the transaction
// either writes a new one or leaves none), else read. Builds without NDEBUG read it anyway and
// panic when the copy differs.
StorageResult<CurrentRun> current_run(DocumentRepository& repository, std::string_view run_id) {
  Connection& conn = repository.connection();
  detail::AgentRunCache& cache = repository.agent_run_cache();
  // Taken out before anything can fail, so an early return or a failed transaction leaves no copy
  // behind that might be out of date.
  SharedAgentRun kept = std::move(cache.entry);
  cache.entry.reset();
  std::optional<core::TaskRecord> kept_task = std::move(cache.task);
  // Moving from an optional leaves it engaged with a moved-from value, so it has to be emptied by
  // hand; otherwise kept_task_record could find a hollow record.
  cache.task.reset();
  // A kept copy of a different run is dropped as well, because the cache holds one run at a time.
  if (kept && kept->run.contract.run_id == run_id) {
    auto now = ORBEL_TRY(database_state(conn));
    if (now == DatabaseState{cache.total_changes, cache.data_version}) {
#ifndef NDEBUG
      auto fresh = ORBEL_TRY(read_task_run(conn, run_id));
      if (!(fresh == *kept)) {
        panic(fmt::format("the kept copy of agent run {} differs from the stored one", run_id));
      }
#endif
      // The true marks the run as continued: this transaction starts exactly from what the one
      // before left, so keep_written_run does not raise the generation. The kept task record
      // travels along for current_task.
      return CurrentRun{std::move(kept), cache.ledger_bytes, true, std::move(kept_task)};
    }
  }
  // Reached when there was no copy, when it was of another run or when the database has moved on.
  // The run then counts as not continued, and its task has to be read too.
  auto stored = ORBEL_TRY(read_task_run(conn, run_id));
  std::int64_t bytes = 0;
  for (const AgentRunEvent& event : stored.events) bytes += payload_bytes(event);
  return CurrentRun{std::make_shared<const StoredAgentRun>(std::move(stored)), bytes, false, {}};
}

// Looks at the kept task without taking it out, unlike current_run. An empty answer does not mean
// that the task does not exist, just that the caller must read it itself.
StorageResult<std::optional<core::TaskRecord>> kept_task_record(DocumentRepository& repository,
                                                                std::string_view task_id) {
  Connection& conn = repository.connection();
  detail::AgentRunCache& cache = repository.agent_run_cache();
  // The comparisons in memory come first and spare the database query when there is nothing to
  // use.
  if (!cache.entry || !cache.task || cache.task->task_id != task_id) {
    return std::optional<core::TaskRecord>();
  }
  auto now = ORBEL_TRY(database_state(conn));
  if (now != DatabaseState{cache.total_changes, cache.data_version}) {
    return std::optional<core::TaskRecord>();
  }
#ifndef NDEBUG
  auto fresh = ORBEL_TRY(require_task(conn, task_id));
  if (!(fresh == *cache.task)) {
    panic(fmt::format("the kept record of task {} differs from the stored one", task_id));
  }
#endif
  return std::optional<core::TaskRecord>(*cache.task);
}

// Hands out the task record that current_run took from the cache, or reads the row when there is
// none or it belongs to another task. The record was compared with the database when current_run
// ran, so this has to be called before the transaction writes to the task row. It can be handed
// out once: the copy in current is emptied.
StorageResult<core::TaskRecord> current_task(Connection& conn, CurrentRun& current,
                                             std::string_view task_id) {
  std::optional<core::TaskRecord> kept = std::move(current.task);
  current.task.reset();
  if (!kept || kept->task_id != task_id) return require_task(conn, task_id);
#ifndef NDEBUG
  auto fresh = ORBEL_TRY(require_task(conn, task_id));
  if (!(fresh == *kept)) {
    panic(fmt::format("the kept record of task {} differs from the stored one", task_id));
  }
#else
  (void)conn;
#endif
  return std::move(*kept);
}


// The run `current` becomes by this transaction's writes (the run row `run`, the events `added`,
// the checkpoint), held to the bounds and the agreement a read of it checks, so the transaction
// fails where reading it back would have. Builds without NDEBUG read it back and panic when it
// differs.
StorageResult<WrittenRun> written_run(Connection& conn, CurrentRun current, const core::AgentRun& run,
                                      std::vector<AgentRunEvent> added,
                                      core::AgentRunCheckpoint checkpoint,
                                      const core::JsonValue* lent) {
  // The run it started from stays as it is for whoever still holds it: the written one is new,
  // its checkpoint the caller's and its ledger a copy.
  StoredAgentRun stored;
  stored.run = run;
  // Room for the old and the new events is taken at once, so appending does not move the copied
  // ledger again.
  stored.events.reserve(current.stored->events.size() + added.size());
  stored.events.assign(current.stored->events.begin(), current.stored->events.end());
  // The byte count goes on from the kept total, so only the new payloads are encoded again and not
  // the whole ledger.
  for (AgentRunEvent& event : added) {
    current.ledger_bytes += payload_bytes(event);
    stored.events.push_back(std::move(event));
  }
  // The same count and total limits as in read_task_run. Without them a transaction could commit a
  // ledger that the next read refuses. The limit on a single payload was already applied by
  // append_task_run_event.
  if (stored.events.size() > static_cast<std::size_t>(kRunLedgerMaxEvents) ||
      current.ledger_bytes > static_cast<std::int64_t>(kRunLedgerMaxPayloadBytes)) {
    return std::unexpected(
        invalid("Document Agent Run event ledger exceeds its persistence bound"));
  }
  stored.checkpoint = std::move(checkpoint);
  // Works although the checkpoint's payload may have been given back to the caller by now, since
  // the agreement covers the run, the sequence and the counts but not the payload.
  ORBEL_TRY(check_run_agreement(stored));
#ifndef NDEBUG
  auto fresh = ORBEL_TRY(read_task_run(conn, stored.run.contract.run_id));
  // With a lent payload, the checkpoint in hand has null in its place. The payload read back is
  // therefore compared with the caller's value first and then blanked, so that the comparison of
  // the whole run below can still hold.
  if (lent != nullptr) {
    if (!(fresh.checkpoint.payload == *lent)) {
      panic(fmt::format("agent run {} as written differs from the stored one",
                        stored.run.contract.run_id));
    }
    fresh.checkpoint.payload = core::JsonValue(nullptr);
  }
  if (!(fresh == stored)) {
    panic(fmt::format("agent run {} as written differs from the stored one",
                      stored.run.contract.run_id));
  }
#else
  (void)lent;
#endif
  // Taken after the transaction's last write, so that the numbers include its own changes. Taken
  // any earlier, they would not match at the next look and the copy would be useless.
  auto state = ORBEL_TRY(database_state(conn));
  // The task passes through as it stands in current: apply_run_transition has put the newly
  // written record there, while the model-call functions leave the one they received because they
  // do not write the task row.
  return WrittenRun{std::move(stored), current.ledger_bytes, state, current.continued,
                    std::move(current.task)};
}


// Puts the outcome of a run transaction into the cache and answers the run it wrote. A failure
// empties the cache, so the next call reads the stored run again.
StorageResult<SharedAgentRun> keep_written_run(DocumentRepository& repository,
                                               StorageResult<WrittenRun> written) {
  detail::AgentRunCache& cache = repository.agent_run_cache();
  if (!written) {
    cache.entry.reset();
    cache.task.reset();
    return std::unexpected(std::move(written).error());
  }
  // The cache and the caller share this one object, which spares a copy of the whole ledger.
  auto shared = std::make_shared<const StoredAgentRun>(std::move(written->stored));
  cache.entry = shared;
  cache.task = std::move(written->task);
  cache.ledger_bytes = written->ledger_bytes;
  cache.total_changes = written->state.total_changes;
  cache.data_version = written->state.data_version;
  // A continued run keeps its number, so an unchanged generation tells a caller that the chain of
  // run transactions was not broken in between.
  if (!written->continued) ++cache.generation;
  return shared;
}

// next is the first free sequence and count the number of events to add. A run that stays active
// must leave kRunLedgerHeadroom slots free, while a run that stops may use them, so there is still
// room to record how it stopped. If the maximum were 100 and the headroom 4, an active run could
// still write sequence 95 (95 + 1 = 96) but not 96, and a stopping run could go up to 99.
StorageStatus require_ledger_room(std::int64_t next, std::int64_t count, bool stays_active) {
  const std::int64_t limit = kRunLedgerMaxEvents - (stays_active ? kRunLedgerHeadroom : 0);
  if (next + count > limit) return std::unexpected(exhausted());
  return {};
}

// The states in which work is under way and the task must be Running. The SQL in
// recover_active_agent_run_rows lists the same four, and both have to change together.
bool is_active_run_state(AgentRunState state) {
  return state == AgentRunState::Preparing || state == AgentRunState::ModelWaiting ||
         state == AgentRunState::ToolExecuting || state == AgentRunState::Finalizing;
}

// Ordered by the enumerators' values. The text ends up as the task's pause reason and, for a
// start-up interruption, in the event payload.
std::string_view interruption_reason_text(core::AgentRunInterruptionReason reason) {
  static constexpr std::array<std::string_view, 6> kTexts{
      "user_input_required", "client_restarted",   "insufficient_context",
      "manual_pause",        "quota_insufficient", "model_call_uncertain"};
  return kTexts[static_cast<std::size_t>(reason)];
}

// Accepts 64 hex digits, the length of a SHA-256 in hex, in either case.
// mark_model_call_dispatched later compares the hash character by character, so the caller must
// keep to the same case for both calls.
bool is_request_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Brings the task in line with the run's next state, in memory only; the caller writes the row
// afterwards with update_task_row. An error may leave the task half changed, so it must not be
// written after one.
StorageStatus sync_task_with_run_state(core::TaskRecord& task, const core::AgentRun& previous,
                                       const core::AgentRun& next) {
  const core::DocumentAgentRunContract& contract = next.contract;
  // The task must be on the same attempt as the run. Otherwise a late transition of an older
  // attempt could pause or fail a task that a newer run is working on.
  if (task.task_id != contract.task_id ||
      task.execution_mode != core::TaskExecutionMode::DocumentLoopV1 ||
      task.attempt != contract.attempt) {
    return std::unexpected(task_state_error(task, "persist a mismatched Document Agent Run"));
  }
  // The run's own time is used, so that the task and the run carry the same moment for one
  // transition.
  const core::Timestamp now = next.updated_at;
  switch (next.state) {
    case AgentRunState::Preparing:
    case AgentRunState::ModelWaiting:
    case AgentRunState::ToolExecuting:
    case AgentRunState::Finalizing:
      // Active work changes nothing in the task; it just has to be Running already.
      if (task.status != core::TaskState::Running) {
        return std::unexpected(task_state_error(task, "persist active Document Agent work"));
      }
      break;
    case AgentRunState::Interrupted:
      if (!next.interruption) {
        return std::unexpected(invalid("interrupted Document Agent Run has no reason"));
      }
      ORBEL_TRY(task_transition_paused(
          task, std::string(interruption_reason_text(next.interruption->reason)), now));
      break;
    case AgentRunState::ScopeChangeRequired:
      ORBEL_TRY(task_transition_paused(task, "scope_change_requested", now));
      break;
    case AgentRunState::AwaitingReview:
    case AgentRunState::CompletedAccepted:
    case AgentRunState::CompletedRejected:
    case AgentRunState::CompletedSuperseded:
      // Moving a run into a review state has to happen together with the proposal's own rows,
      // which the transactions here do not write.
      return std::unexpected(invalid("review state requires the Proposal repository transaction"));
    case AgentRunState::CompletedNoChange:
      ORBEL_TRY(domain(core::task_transition_completed_without_proposal(task, now)));
      break;
    case AgentRunState::BudgetExhausted:
      // settle_stale_run_recovery looks for exactly this pause reason before it settles a run
      // whose budget ran out, so the two texts must stay equal.
      ORBEL_TRY(task_transition_paused(task, "budget_exhausted", now));
      break;
    case AgentRunState::ContextExhausted:
      ORBEL_TRY(task_transition_paused(task, "context_exhausted", now));
      break;
    case AgentRunState::Failed:
      // A general text. Callers that know the reason set task.last_error after this function
      // returns, and setting it before would be of no use if the transition stores its own text
      // there.
      ORBEL_TRY(task_transition_failed(task, "document_agent_run_failed", now));
      break;
    case AgentRunState::Cancelled:
      ORBEL_TRY(domain(core::task_transition_cancelled(task, now)));
      break;
  }
  // Only the way from interrupted back to active work is refused. abandon_stale_uncertain_response
  // and settle_stale_run_recovery pass the interrupted run together with its final state, which is
  // not active, and so get through.
  if (previous.state == AgentRunState::Interrupted && is_active_run_state(next.state)) {
    return std::unexpected(invalid("resume must use the dedicated Document Agent command"));
  }
  return {};
}

}  // namespace agent_runs

using namespace agent_runs;

namespace {

using core::AgentRunState;
using core::JsonObject;
using core::JsonValue;

// Answers what the tables now hold, so a transaction whose rows do not agree ends with an error
// instead of a run.
StorageResult<StoredAgentRun> read_back(Connection& conn, std::string_view run_id) {
  return read_task_run(conn, run_id);
}

// For the transactions that read the stored run themselves and do not fill the cache. Their writes
// raise the connection's change count, so a copy kept from before no longer matches at the next
// look.
template <class Fn>
StorageResult<StoredAgentRun> in_transaction(DocumentRepository& repository, Fn&& fn) {
  return run_write_transaction(repository.connection(), std::forward<Fn>(fn));
}


// Interrupted and AwaitingReview do not count as an end because the run can still go on from them.
// BudgetExhausted, ContextExhausted and ScopeChangeRequired do count here, so apply_run_transition
// drops a prepared model call when it enters one of them.
bool ends_run(AgentRunState state) {
  return state != AgentRunState::Interrupted && !is_active_run_state(state) &&
         state != AgentRunState::AwaitingReview;
}

// CompletedNoChange is left out on purpose: it ends without a proposal, and so does not need the
// review transaction.
bool is_review_state(AgentRunState state) {
  return state == AgentRunState::AwaitingReview || state == AgentRunState::CompletedAccepted ||
         state == AgentRunState::CompletedRejected || state == AgentRunState::CompletedSuperseded;
}

// Builds and stores one event for callers that read the run back afterwards and do not need the
// event itself.
StorageStatus write_event(Connection& conn, std::string run_id, std::int64_t sequence,
                          AgentRunEventType type, JsonValue payload, core::Timestamp at) {
  auto event =
      ORBEL_TRY(new_agent_run_record(std::move(run_id), sequence, type, std::move(payload), at));
  return append_task_run_event(conn, event);
}

// The same, answering the event written.
StorageResult<AgentRunEvent> append_event(Connection& conn, std::string run_id,
                                          std::int64_t sequence, AgentRunEventType type,
                                          JsonValue payload, core::Timestamp at) {
  auto event =
      ORBEL_TRY(new_agent_run_record(std::move(run_id), sequence, type, std::move(payload), at));
  ORBEL_TRY(append_task_run_event(conn, event));
  return event;
}

// Holds references, so the values behind it must live until the transition returns. loaded_hash is
// the hash of the ledger as the caller loaded it, and update_run_coverage_ledger gets it together
// with the new ledger.
struct CoverageUpdate {
  const core::ResourceSelection& selection;
  const core::ResourceWorkspace& workspace;
  std::string_view loaded_hash;
  const core::CoverageLedger& ledger;
};

// Creates a run in one transaction: checks the task and its latest run, checks the resources,
// moves the task to running, builds contract and checkpoint, and then writes task, run, resources,
// event 0 and checkpoint. resources may be null, which selects the older protocol constant and
// rules out answer mode.
StorageResult<StoredAgentRun> create_agent_run(DocumentRepository& repository,
                                               std::string_view task_id, std::string_view run_id,
                                               const std::vector<std::string>& tools,
                                               const core::DocumentAgentBudget& budget,
                                               const JsonValue& payload,
                                               const RunResources* resources) {
  return in_transaction(repository, [&](Connection& conn) -> StorageResult<StoredAgentRun> {
    // One moment for the whole transaction: the task transition, the scope check, the run, the
    // event and the resource rows all carry it.
    const core::Timestamp now = repository.clock().now();
    auto read = ORBEL_TRY(read_task_record(conn, task_id));
    if (!read) return std::unexpected(StorageError::not_found("task", std::string(task_id)));
    core::TaskRecord task = std::move(*read);
    if (task.execution_mode != core::TaskExecutionMode::DocumentLoopV1 ||
        task.status == core::TaskState::AwaitingReview) {
      return std::unexpected(task_state_error(task, "begin a Document Agent attempt"));
    }
    auto latest = ORBEL_TRY(latest_run_id_for_task(conn, task_id));
    // A task that has counted an attempt must have a run for it. A new run here would hide that
    // the history is incomplete.
    if (!latest && task.attempt > 0) {
      return std::unexpected(invalid("Document Agent task attempt history has no matching Run"));
    }
    // Such a run is still waiting for a decision and has to be resumed or settled first; a new
    // attempt would leave it behind unfinished. Runs in other states do not block a new one at
    // this point.
    if (latest && (latest->state == AgentRunState::Interrupted ||
                   latest->state == AgentRunState::ScopeChangeRequired)) {
      return std::unexpected(
          task_state_error(task, "replace an interrupted or scope-blocked Run with a new attempt"));
    }
    ORBEL_TRY(verify_task_against_store(conn, task, TaskCheckSubject::StoredTask, now));
    ORBEL_TRY(verify_task_source_links(conn, task));
    if (resources) {
      ORBEL_TRY(domain(core::validate_resource_selection(resources->selection, task.scope)));
      ORBEL_TRY(domain(core::validate_resource_workspace(resources->workspace, task.scope,
                                                         resources->selection)));
      // A ledger that is given is always checked. Leaving it out is accepted only when the
      // selection has no coverage schema.
      if (resources->ledger) {
        ORBEL_TRY(domain(core::validate_coverage_ledger(*resources->ledger, resources->workspace,
                                                        resources->selection)));
      } else if (resources->selection.coverage_schema) {
        return std::unexpected(
            invalid("CoverageFirst Resource Workspace requires a Coverage Ledger"));
      }
    }
    // Has to come before the contract is built, because the contract takes task.attempt as this
    // transition leaves it.
    ORBEL_TRY(domain(core::task_transition_running(task, now)));
    if (!task.primary_document_id) {
      return std::unexpected(invalid("Document Agent task has no target document"));
    }
    std::optional<core::DocumentAgentTarget> target;
    // Takes the revision that was frozen into the scope, not the document's current one, so the
    // run works against the text the task was set up with.
    for (const core::FrozenDocument& frozen : task.scope.read_scope.frozen_documents) {
      if (frozen.document_id == *task.primary_document_id) {
        target = core::DocumentAgentTarget{frozen.document_id, frozen.revision};
        break;
      }
    }
    if (!target) {
      return std::unexpected(invalid("Document Agent target has no frozen document snapshot"));
    }
    // Answer mode needs both resources and a conversation task; a conversation task started
    // without resources gets proposal mode.
    const bool answer = resources && task.task_purpose == core::TaskPurpose::Conversation;
    auto contract = ORBEL_TRY(domain(build_agent_run_contract(
        resources ? core::kDocumentLoopV1_2 : core::kDocumentLoopV1, std::string(run_id),
        std::string(task_id), task.attempt, task.scope, *target, tools, budget,
        answer ? core::DocumentAgentDeliveryMode::Answer
               : core::DocumentAgentDeliveryMode::Proposal,
        now)));
    // The contract hashes the scope anew while the task carries a stored hash. A difference means
    // that the scope changed after the task's hash was taken.
    if (contract.scope_hash != task.scope_hash) {
      return std::unexpected(
          invalid("Document Agent Run Contract does not match the Task Scope Hash"));
    }
    auto run = ORBEL_TRY(domain(core::new_agent_run(std::move(contract), now)));
    // The checkpoint already names sequence 0, the run_created event written further down. Both
    // numbers must stay equal for read_back to accept the run.
    auto checkpoint = ORBEL_TRY(domain(core::new_run_checkpoint(run, 0, payload)));
    ORBEL_TRY(update_task_row(conn, task));
    ORBEL_TRY(insert_task_run(conn, run));
    if (resources) {
      ORBEL_TRY(insert_run_resources(conn, run_id, task_id, resources->selection,
                                     resources->workspace, resources->ledger,
                                     format_run_column_time(now)));
    }
    ORBEL_TRY(
        write_event(conn, std::string(run_id), 0, AgentRunEventType::RunCreated, nullptr, now));
    ORBEL_TRY(upsert_task_run_checkpoint(conn, checkpoint));
    return read_back(conn, run_id);
  });
}

// Moves a run to the state the caller worked out in next, with one event. Everything is checked
// against the stored run before the first write; then coverage, task, run row, event and
// checkpoint are written in one transaction. coverage and reason are optional extras of the public
// variants below. The checkpoint payload is borrowed from the caller, not copied.
StorageResult<SharedAgentRun> apply_run_transition(
    DocumentRepository& repository, const core::AgentRun& next, AgentRunEventType type,
    const JsonValue& event_payload, JsonValue& checkpoint_payload,
    const CoverageUpdate* coverage, std::optional<TaskFailureReason> reason) {
  const std::string& run_id = next.contract.run_id;
  return in_kept_transaction_lending(repository, checkpoint_payload,
                                     [&](Connection& conn) -> StorageResult<WrittenRun> {
    auto current = ORBEL_TRY(current_run(repository, run_id));
    const StoredAgentRun& stored = *current.stored;
    const AgentRunState s = stored.run.state;
    const AgentRunState n = next.state;
    ORBEL_TRY(domain(core::validate_run_successor(stored.run, next)));
    // Resuming has to go through its own command; here an interrupted run may move only to states
    // that are not active.
    if (s == AgentRunState::Interrupted && is_active_run_state(n)) {
      return std::unexpected(
          invalid("interrupted Document Agent Runs must use the dedicated resume command"));
    }
    // Refuses both directions: a run that awaits review cannot leave that state here, and no run
    // can enter a review state.
    if (s == AgentRunState::AwaitingReview || is_review_state(n)) {
      return std::unexpected(
          invalid("Document Agent review transitions must share the Proposal transaction"));
    }
    // An event of another type may record progress within a state but not change it. A
    // tool_call_completed event, for example, cannot at the same time move the run from tool
    // execution back to model waiting.
    if (s != n && type != AgentRunEventType::StateChanged &&
        type != AgentRunEventType::ModelCallUncertain) {
      return std::unexpected(
          invalid("Document Agent state transitions require an explicit state event"));
    }
    const bool uncertain_state =
        next.interruption &&
        next.interruption->reason == core::AgentRunInterruptionReason::ModelCallUncertain;
    // Works both ways: the uncertain event needs an uncertain interruption, and a run with that
    // interruption accepts no other event type.
    if ((type == AgentRunEventType::ModelCallUncertain) != uncertain_state) {
      return std::unexpected(invalid("uncertain model state and event type must match"));
    }
    ORBEL_TRY(check_run_event_step(stored, next, type, event_payload));
    auto cursor = ORBEL_TRY(derive_tool_call_cursor(stored, next, type));
    // Fetched before the first write, while the kept record still describes the stored row.
    auto task = ORBEL_TRY(current_task(conn, current, next.contract.task_id));
    ORBEL_TRY(sync_task_with_run_state(task, stored.run, next));
    if (reason) {
      if (n != AgentRunState::Failed) {
        return std::unexpected(
            invalid("a Document Agent task failure reason requires a failed Run"));
      }
      // Set after sync_task_with_run_state so that the exact code replaces the general failure
      // text.
      task.last_error = std::string(task_failure_reason_code(*reason));
    }
    auto sequence = ORBEL_TRY(next_run_event_sequence(conn, run_id));
    // The new state decides: a run that stops with this event may use the reserved slots, one that
    // goes on may not.
    ORBEL_TRY(require_ledger_room(sequence, 1, is_active_run_state(n)));
    std::optional<core::PreparedModelCallIdentity> prepared;
    // The prepared call is dropped once it is completed or the run has ended. It survives an
    // interruption, because abandon_stale_uncertain_response needs the stored identity to match it
    // with the interruption's cursor.
    if (type != AgentRunEventType::ModelCallCompleted && !ends_run(n)) {
      prepared = stored.checkpoint.prepared_model_call;
    }
    auto checkpoint = ORBEL_TRY(domain(core::new_run_checkpoint_with_prepared_call(
        next, sequence, std::move(checkpoint_payload), std::move(prepared), cursor)));
    // The payload was moved into the checkpoint above; the loan connects it with the caller's
    // variable so that it can go back there without a copy.
    PayloadLoan loan(checkpoint_payload, checkpoint);
    if (coverage) {
      ORBEL_TRY(update_run_coverage_ledger(conn, run_id, coverage->workspace, coverage->selection,
                                           coverage->loaded_hash, coverage->ledger,
                                           format_run_column_time(next.updated_at)));
    }
    ORBEL_TRY(update_task_row(conn, task));
    // The record as just written travels on with the run, so the next transition can start from it
    // without reading the task.
    current.task = std::move(task);
    ORBEL_TRY(update_task_run(conn, next));
    auto event =
        ORBEL_TRY(append_event(conn, run_id, sequence, type, event_payload, next.updated_at));
    ORBEL_TRY(upsert_task_run_checkpoint(conn, checkpoint));
    std::vector<AgentRunEvent> added;
    added.push_back(std::move(event));
    // A new ledger is a change the run's context check must see again.
    if (coverage) current.continued = false;
    // Has to stand after the checkpoint is stored, since the stored text includes the payload, and
    // before written_run, which is handed the payload separately.
    loan.give_back();
    return written_run(conn, std::move(current), next, std::move(added), std::move(checkpoint),
                       &checkpoint_payload);
  });
}

// The names under which completion and uncertain events refer to a prepared call. The idempotency
// key serves as the model call id.
JsonObject prepared_identity_payload(const core::PreparedModelCallIdentity& prepared) {
  return JsonObject{{"modelCallId", prepared.idempotency_key},
                    {"modelCallSequence", prepared.sequence},
                    {"requestHash", prepared.request_hash}};
}

// Ends a run whose model call came back but cannot be used. Two events are written in one
// transaction, the completion of the call and the state change, so the ledger shows that the
// answer arrived before the run stopped. One checkpoint covers both.
StorageResult<StoredAgentRun> complete_model_call(DocumentRepository& repository,
                                                  const core::AgentRun& next,
                                                  const JsonValue& checkpoint_payload,
                                                  std::optional<TaskFailureReason> reason) {
  const std::string& run_id = next.contract.run_id;
  return in_transaction(repository, [&](Connection& conn) -> StorageResult<StoredAgentRun> {
    auto stored = ORBEL_TRY(read_task_run(conn, run_id));
    ORBEL_TRY(domain(core::validate_run_successor(stored.run, next)));
    // The run must be waiting for the model and may go only to ContextExhausted or Failed; an
    // ordinary completion is a matter for transition_agent_run.
    if (stored.run.state != AgentRunState::ModelWaiting ||
        (next.state != AgentRunState::ContextExhausted && next.state != AgentRunState::Failed)) {
      return std::unexpected(
          invalid("a completed Document Agent model call can terminate only from model waiting"));
    }
    if (reason && next.state != AgentRunState::Failed) {
      return std::unexpected(invalid("a Document Agent task failure reason requires a failed Run"));
    }
    const auto& prepared = stored.checkpoint.prepared_model_call;
    if (!prepared) {
      return std::unexpected(
          invalid("terminal Document Agent model completion has no prepared identity"));
    }
    const JsonValue completion(prepared_identity_payload(*prepared));
    // Checked with the stored run as its own successor, because the completion alone changes
    // neither state nor counters.
    ORBEL_TRY(check_run_event_step(stored, stored.run, AgentRunEventType::ModelCallCompleted,
                                   completion));
    auto v = ORBEL_TRY(next_run_event_sequence(conn, run_id));
    // Two slots are needed, v and v + 1, and the last usable sequence is the maximum minus one. A
    // v equal to that last slot would leave no room for the second event.
    if (v >= kRunLedgerMaxEvents - 1) return std::unexpected(exhausted());
    auto first = ORBEL_TRY(new_agent_run_record(run_id, v, AgentRunEventType::ModelCallCompleted,
                                                completion, next.updated_at));
    // The default text depends on the final state; a given reason replaces it with its own text.
    std::string_view terminal = next.state == AgentRunState::ContextExhausted
                                    ? "model_usage_limit_exceeded"
                                    : "model_response_rejected";
    if (reason) terminal = task_failure_terminal_reason(*reason);
    const JsonValue terminal_payload(JsonObject{{"terminalReason", terminal}});
    // The state change is checked against the ledger as it stands after the completion.
    StoredAgentRun intermediate;
    // The run as it would look between the two events. It lives in memory only, with the old run,
    // the longer ledger and a checkpoint at v.
    intermediate.run = stored.run;
    intermediate.events = stored.events;
    intermediate.events.push_back(first);
    // The prepared call is gone here because the completion has just used it up. With it still in
    // place, the check of the state change would see a call that is open.
    auto intermediate_cp = ORBEL_TRY(domain(core::new_run_checkpoint_with_prepared_call(
        stored.run, v, stored.checkpoint.payload, std::nullopt, std::nullopt)));
    intermediate.checkpoint = std::move(intermediate_cp);
    ORBEL_TRY(check_run_event_step(intermediate, next, AgentRunEventType::StateChanged,
                                   terminal_payload));
    auto second = ORBEL_TRY(new_agent_run_record(run_id, v + 1, AgentRunEventType::StateChanged,
                                                 terminal_payload, next.updated_at));
    // Names the second event, v + 1, since the checkpoint has to point at the newest one when the
    // transaction ends.
    auto checkpoint = ORBEL_TRY(domain(core::new_run_checkpoint_with_prepared_call(
        next, v + 1, checkpoint_payload, std::nullopt, std::nullopt)));
    auto task = ORBEL_TRY(require_task(conn, next.contract.task_id));
    // Compares the stored run directly with the final one; the step in between does not concern
    // the task.
    ORBEL_TRY(sync_task_with_run_state(task, stored.run, next));
    if (reason) task.last_error = std::string(task_failure_reason_code(*reason));
    ORBEL_TRY(update_task_row(conn, task));
    ORBEL_TRY(update_task_run(conn, next));
    ORBEL_TRY(append_task_run_event(conn, first));
    ORBEL_TRY(append_task_run_event(conn, second));
    ORBEL_TRY(upsert_task_run_checkpoint(conn, checkpoint));
    return read_back(conn, run_id);
  });
}

StorageError invalid_hash() { return invalid("Document Agent model request Hash is invalid"); }

// One active run found at start-up: interrupted at its cursor, or failed when its ledger has no
// room left for the interruption's event.
StorageStatus recover_run(Connection& conn, const std::string& run_id, core::Timestamp now) {
  auto stored = ORBEL_TRY(read_task_run(conn, run_id));
  // Decides from the ledger and the checkpoint why the run stopped and, when the fate of a model
  // call is unknown, which call it was.
  auto classified = ORBEL_TRY(startup_interruption_reason(stored));
  auto resume_state = ORBEL_TRY(domain(core::resume_state_for(stored.run.state)));
  auto read = ORBEL_TRY(read_task_record(conn, stored.run.contract.task_id));
  if (!read) {
    return std::unexpected(StorageError::not_found("task", stored.run.contract.task_id));
  }
  core::TaskRecord task = std::move(*read);
  // A run in an active state needs a running task on the same attempt. Anything else is refused
  // instead of repaired, and recovery stops with that error.
  if (task.status != core::TaskState::Running || task.attempt != stored.run.contract.attempt) {
    return std::unexpected(task_state_error(task, "recover the active Document Agent Run"));
  }
  const auto& prepared = stored.checkpoint.prepared_model_call;
  // read_task_run has just proved that the checkpoint names the newest event, so one more is the
  // next free number without another query.
  const std::int64_t sequence = stored.checkpoint.event_sequence + 1;
  if (sequence >= kRunLedgerMaxEvents) {
    // No event fits any more, so the run could never be interrupted, resumed or settled: it
    // ends failed here, its checkpoint still naming the newest event, so the database opens.
    core::AgentRun failed = stored.run;
    ORBEL_TRY(domain(core::run_fail(failed, now)));
    ORBEL_TRY(domain(core::validate_run_successor(stored.run, failed)));
    ORBEL_TRY(task_transition_failed(task, std::string(kRunLedgerExhaustedError), now));
    // Keeps the old event_sequence because no event is added; with a higher number the checkpoint
    // would no longer agree with the ledger.
    auto checkpoint = ORBEL_TRY(domain(core::new_run_checkpoint_with_prepared_call(
        failed, stored.checkpoint.event_sequence, stored.checkpoint.payload, std::nullopt,
        std::nullopt)));
    ORBEL_TRY(update_task_row(conn, task));
    ORBEL_TRY(update_task_run(conn, failed));
    return upsert_task_run_checkpoint(conn, checkpoint);
  }
  // The cursor names the sequence of the interruption's own event, the same number the checkpoint
  // gets below. With a newest event of 11, both become 12. Later commands compare the two to be
  // sure that the interruption is still the latest thing that happened. Without a prepared call,
  // the model sequence falls back to the number of turns already recorded.
  core::ResumeCursor cursor{
      resume_state, sequence, prepared ? prepared->sequence : stored.run.model_turns,
      stored.checkpoint.next_tool_call_index, classified.uncertain_model_call_id};
  core::AgentRun interrupted = stored.run;
  ORBEL_TRY(domain(core::run_interrupt(interrupted, classified.reason, cursor, now)));
  ORBEL_TRY(domain(core::validate_run_successor(stored.run, interrupted)));
  ORBEL_TRY(
      task_transition_paused(task, std::string(interruption_reason_text(classified.reason)), now));
  const bool uncertain = classified.reason == core::AgentRunInterruptionReason::ModelCallUncertain;
  JsonValue payload;
  if (uncertain) {
    // Relies on startup_interruption_reason giving the uncertain reason only for a run that has a
    // prepared call.
    JsonObject object = prepared_identity_payload(*prepared);
    object.insert_or_assign("uncertainModelCallId", prepared->idempotency_key);
    payload = JsonValue(std::move(object));
  } else {
    payload =
        JsonValue(JsonObject{{"interruptionReason", interruption_reason_text(classified.reason)}});
  }
  // The prepared call and the tool index are carried over unchanged, so that whoever resumes or
  // settles the run still finds the work that was open.
  auto checkpoint = ORBEL_TRY(domain(core::new_run_checkpoint_with_prepared_call(
      interrupted, sequence, stored.checkpoint.payload, prepared,
      stored.checkpoint.next_tool_call_index)));
  ORBEL_TRY(update_task_row(conn, task));
  ORBEL_TRY(update_task_run(conn, interrupted));
  // The event type follows the reason, matching the rule apply_run_transition sets for uncertain
  // interruptions.
  ORBEL_TRY(write_event(
      conn, run_id, sequence,
      uncertain ? AgentRunEventType::ModelCallUncertain : AgentRunEventType::StateChanged,
      std::move(payload), now));
  return upsert_task_run_checkpoint(conn, checkpoint);
}

}  // namespace

// The code written into the task's last_error. This table and the one in
// task_failure_terminal_reason are indexed by the same enumerator, so a new reason needs an entry
// at the same position in both.
std::string_view task_failure_reason_code(TaskFailureReason reason) {
  static constexpr std::array<std::string_view, 8> kCodes{
      "BYOK_NOT_CONFIGURED",           "BYOK_CREDENTIAL_UNAVAILABLE",
      "BYOK_REQUEST_REJECTED",         "BYOK_RATE_LIMITED",
      "BYOK_MODEL_INCOMPATIBLE",       "BYOK_CONTEXT_TOO_LARGE",
      "DOCUMENT_AGENT_RESOURCE_STALE", "DOCUMENT_AGENT_COVERAGE_INCOMPLETE"};
  return kCodes[static_cast<std::size_t>(reason)];
}

// The text written into the event's terminalReason. Position 6, for example, is "resource_stale"
// here and "DOCUMENT_AGENT_RESOURCE_STALE" in the task's code.
std::string_view task_failure_terminal_reason(TaskFailureReason reason) {
  static constexpr std::array<std::string_view, 8> kTexts{
      "byok_not_configured", "byok_credential_unavailable", "byok_request_rejected",
      "byok_rate_limited",   "byok_model_incompatible",     "byok_context_too_large",
      "resource_stale",      "coverage_incomplete"};
  return kTexts[static_cast<std::size_t>(reason)];
}

// Builds the contract without touching the database and answers a DomainError when the task scope
// does not allow this run. The scope must be valid at now, permit exactly what the delivery mode
// needs and contain the target at the given revision.
std::expected<core::DocumentAgentRunContract, core::DomainError> build_agent_run_contract(
    std::string_view protocol_version, std::string run_id, std::string task_id,
    std::int64_t attempt, const core::TaskScope& scope, core::DocumentAgentTarget target,
    std::vector<std::string> available_tools, const core::DocumentAgentBudget& budget,
    core::DocumentAgentDeliveryMode delivery, core::Timestamp now) {
  ORBEL_TRY(core::validate_task_scope(scope, now));
  const core::WriteScope& write = scope.write_scope;
  bool fits = false;
  // A proposal needs a write mode and a write scope whose one note is the target; a second note in
  // the list already fails. An answer needs the opposite, a scope that permits no writing in any
  // form.
  if (delivery == core::DocumentAgentDeliveryMode::Proposal) {
    fits = scope.document_write_mode.has_value() &&
           write.note_ids == std::vector<std::string>{target.document_id};
  } else {
    fits = !scope.document_write_mode && write.note_ids.empty() && write.block_ids.empty() &&
           !write.allow_create_draft && !write.allow_insert_adjacent &&
           !write.insert_after_block_id;
  }
  fits = fits && task_id == scope.task_id;
  bool frozen = false;
  // The id and the revision must match in the same frozen entry; the right document at another
  // revision does not count.
  for (const core::FrozenDocument& d : scope.read_scope.frozen_documents) {
    if (d.document_id == target.document_id && d.revision == target.base_revision) frozen = true;
  }
  if (!fits || !frozen) {
    return std::unexpected(core::DomainError::with_text(
        core::DomainError::Kind::InvalidAgentRun,
        "Document Agent Run target and revision must match its immutable Task Scope"));
  }
  core::DocumentAgentRunContract contract;
  contract.protocol_version = std::string(protocol_version);
  contract.execution_mode = core::TaskExecutionMode::DocumentLoopV1;
  contract.document_write_mode = scope.document_write_mode;
  contract.delivery_mode = delivery;
  // The run id, the task id and the target are moved from here on, so the comparisons that use
  // them have to stand above.
  contract.run_id = std::move(run_id);
  contract.task_id = std::move(task_id);
  contract.attempt = attempt;
  contract.scope_hash = core::task_scope_hash(scope);
  contract.target = std::move(target);
  contract.available_tools = std::move(available_tools);
  contract.budget = budget;
  contract.runtime_version = 1;
  ORBEL_TRY(core::validate_run_contract(contract));
  return contract;
}

// Starts a run with a resource selection and workspace, which must fit the task's scope. The
// references are used until the transaction is over.
StorageResult<StoredAgentRun> begin_agent_run(DocumentRepository& repository,
                                              std::string_view task_id, std::string_view run_id,
                                              std::vector<std::string> available_tools,
                                              const core::DocumentAgentBudget& budget,
                                              JsonValue checkpoint_payload,
                                              const RunResources& resources) {
  return create_agent_run(repository, task_id, run_id, available_tools, budget, checkpoint_payload,
                          &resources);
}

// The null resources select the protocol constant without resources, and no resource rows are
// written for the run.
StorageResult<StoredAgentRun> begin_agent_run_without_resources(
    DocumentRepository& repository, std::string_view task_id, std::string_view run_id,
    std::vector<std::string> available_tools, const core::DocumentAgentBudget& budget,
    JsonValue checkpoint_payload) {
  return create_agent_run(repository, task_id, run_id, available_tools, budget, checkpoint_payload,
                          nullptr);
}

// The ordinary transition: no coverage change and no failure reason. The payloads are taken by
// value because the checkpoint borrows its payload from this function's own variable.
StorageResult<SharedAgentRun> transition_agent_run(DocumentRepository& repository,
                                                   const core::AgentRun& next,
                                                   AgentRunEventType type, JsonValue event_payload,
                                                   JsonValue checkpoint_payload) {
  return apply_run_transition(repository, next, type, event_payload, checkpoint_payload, nullptr,
                              std::nullopt);
}

// The event type is fixed to StateChanged. A reason is accepted only when next is Failed; without
// one this is a plain state change.
StorageResult<SharedAgentRun> transition_agent_run_with_failure_reason(
    DocumentRepository& repository, const core::AgentRun& next, JsonValue event_payload,
    JsonValue checkpoint_payload, std::optional<TaskFailureReason> reason) {
  return apply_run_transition(repository, next, AgentRunEventType::StateChanged, event_payload,
                              checkpoint_payload, nullptr, reason);
}

// Stores the new coverage ledger in the same transaction as the run's step, so the two cannot
// drift apart. It also breaks the kept chain, which makes the generation go up.
StorageResult<SharedAgentRun> transition_agent_run_with_coverage(
    DocumentRepository& repository, const core::AgentRun& next, AgentRunEventType type,
    JsonValue event_payload, JsonValue checkpoint_payload, const core::ResourceSelection& selection,
    const core::ResourceWorkspace& workspace, std::string_view loaded_ledger_hash,
    const core::CoverageLedger& ledger) {
  const CoverageUpdate update{selection, workspace, loaded_ledger_hash, ledger};
  return apply_run_transition(repository, next, type, event_payload, checkpoint_payload, &update,
                              std::nullopt);
}

StorageResult<StoredAgentRun> get_task_run(DocumentRepository& repository,
                                           std::string_view run_id) {
  // The kept copy of the last run written while nothing else was; otherwise a read.
  detail::AgentRunCache& cache = repository.agent_run_cache();
  if (cache.entry && cache.entry->run.contract.run_id == run_id) {
    // Both numbers must still match; a write to any table through this connection is enough to
    // make the copy unusable.
    auto now = ORBEL_TRY(database_state(repository.connection()));
    if (now == DatabaseState{cache.total_changes, cache.data_version}) {
#ifndef NDEBUG
      auto fresh = ORBEL_TRY(read_task_run(repository.connection(), run_id));
      if (!(fresh == *cache.entry)) {
        panic(fmt::format("the kept copy of agent run {} differs from the stored one", run_id));
      }
#endif
      return *cache.entry;
    }
    // Drops just the run. The task left in the cache is harmless because kept_task_record asks for
    // the entry first.
    cache.entry.reset();
  }
  // Kept too, when no other connection committed while it was read, for the transaction that
  // usually follows (a resume, the loop's first step).
  Connection& conn = repository.connection();
  // read_task_run runs several queries, and another connection could commit between them. Equal
  // states before and after show that this did not happen; otherwise the run is still answered but
  // not kept.
  auto before = ORBEL_TRY(database_state(conn));
  auto stored = ORBEL_TRY(read_task_run(conn, run_id));
  auto after = ORBEL_TRY(database_state(conn));
  if (before == after) {
    std::int64_t bytes = 0;
    for (const AgentRunEvent& event : stored.events) bytes += payload_bytes(event);
    cache.entry = std::make_shared<const StoredAgentRun>(stored);
    cache.task.reset();  // a read keeps the run only; its task is read by the next transaction
    cache.ledger_bytes = bytes;
    cache.total_changes = after.total_changes;
    cache.data_version = after.data_version;
    // A run that was read does not continue an earlier copy, so a caller that remembers the old
    // number has to look at the run afresh.
    ++cache.generation;
  }
  return stored;
}

// Answers a number that stays the same while the run moves on through this repository alone and
// its coverage ledger is not replaced. An empty answer means that nothing can be said, because
// there is no copy of this run or the database has changed since.
StorageResult<std::optional<std::uint64_t>> kept_agent_run_generation(
    DocumentRepository& repository, std::string_view run_id) {
  detail::AgentRunCache& cache = repository.agent_run_cache();
  if (!cache.entry || cache.entry->run.contract.run_id != run_id) {
    return std::optional<std::uint64_t>();
  }
  auto now = ORBEL_TRY(database_state(repository.connection()));
  if (!(now == DatabaseState{cache.total_changes, cache.data_version})) {
    return std::optional<std::uint64_t>();
  }
  return std::optional<std::uint64_t>(cache.generation);
}

// Picks the run with the highest attempt and then reads it in full with its ledger and checkpoint,
// past the kept copy. A task without runs gives an empty optional.
StorageResult<std::optional<StoredAgentRun>> get_latest_task_run(DocumentRepository& repository,
                                                                 std::string_view task_id) {
  auto latest = ORBEL_TRY(latest_run_id_for_task(repository.connection(), task_id));
  if (!latest) return std::optional<StoredAgentRun>();
  auto stored = ORBEL_TRY(read_task_run(repository.connection(), latest->contract.run_id));
  return std::optional<StoredAgentRun>(std::move(stored));
}

// First of the two steps around a model call: records the intent before the request goes out. It
// writes an event and a checkpoint with the call's identity but neither the run row nor the task
// row, and the turn counter stays as it is until mark_model_call_dispatched.
StorageResult<SharedAgentRun> prepare_model_call(DocumentRepository& repository,
                                                 std::string_view run_id,
                                                 std::string_view request_hash,
                                                 JsonValue checkpoint_payload) {
  if (!is_request_hash(request_hash)) return std::unexpected(invalid_hash());
  return in_kept_transaction_lending(repository, checkpoint_payload,
                                     [&](Connection& conn) -> StorageResult<WrittenRun> {
    auto current = ORBEL_TRY(current_run(repository, run_id));
    const StoredAgentRun& stored = *current.stored;
    const core::AgentRun run = stored.run;
    // One call at a time: the run must be waiting for the model, have no call prepared and have a
    // turn left in its budget. With a budget of 5, a run that has recorded 5 turns is refused.
    if (run.state != AgentRunState::ModelWaiting || stored.checkpoint.prepared_model_call ||
        run.model_turns >= run.contract.budget.max_model_turns) {
      return std::unexpected(
          invalid("Document Agent can prepare only one model call at a model boundary"));
    }
    auto sequence = ORBEL_TRY(next_model_call_sequence(stored));
    // Model calls count from 1, so after 2 recorded turns the next call must be number 3. Another
    // number means that the ledger and the counter tell different stories.
    if (sequence != static_cast<std::int64_t>(run.model_turns) + 1) {
      return std::unexpected(
          invalid("Document Agent model call ledger disagrees with its budget counter"));
    }
    // The key is made here and returned inside the checkpoint. The caller must hand the same key
    // to mark_model_call_dispatched.
    const std::string key = core::new_uuid_v7_string();
    auto event_sequence = ORBEL_TRY(next_run_event_sequence(conn, run_id));
    // The run stays active, so the reserved slots must remain free for a later interruption or
    // end.
    ORBEL_TRY(require_ledger_room(event_sequence, 1, true));
    const core::Timestamp now = repository.clock().now();
    JsonValue payload(JsonObject{
        {"idempotencyKey", key}, {"modelCallSequence", sequence}, {"requestHash", request_hash}});
    // Stores the identity next to the payload, so that after a restart recovery can see which call
    // was open.
    auto checkpoint = ORBEL_TRY(domain(core::new_run_checkpoint_with_prepared_call(
        run, event_sequence, std::move(checkpoint_payload),
        core::PreparedModelCallIdentity{sequence, key, std::string(request_hash)}, std::nullopt)));
    PayloadLoan loan(checkpoint_payload, checkpoint);
    auto event = ORBEL_TRY(append_event(conn, std::string(run_id), event_sequence,
                                        AgentRunEventType::ModelCallPrepared, std::move(payload),
                                        now));
    ORBEL_TRY(upsert_task_run_checkpoint(conn, checkpoint));
    std::vector<AgentRunEvent> added;
    added.push_back(std::move(event));
    loan.give_back();
    return written_run(conn, std::move(current), run, std::move(added), std::move(checkpoint),
                       &checkpoint_payload);
  });
}

// Second step: records that the prepared request was sent and counts the turn. The caller repeats
// the sequence, key and hash, and a mismatch with the checkpoint is refused, so a late or mixed-up
// caller cannot mark a different call.
StorageResult<SharedAgentRun> mark_model_call_dispatched(
    DocumentRepository& repository, std::string_view run_id, std::int64_t sequence,
    std::string_view idempotency_key, std::string_view request_hash, JsonValue checkpoint_payload) {
  if (!is_request_hash(request_hash)) return std::unexpected(invalid_hash());
  return in_kept_transaction_lending(repository, checkpoint_payload,
                                     [&](Connection& conn) -> StorageResult<WrittenRun> {
    auto current = ORBEL_TRY(current_run(repository, run_id));
    const StoredAgentRun& stored = *current.stored;
    // Copied rather than referenced, and used again below for the new checkpoint.
    const auto prepared = stored.checkpoint.prepared_model_call;
    if (!prepared) return std::unexpected(invalid("Document Agent model call was not prepared"));
    const core::AgentRun& run = stored.run;
    // The sequence must still be one above the recorded turns. After a successful dispatch the
    // counter has caught up, so a second call with the same identity fails here.
    if (run.state != AgentRunState::ModelWaiting || sequence != prepared->sequence ||
        idempotency_key != prepared->idempotency_key || prepared->request_hash.size() != 64 ||
        prepared->request_hash != request_hash ||
        sequence != static_cast<std::int64_t>(run.model_turns) + 1) {
      return std::unexpected(
          invalid("Document Agent dispatched model identity does not match its checkpoint"));
    }
    auto event_sequence = ORBEL_TRY(next_run_event_sequence(conn, run_id));
    ORBEL_TRY(require_ledger_room(event_sequence, 1, true));
    const core::Timestamp now = repository.clock().now();
    core::AgentRun next = run;
    // Raises the turn counter together with the event below. The run and the ledger must move as a
    // pair: with 2 turns recorded, this makes 3 and the ledger gets its third dispatched event.
    ORBEL_TRY(domain(core::run_record_model_turn(next, now)));
    ORBEL_TRY(domain(core::validate_run_successor(run, next)));
    // The same value is stored under two names: idempotencyKey matches the prepared event, and
    // modelCallId matches the completion and uncertain events.
    JsonValue payload(JsonObject{{"idempotencyKey", idempotency_key},
                                 {"modelCallId", idempotency_key},
                                 {"modelCallSequence", sequence},
                                 {"requestHash", request_hash}});
    // The prepared identity stays in the checkpoint after dispatch. It is cleared when the
    // completion is recorded or the run ends, and until then it marks a call whose answer is still
    // open.
    auto checkpoint = ORBEL_TRY(domain(core::new_run_checkpoint_with_prepared_call(
        next, event_sequence, std::move(checkpoint_payload), *prepared, std::nullopt)));
    PayloadLoan loan(checkpoint_payload, checkpoint);
    ORBEL_TRY(update_task_run(conn, next));
    auto event = ORBEL_TRY(append_event(conn, std::string(run_id), event_sequence,
                                        AgentRunEventType::ModelCallDispatched,
                                        std::move(payload), now));
    ORBEL_TRY(upsert_task_run_checkpoint(conn, checkpoint));
    std::vector<AgentRunEvent> added;
    added.push_back(std::move(event));
    loan.give_back();
    return written_run(conn, std::move(current), next, std::move(added), std::move(checkpoint),
                       &checkpoint_payload);
  });
}

// Needs next to be Failed, since a reason goes with no other state.
StorageResult<StoredAgentRun> complete_model_call_with_failure_reason(
    DocumentRepository& repository, const core::AgentRun& next, JsonValue checkpoint_payload,
    TaskFailureReason reason) {
  return complete_model_call(repository, next, checkpoint_payload, reason);
}

// The event's terminal reason is then derived from the state alone, ContextExhausted or Failed.
StorageResult<StoredAgentRun> complete_model_call_without_failure_reason(
    DocumentRepository& repository, const core::AgentRun& next, JsonValue checkpoint_payload) {
  return complete_model_call(repository, next, checkpoint_payload, std::nullopt);
}

// Gives up a model call whose outcome is unknown once the document it was based on has changed.
// The run goes from interrupted to a final state in one transaction, with two events: the
// abandonment and the state change. It is refused while the document still has its frozen
// revision, because the answer could then still matter.
StorageResult<StoredAgentRun> abandon_stale_uncertain_response(DocumentRepository& repository,
                                                               std::string_view run_id,
                                                               JsonValue checkpoint_payload) {
  return in_transaction(repository, [&](Connection& conn) -> StorageResult<StoredAgentRun> {
    auto stored = ORBEL_TRY(read_task_run(conn, run_id));
    const core::AgentRun& r = stored.run;
    if (!r.interruption) {
      return std::unexpected(
          invalid("stale uncertain-response abandonment requires an interrupted Run"));
    }
    // Refers into stored, which stays unchanged for the rest of the transaction; the new states
    // are built on copies.
    const core::ResumeCursor& cursor = r.interruption->cursor;
    // The cursor must name the current checkpoint. If something was recorded after the
    // interruption, the interruption is no longer the latest state and may not be settled this
    // way.
    if (r.state != AgentRunState::Interrupted ||
        r.interruption->reason != core::AgentRunInterruptionReason::ModelCallUncertain ||
        cursor.checkpoint_sequence != stored.checkpoint.event_sequence) {
      return std::unexpected(
          invalid("only the current uncertain model response can be abandoned as stale"));
    }
    const auto& prepared = stored.checkpoint.prepared_model_call;
    if (!prepared) {
      return std::unexpected(
          invalid("stale uncertain-response abandonment has no prepared identity"));
    }
    // The call must have been dispatched, and the cursor must name the same key and sequence as
    // the checkpoint. A call that was only prepared has no response to give up.
    if (!prepared_call_dispatched(stored) ||
        cursor.uncertain_model_call_id != prepared->idempotency_key ||
        cursor.model_call_sequence != prepared->sequence) {
      return std::unexpected(
          invalid("stale uncertain-response abandonment does not match its dispatched identity"));
    }
    auto task = ORBEL_TRY(require_task(conn, r.contract.task_id));
    if (task.status != core::TaskState::Paused || task.attempt != r.contract.attempt) {
      return std::unexpected(
          task_state_error(task, "abandon a stale uncertain Document Agent response"));
    }
    auto document = ORBEL_TRY(load_document(conn, r.contract.target.document_id));
    // A document that no longer exists counts as stale too; only one still at its frozen revision
    // stops the abandonment.
    if (document && document->revision == r.contract.target.base_revision) {
      return std::unexpected(
          invalid("stale uncertain-response abandonment requires stale frozen inputs"));
    }
    const core::Timestamp now = repository.clock().now();
    core::AgentRun resumed = r;
    // The run is resumed in memory first because it is ended from its active state, and each of
    // the two steps is checked as a valid successor. The resumed form is not stored.
    ORBEL_TRY(domain(core::run_resume(resumed, now)));
    ORBEL_TRY(domain(core::validate_run_successor(r, resumed)));
    core::AgentRun ended = resumed;
    std::string_view terminal;
    // The abandoned call has already used its turn. With 4 of 5 turns recorded the run fails; with
    // 5 of 5 its budget is exhausted, and the task is paused instead of failed.
    if (resumed.model_turns < resumed.contract.budget.max_model_turns) {
      ORBEL_TRY(domain(core::run_fail(ended, now)));
      terminal = "stale_runtime_inputs_after_uncertain_abandonment";
    } else {
      ORBEL_TRY(domain(core::run_exhaust_budget(ended, now)));
      terminal = "budget_exhausted_after_uncertain_abandonment";
    }
    ORBEL_TRY(domain(core::validate_run_successor(resumed, ended)));
    // The paused task has to run again before sync_task_with_run_state can move it to the state
    // that matches the run's end.
    ORBEL_TRY(domain(core::task_transition_resume_running_attempt(task, now)));
    ORBEL_TRY(sync_task_with_run_state(task, r, ended));
    // Set after the sync so that it replaces the text stored by the transition.
    task.last_error = "DOCUMENT_AGENT_RESOURCE_STALE";
    auto v = ORBEL_TRY(next_run_event_sequence(conn, run_id));
    // Room for two events is needed, v and v + 1, as in complete_model_call.
    if (v >= kRunLedgerMaxEvents - 1) return std::unexpected(exhausted());
    const bool budget = ended.state == AgentRunState::BudgetExhausted;
    JsonValue first(JsonObject{{"budgetExhausted", budget},
                               {"modelCallSequence", prepared->sequence},
                               {"requestHash", prepared->request_hash},
                               {"staleRuntimeInputs", true},
                               {"uncertainModelCallId", prepared->idempotency_key}});
    JsonValue second(JsonObject{{"staleRuntimeInputs", true}, {"terminalReason", terminal}});
    // Points at the second event and carries no prepared call, which makes the abandonment final.
    auto checkpoint = ORBEL_TRY(domain(core::new_run_checkpoint_with_prepared_call(
        ended, v + 1, checkpoint_payload, std::nullopt, std::nullopt)));
    ORBEL_TRY(update_task_row(conn, task));
    ORBEL_TRY(update_task_run(conn, ended));
    ORBEL_TRY(write_event(conn, std::string(run_id), v,
                          AgentRunEventType::UncertainResponseAbandoned, std::move(first), now));
    ORBEL_TRY(write_event(conn, std::string(run_id), v + 1, AgentRunEventType::StateChanged,
                          std::move(second), now));
    ORBEL_TRY(upsert_task_run_checkpoint(conn, checkpoint));
    return read_back(conn, run_id);
  });
}

// Settles a paused run that can no longer go on because its inputs are out of date. An interrupted
// run is failed; a run whose budget ran out keeps its state, and only its task and checkpoint
// record the outcome. Both cases add one event.
StorageResult<StoredAgentRun> settle_stale_run_recovery(DocumentRepository& repository,
                                                        std::string_view run_id,
                                                        JsonValue checkpoint_payload) {
  return in_transaction(repository, [&](Connection& conn) -> StorageResult<StoredAgentRun> {
    auto stored = ORBEL_TRY(read_task_run(conn, run_id));
    const core::AgentRun& run = stored.run;
    auto read = ORBEL_TRY(read_task_record(conn, run.contract.task_id));
    if (!read) return std::unexpected(StorageError::not_found("task", run.contract.task_id));
    core::TaskRecord task = std::move(*read);
    if (task.status != core::TaskState::Paused || task.attempt != run.contract.attempt) {
      return std::unexpected(task_state_error(task, "settle stale Document Agent recovery"));
    }
    const core::Timestamp now = repository.clock().now();
    auto sequence = ORBEL_TRY(next_run_event_sequence(conn, run_id));
    // Starts as a plain copy; only the interrupted branch changes it, and the comparison further
    // down tells the two cases apart.
    core::AgentRun next = run;
    std::string_view recovery_state;
    if (run.state == AgentRunState::Interrupted) {
      if (!run.interruption) {
        return std::unexpected(invalid("stale recovery settlement requires an interruption"));
      }
      using Reason = core::AgentRunInterruptionReason;
      const Reason reason = run.interruption->reason;
      // Only a restart, a manual pause or a quota stop can be settled here. An uncertain model
      // call belongs to abandon_stale_uncertain_response, and the other reasons are refused. The
      // cursor must again name the current checkpoint.
      if ((reason != Reason::ClientRestarted && reason != Reason::ManualPause &&
           reason != Reason::QuotaInsufficient) ||
          run.interruption->cursor.checkpoint_sequence != stored.checkpoint.event_sequence) {
        return std::unexpected(
            invalid("only the current resumable interruption can be settled as stale"));
      }
      // Resumed and failed in memory in two checked steps, while the tables see only the final
      // state.
      core::AgentRun resumed = run;
      ORBEL_TRY(domain(core::run_resume(resumed, now)));
      ORBEL_TRY(domain(core::validate_run_successor(run, resumed)));
      next = resumed;
      ORBEL_TRY(domain(core::run_fail(next, now)));
      ORBEL_TRY(domain(core::validate_run_successor(resumed, next)));
      // The task follows the same path, from paused to running to failed; sync_task_with_run_state
      // takes care of the last step.
      ORBEL_TRY(domain(core::task_transition_resume_running_attempt(task, now)));
      ORBEL_TRY(sync_task_with_run_state(task, run, next));
      recovery_state = "interrupted";
    } else if (run.state == AgentRunState::BudgetExhausted) {
      // The task must still be paused for this very reason. A different reason shows that
      // something else has happened to the task since the run stopped.
      if (task.pause_reason != std::optional<std::string>("budget_exhausted")) {
        return std::unexpected(task_state_error(task, "settle stale budget continuation"));
      }
      // No transition runs in this branch, so the time has to be set by hand.
      task.updated_at = now;
      recovery_state = "budget_exhausted";
    } else {
      return std::unexpected(invalid("stale recovery settlement requires a paused resumable Run"));
    }
    task.last_error = "DOCUMENT_AGENT_RESOURCE_STALE";
    const bool changed = !(next == run);
    // Records whether a model call was still prepared, because the new checkpoint drops it and the
    // ledger is then the place that shows it.
    JsonValue payload(
        JsonObject{{"preparedCallAbandoned", stored.checkpoint.prepared_model_call.has_value()},
                   {"recoveryState", recovery_state},
                   {"staleRuntimeInputs", true},
                   {"terminalReason", "stale_runtime_inputs_during_recovery"}});
    auto checkpoint = ORBEL_TRY(domain(core::new_run_checkpoint_with_prepared_call(
        next, sequence, checkpoint_payload, std::nullopt, std::nullopt)));
    ORBEL_TRY(update_task_row(conn, task));
    // An unchanged run keeps its row as it is, including updated_at. The checkpoint holds an equal
    // copy of the run, so the two still agree.
    if (changed) {
      ORBEL_TRY(update_task_run(conn, next));
    }
    // A state_changed event would claim a change that did not take place, so the budget case is
    // recorded as checkpoint_updated.
    ORBEL_TRY(write_event(
        conn, std::string(run_id), sequence,
        changed ? AgentRunEventType::StateChanged : AgentRunEventType::CheckpointUpdated,
        std::move(payload), now));
    ORBEL_TRY(upsert_task_run_checkpoint(conn, checkpoint));
    return read_back(conn, run_id);
  });
}

// Settles the runs that were active when the program last stopped, and must run before new work
// starts, since it cannot tell a run left behind from one in progress. It opens no transaction
// itself.
StorageResult<std::uint64_t> recover_active_agent_run_rows(Connection& conn, core::Timestamp now) {
  // The ids are collected before the first run is touched, because recover_run changes the state
  // column this query filters on. Runs with the oldest updated_at come first, and the id settles
  // ties.
  auto ids = ORBEL_TRY_AS(
      conn.query_all("SELECT run_id FROM task_runs WHERE state IN ('preparing', 'model_waiting', "
                     "'tool_executing', 'finalizing') ORDER BY updated_at, run_id",
                     {}, [](const Row& row) { return row.column_text(0); }),
      StorageError);
  for (const std::string& id : ids) {
    // The first run that cannot be recovered ends the loop with its error, and the runs after it
    // are not visited.
    ORBEL_TRY(recover_run(conn, id, now));
  }
  // Counts the interrupted runs and also those that were failed because their ledger was full.
  return static_cast<std::uint64_t>(ids.size());
}

}  // namespace orbel::storage
