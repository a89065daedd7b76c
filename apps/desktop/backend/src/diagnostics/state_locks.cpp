#include "diagnostics/state_locks.hpp"

#include <fmt/format.h>

#include <memory>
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

CommandError search_gave_way_error() {
  return command_error("ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。");
}

Result<core::WriteGuard<core::NoData>> write_profile_transition(AppState& state) {
  auto free = state.profile_transition.try_write();
  if (!free && free.error().kind == core::TryLockError::Kind::poisoned) {
    return std::unexpected(lock_unavailable_error(kProfileTransitionLock));
  }
  if (!free) {
    // Readers hold it: the searches among them stop now rather than finish on the profile
    // being left; the other readers are short.
    state.search_connections.give_way();
    auto guard = state.profile_transition.write();
    if (!guard) {
      state.search_connections.clear();
      return std::unexpected(lock_unavailable_error(kProfileTransitionLock));
    }
    state.search_connections.clear();
    state.maintenance.profile_switched();
    return std::move(*guard);
  }
  state.search_connections.clear();
  state.maintenance.profile_switched();
  return std::move(*free);
}

Result<SearchLease> lease_search_connection(AppState& state) {
  // As every command that needs the workspace answers while a holder's failure left it unsure.
  if (state.document_repository.is_poisoned()) {
    return std::unexpected(lock_unavailable_error(kDocumentRepositoryLock));
  }
  SearchConnections& pool = state.search_connections;
  // A search that took the read side while a switch already waited for the write side reads
  // the profile being left: it does not begin.
  if (pool.giving_way()) return std::unexpected(search_gave_way_error());
  std::optional<SearchConnections::Target> target = pool.target();
  if (!target) {
    auto repository = ORBEL_TRY(lock_state_mutex(state.document_repository));
    storage::Connection& conn = repository->connection();
    // Without WAL (a file system without shared memory keeps the file in its old mode) a reader
    // would hold off the repository's commits: such a database is searched as one in memory.
    auto mode = conn.journal_mode();
    const bool beside = mode && *mode == storage::JournalMode::Wal;
    target = SearchConnections::Target{beside ? conn.database_path() : std::string(),
                                       repository->default_workspace_id()};
    pool.set_target(*target);
  }
  if (target->database_path.empty()) {
    auto repository = ORBEL_TRY(lock_state_mutex(state.document_repository));
    auto ticket = pool.enter(repository->connection(), /*may_wait=*/false);
    if (!ticket) return std::unexpected(search_gave_way_error());
    return SearchLease(pool, std::move(repository), *ticket);
  }
  std::unique_ptr<storage::Connection> connection;
  if (auto idle = pool.take_idle()) {
    connection = std::make_unique<storage::Connection>(std::move(*idle));
  } else {
    auto opened = ORBEL_TRY_AS(storage::open_search_connection(target->database_path),
                               map_storage_error);
    connection = std::make_unique<storage::Connection>(std::move(opened));
  }
  auto ticket = pool.enter(*connection);
  if (!ticket) return std::unexpected(search_gave_way_error());
  return SearchLease(pool, std::move(connection), target->workspace_id, *ticket);
}

}  // namespace orbel::desktop::commands
