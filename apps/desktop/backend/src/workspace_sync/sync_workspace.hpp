#pragma once
// The database steps of a sync round. A round never holds the application's locks across a
// network call: each storage step is one short `with_sync_workspace` call, which takes
// "workspace profile transition" for reading, "document repository" and "active workspace
// profile", checks that the active workspace is still the one the round started on, gives back
// "active workspace profile" and runs the step on the repository. A profile switch between two
// steps is seen by the next one, which answers ProfileChanged instead of writing into another
// workspace's database.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "orbel/storage/database/repository.hpp"
#include "workspace_sync/sync_error.hpp"

namespace orbel::desktop::commands {
class AppState;
}
namespace orbel::desktop::workspace_profiles {
class ActiveProfileState;
}

namespace orbel::desktop::workspace_sync {

// What a round works under, fixed when it verified the workspace.
struct SyncIdentity {
  std::string profile_id;
  std::string account_user_id;
  std::string remote_workspace_id;
  std::int64_t generation = 0;
};

// Where the locks, the repository and the active profile live.
struct SyncWorkspaceAccess {
  commands::AppState& state;
  workspace_profiles::ActiveProfileState& profiles;
};

// The counters of one sync cycle, all 0 at its start.
struct SyncCycleReport {
  std::int64_t pushed = 0;   // receipts recorded for pushed changes
  std::int64_t applied = 0;  // pulled changes applied that had no receipt yet
  std::int64_t skipped = 0;  // pulled changes already received, or of a purged document
  std::int64_t last_pulled_server_seq = 0;
  std::int64_t last_acked_server_seq = 0;
};

using SyncWorkspaceBody = std::function<SyncResult<void>(storage::DocumentRepository&)>;

// Runs `body` on the active repository when the identity holds. A poisoned lock is
// LocalStateUnavailable, an unreadable profile state Storage, a failed check ProfileChanged
// (the body does not run): the active profile must be `identity`'s, bound to an account, and
// the stored profile state an account profile of the same user, remote workspace and
// generation. The lock status is not looked at. No diagnostic is recorded here.
SyncResult<void> run_with_sync_workspace(const SyncWorkspaceAccess& access,
                                         const SyncIdentity& identity,
                                         const SyncWorkspaceBody& body);

// The typed form: `body(repository)` answers SyncResult<T>.
template <class T, class F>
SyncResult<T> with_sync_workspace(const SyncWorkspaceAccess& access, const SyncIdentity& identity,
                                  F&& body) {
  if constexpr (std::is_void_v<T>) {
    return run_with_sync_workspace(access, identity, std::forward<F>(body));
  } else {
    std::optional<T> value;
    ORBEL_TRY(run_with_sync_workspace(
        access, identity, [&](storage::DocumentRepository& repository) -> SyncResult<void> {
          value.emplace(ORBEL_TRY(body(repository)));
          return {};
        }));
    return std::move(*value);
  }
}

}  // namespace orbel::desktop::workspace_sync
