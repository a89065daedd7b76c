#pragma once
// Helpers shared by the agent-run repository's translation units.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "orbel/core/agent/agent_run.hpp"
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

}  // namespace orbel::storage::agent_runs
