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

// Takes "workspace profile transition" of `state` for writing; poisoned as above.
Result<core::WriteGuard<core::NoData>> write_profile_transition(
    AppState& state);

}  // namespace orbel::desktop::commands
