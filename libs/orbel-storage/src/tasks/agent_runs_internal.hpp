#pragma once
// Helpers shared by the agent-run repository's translation units.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbel/core/agent/agent_run.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/storage/storage_error.hpp"
#include "orbel/storage/tasks/agent_run_rows.hpp"

namespace orbel::storage::agent_runs {

inline StorageError invalid(std::string text) {
  return StorageError::invalid_data(std::move(text));
}

inline StorageStatus domain(std::expected<void, core::DomainError> done) {
  if (!done) return std::unexpected(StorageError(std::move(done).error()));
  return {};
}

template <class T>
StorageResult<T> domain(std::expected<T, core::DomainError> done) {
  if (!done) return std::unexpected(StorageError(std::move(done).error()));
  return std::move(*done);
}

// InvalidTaskState with the task's state name as the run storage reports it ("Running").
inline StorageError task_state_error(const core::TaskRecord& task, std::string_view operation) {
  return StorageError::invalid_task_state(task.task_id, operation,
                                          std::string(core::task_state_debug_name(task.status)));
}

inline StorageError exhausted() { return invalid("Document Agent Run event count is exhausted"); }

// Room for `count` events from `next` on; a step that leaves the run active must also leave the
// headroom free.
StorageStatus require_ledger_room(std::int64_t next, std::int64_t count, bool stays_active);

bool is_active_run_state(core::AgentRunState state);

// "user_input_required", ... "model_call_uncertain".
std::string_view interruption_reason_text(core::AgentRunInterruptionReason reason);

// The task mirror of a new run state (see agent_runs.cpp).
StorageStatus sync_task_with_run_state(core::TaskRecord& task, const core::AgentRun& previous,
                                       const core::AgentRun& next);

bool is_request_hash(std::string_view text);

// The rules a read run keeps among its parts: its ledger opens with its one run_created event
// and ends at the checkpoint's sequence, the checkpoint's run is the run, and the run's turn and
// tool counts are the ledger's (agent_run_rows.cpp).
StorageStatus check_run_agreement(const StoredAgentRun& stored);

// --- The kept run ------------------------------------------------------------------------------
// A run transaction starts from the run the last one of this repository wrote, while nothing
// else has changed the database, and answers the run it wrote without reading it back
// (agent_runs.cpp). Builds without NDEBUG read the run anyway and panic when the two differ.

// The rows this connection has changed and the commits of other connections seen: while both
// stand, the database is as it was.
struct DatabaseState {
  std::int64_t total_changes = 0;
  std::int64_t data_version = 0;
  friend bool operator==(const DatabaseState&, const DatabaseState&) = default;
};
StorageResult<DatabaseState> database_state(Connection& conn);

// The stored run a transaction starts from (never null), with the payload bytes of its ledger.
struct CurrentRun {
  SharedAgentRun stored;
  std::int64_t ledger_bytes = 0;
  bool continued = false;  // the kept copy: the database is as the last run transaction left it
  // The run's task row as the last run transaction left it, when `continued` and it was kept:
  // the row is frozen but for the columns those transactions write, so it need not be read,
  // decoded and its scope hashed again. Taken with `current_task`; a transaction that writes
  // the row puts the record it wrote back here, and `written_run` keeps whatever is here.
  std::optional<core::TaskRecord> task;
};

// Inside a write transaction: the run as stored, the kept copy handed over when it still stands
// (the transaction either keeps a new one or leaves none), else read.
StorageResult<CurrentRun> current_run(DocumentRepository& repository, std::string_view run_id);

// Outside a transaction: a copy of the task row the last run transaction kept, while the
// database is as it left it; nothing otherwise (the caller reads the row). Builds without
// NDEBUG read it anyway and panic when the copy differs.
StorageResult<std::optional<core::TaskRecord>> kept_task_record(DocumentRepository& repository,
                                                                std::string_view task_id);

// The run's task row: the kept record moved out of `current` when it is the task's, else read
// (NotFound "task" without a row). Builds without NDEBUG read it anyway and panic when the kept
// record differs.
StorageResult<core::TaskRecord> current_task(Connection& conn, CurrentRun& current,
                                             std::string_view task_id);

// A transaction's answer: the run as it wrote it, with the state to keep it under. Its events
// are those of the run it started from and the ones it added, copied (the run it started from
// may still be held by the caller); its checkpoint is the caller's.
struct WrittenRun {
  StoredAgentRun stored;
  std::int64_t ledger_bytes = 0;
  DatabaseState state;
  bool continued = false;
  std::optional<core::TaskRecord> task;  // the task row as it stands after the writes, if known
};

// The run `current` becomes by the transaction's writes (the run row `run`, the events `added`
// in order, the checkpoint), held to the ledger bounds and the agreement a read checks, so the
// transaction fails where reading it back would; call it last, after the writes. `lent`, when
// given, is the checkpoint's payload, held by the caller until the transaction has committed
// (`PayloadLoan`); the checkpoint passed then has a null payload.
StorageResult<WrittenRun> written_run(Connection& conn, CurrentRun current,
                                      const core::AgentRun& run, std::vector<AgentRunEvent> added,
                                      core::AgentRunCheckpoint checkpoint,
                                      const core::JsonValue* lent = nullptr);

// The payload of the checkpoint a run transaction writes, moved into that checkpoint for its
// writes and given back to the caller's slot when the body ends, however it ends: a body that
// `run_write_transaction` retries finds it again, and the checkpoint-sized value is never copied.
// The caller puts it into the written run once the transaction has committed.
class PayloadLoan {
 public:
  PayloadLoan(core::JsonValue& slot, core::AgentRunCheckpoint& borrower)
      : slot_(slot), borrower_(&borrower) {}
  PayloadLoan(const PayloadLoan&) = delete;
  PayloadLoan& operator=(const PayloadLoan&) = delete;
  ~PayloadLoan() { give_back(); }
  void give_back() {
    if (borrower_ == nullptr) return;
    slot_ = std::move(borrower_->payload);
    borrower_->payload = core::JsonValue(nullptr);
    borrower_ = nullptr;
  }

 private:
  core::JsonValue& slot_;
  core::AgentRunCheckpoint* borrower_;
};


// After the transaction: keeps the written run for the next one and answers the same one; a
// failed transaction leaves none.
StorageResult<SharedAgentRun> keep_written_run(DocumentRepository& repository,
                                               StorageResult<WrittenRun> written);

// Runs a run transaction whose body borrows `payload` with a `PayloadLoan` and keeps the run it
// wrote: the payload joins the written run after the commit.
template <class Fn>
StorageResult<SharedAgentRun> in_kept_transaction_lending(DocumentRepository& repository,
                                                          core::JsonValue& payload, Fn&& fn) {
  auto written = run_write_transaction(repository.connection(), std::forward<Fn>(fn));
  if (written) written->stored.checkpoint.payload = std::move(payload);
  return keep_written_run(repository, std::move(written));
}

}  // namespace orbel::storage::agent_runs
