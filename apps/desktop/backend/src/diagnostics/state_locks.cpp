#include "diagnostics/state_locks.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "command/app_state.hpp"
#include "diagnostics/diagnosed_error.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/storage/documents/search.hpp"

namespace orbel::desktop::commands {

CommandError lock_unavailable_error(std::string_view lock_name) {
  return command_error_with_diagnostic("LOCAL_STATE_UNAVAILABLE",
                                       fmt::format("{} is unavailable", lock_name), "runtime",
                                       "state_lock_poisoned");
}

Result<core::WriteGuard<core::NoData>> write_profile_transition(
    AppState& state) {
  auto guard = state.profile_transition.write();
  if (!guard) return std::unexpected(lock_unavailable_error(kProfileTransitionLock));
  state.search_connections.clear();
  return std::move(*guard);
}

Result<SearchLease> lease_search_connection(AppState& state) {
  // As every command that needs the workspace answers while a holder's failure left it unsure.
  if (state.document_repository.is_poisoned()) {
    return std::unexpected(lock_unavailable_error(kDocumentRepositoryLock));
  }
  std::optional<SearchConnections::Target> target = state.search_connections.target();
  if (!target) {
    auto repository = ORBEL_TRY(lock_state_mutex(state.document_repository));
    storage::Connection& conn = repository->connection();
    // Without WAL (a file system without shared memory keeps the file in its old mode) a reader
    // would hold off the repository's commits: such a database is searched as one in memory.
    auto mode = conn.journal_mode();
    const bool beside = mode && *mode == storage::JournalMode::Wal;
    target = SearchConnections::Target{beside ? conn.database_path() : std::string(),
                                       repository->default_workspace_id()};
    state.search_connections.set_target(*target);
  }
  if (target->database_path.empty()) {
    auto repository = ORBEL_TRY(lock_state_mutex(state.document_repository));
    return SearchLease(std::move(repository));
  }
  if (auto idle = state.search_connections.take_idle()) {
    return SearchLease(state.search_connections, std::move(*idle), target->workspace_id);
  }
  auto opened = ORBEL_TRY_AS(storage::open_search_connection(target->database_path),
                             map_storage_error);
  return SearchLease(state.search_connections, std::move(opened), target->workspace_id);
}

}  // namespace orbel::desktop::commands
