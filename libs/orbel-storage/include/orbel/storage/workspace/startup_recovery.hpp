#pragma once
// The start-up recoveries that `open_workspace_database` (open.hpp) runs, in this order, when
// asked to: work that a previous run of the application left half done is settled before
// anything else reads it. Each runs in one write transaction of its own and rolls back on
// failure.

#include <cstdint>

#include "orbel/core/base/time.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/storage_error.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"

namespace orbel::storage {

// Source files still marked 'parsing' that no task has taken as a source: their chunks are
// deleted and the file is marked 'failed' with parse_error "上次解析因应用退出而中断，请重试"
// (chunk_count 0, no strategy, no chunk set hash, updated_at now).
StorageStatus fail_interrupted_source_parses(DocumentRepository& repository);

// Agent runs left in 'preparing', 'model_waiting', 'tool_executing' or 'finalizing' move to
// 'interrupted' and their tasks are paused (`recover_active_agent_run_rows`); a run whose event
// ledger is full is failed instead, so that it never keeps the database from opening. With no
// such runs this writes nothing.
StorageStatus recover_active_agent_runs(DocumentRepository& repository);

// Then the tasks left queued or running: `pause_tasks_interrupted_by_restart`
// (tasks/task_lifecycle.hpp).

// The three above in that order; the first failure ends it (the recoveries before it stay
// committed).
StorageStatus run_startup_recoveries(DocumentRepository& repository);

}  // namespace orbel::storage
