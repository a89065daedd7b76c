#pragma once
// The start-up recoveries that `open_workspace_database` runs, in this order, when asked to:
// work that a previous run of the application left half done is settled before anything else
// reads it. Each runs in one write transaction of its own and rolls back on failure.

#include <cstdint>

#include "orbel/core/base/time.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

class DocumentRepository;

// Source files still marked 'parsing' that no task has taken as a source: their chunks are
// deleted and the file is marked 'failed' with parse_error "上次解析因应用退出而中断，请重试"
// (chunk_count 0, no strategy, no chunk set hash, updated_at now).
StorageStatus fail_interrupted_source_parses(DocumentRepository& repository);

// Agent runs left in 'preparing', 'model_waiting', 'tool_executing' or 'finalizing' move to
// 'interrupted' and their tasks are paused (`recover_active_agent_run_rows`); a run whose event
// ledger is full is failed instead, so that it never keeps the database from opening. With no
// such runs this writes nothing.
StorageStatus recover_active_agent_runs(DocumentRepository& repository);

// Tasks left 'queued' or 'running' are paused with the reason "client_restarted", oldest
// updated_at first, all at one `now`: a running task through the paused transition (which also
// clears its current proposal), a queued one changing only its status, pause reason and
// updated_at. Answers how many were paused; with no such tasks it writes nothing.
StorageResult<std::uint64_t> pause_tasks_interrupted_by_restart(DocumentRepository& repository);

}  // namespace orbel::storage
