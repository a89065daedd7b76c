#pragma once
// Taking the named locks of AppState and of the other managed states. A poisoned lock answers
// LOCAL_STATE_UNAVAILABLE with a diagnostic recorded each time (see the lock order and poisoning
// notes of command/app_state.hpp). Here rather than beside AppState because the answer records
// through diagnostics, which the command framework does not depend on.

#include <string_view>
#include <utility>

#include "command/command_error.hpp"
#include "orbel/core/base/locks.hpp"

namespace orbel::desktop::commands {

class AppState;
class SearchLease;

// LOCAL_STATE_UNAVAILABLE "{lock_name} is unavailable" with a diagnostic (component "runtime",
// reason "state_lock_poisoned") recorded now.
CommandError lock_unavailable_error(std::string_view lock_name);

// Takes `mutex` (blocking); a poisoned mutex is given back at once and answers
// `lock_unavailable_error` of its name. For the named mutexes of AppState and of the other
// managed states.
template <class T>
Result<core::MutexGuard<T>> lock_state_mutex(core::NamedMutex<T>& mutex) {
  auto guard = mutex.lock();
  if (!guard) return std::unexpected(lock_unavailable_error(mutex.name()));
  return std::move(*guard);
}

// Takes `lock` for reading (waiting only for a writer); poisoned as above. A read guard never
// poisons the lock.
template <class T>
Result<core::ReadGuard<T>> read_state_rwlock(core::NamedRwLock<T>& lock) {
  auto guard = lock.read();
  if (!guard) return std::unexpected(lock_unavailable_error(lock.name()));
  return std::move(*guard);
}

// Takes "workspace profile transition" of `state` for writing; poisoned as above. Every profile
// switch begins here. While readers hold the lock, the searches running on the profile being left
// are cancelled first (`SearchConnections::give_way`) and answer `search_gave_way_error`, so the
// switch waits only for the other readers, which are short. With the write side held no search
// runs, and the idle search connections of the profile being left are closed
// (`SearchConnections::clear`).
Result<core::WriteGuard<core::NoData>> write_profile_transition(AppState& state);

// What a search that gave way to a profile switch or to the exit answers: ACCOUNT_SESSION_CHANGED
// "账号工作区已发生变化，请重试。", without a diagnostic (nothing failed; the workspace moved on).
CommandError search_gave_way_error();

// The connection for one workspace search of the active profile's database, with its default
// workspace (see `SearchLease`): an idle search connection, or a new one
// (`storage::open_search_connection`), so that the search keeps no command waiting for "document
// repository". A database without a second connection (in memory, or not in WAL mode) is
// searched on the repository's connection, "document repository" held for the lease. The first
// search after a profile switch takes "document repository" for a moment to learn the database's
// file. A poisoned "document repository" answers `lock_unavailable_error` as taking it would; a
// connection that cannot be opened, the storage mapping; a search that would begin while a switch
// or the exit asks searches to give way, `search_gave_way_error`. After the search the caller
// checks `SearchLease::gave_way` and answers `search_gave_way_error` when it did.
// REQUIRES: the caller holds "workspace profile transition" for reading until the lease ends, and
// no lock that comes after it in the lock order.
Result<SearchLease> lease_search_connection(AppState& state);

}  // namespace orbel::desktop::commands
