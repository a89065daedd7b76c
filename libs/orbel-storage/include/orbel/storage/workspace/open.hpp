#pragma once
// Opening a profile's workspace database as the application does: the database's own open
// (database/repository.hpp) followed by the start-up recoveries of the areas
// (startup_recovery.hpp), which settle work a previous run left half done.

#include <string_view>

#include "orbel/core/base/time.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

class WorkspaceMaintenance;

// Opens or creates the database at `path` (absolute), sets foreign_keys = 1, busy_timeout = 5000,
// journal_mode = WAL and synchronous = NORMAL, refuses a schema newer than 30 (file untouched),
// backs a file at version 1..25 up beside itself, migrates, ensures the default records and, when
// `run_startup_recovery` is true, runs the start-up recoveries (interrupted source parses, active
// agent runs, queued or running tasks, in that order). All or nothing: on failure no repository
// is handed out (a backup may remain beside the file). `clock` stamps the default records and
// the recoveries, and stays with the repository (it must outlive it).
StorageResult<DocumentRepository> open_workspace_database(std::string_view path,
                                                          bool run_startup_recovery,
                                                          const core::Clock& clock);

// The active workspace's database as the application opens it, at the start and at every
// profile switch (sign-in, sign-out, a guest claim): `open_workspace_database` with the start-up
// recoveries, and with SQLite's automatic checkpoint off on its connection before its first
// commit, so that no commit copies the log back under the application's lock of the repository.
// The workspace maintenance (documents/workspace_maintenance.hpp) copies the log back instead
// once it observes the repository, and gives the automatic checkpoint back when it stops or
// cannot start. Until one observes it the log only grows (closing the connection copies it back).
// With `worker_copies_back` false (no maintenance runs: `WorkspaceMaintenance::copies_back`) the
// connection keeps the automatic checkpoint instead.
StorageResult<DocumentRepository> open_active_workspace_database(std::string_view path,
                                                                 const core::Clock& clock,
                                                                 bool worker_copies_back = true);

// The active workspace's database opened once more, for work that commits beside the
// application's repository (a task run): `open_workspace_database` without the start-up
// recoveries (they would pause the very tasks that run). While `maintenance` copies the active
// log back, the automatic checkpoint is off on its connection before its first commit and the
// maintenance observes its commits (`WorkspaceMaintenance::observe_beside`); else it keeps the
// automatic checkpoint.
StorageResult<DocumentRepository> open_workspace_database_beside(std::string_view path,
                                                                 const core::Clock& clock,
                                                                 WorkspaceMaintenance& maintenance);

// A private in-memory database with the same schema and default records; the start-up recoveries
// always run. Each call gives an independent database. `clock` as for `open_workspace_database`.
StorageResult<DocumentRepository> open_memory_database(const core::Clock& clock);

}  // namespace orbel::storage
