#include "diagnostics/state_locks.hpp"

#include <fmt/format.h>

#include "command/app_state.hpp"
#include "diagnostics/diagnosed_error.hpp"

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
  return std::move(*guard);
}

}  // namespace orbel::desktop::commands
