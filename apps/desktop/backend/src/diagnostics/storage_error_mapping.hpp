#pragma once
// The one translation of storage failures into the errors commands answer.
//
// Every command, workspace step and start-up phase that works on a workspace database passes its
// `StorageError` through `map_storage_error` unchanged. Failures of the database itself (a SQLite
// error, stored JSON that cannot be read or written, a schema of a newer version) are recorded as
// a diagnostic of component "storage" whose reason is `storage_error_reason`; conflicts and
// missing rows are ordinary answers and record nothing. No identifier, path, SQL text or error
// text from the storage error ever reaches the message or the diagnostic.

#include <string_view>

#include "command/command_error.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::desktop::commands {

// The command error of `error`: a fixed code and Chinese message per kind; LOCAL_STORAGE_ERROR
// (Sqlite, Serialization) and UNSUPPORTED_SCHEMA carry a recorded diagnostic and its suffix, the
// others (AlreadyExists included, although it shares LOCAL_STORAGE_ERROR) none. Never fails.
CommandError map_storage_error(storage::StorageError error);

// `map_storage_error` for a failed workspace search, except for a search stopped at its CPU bound
// (`storage::is_search_time_limit`): that answers LOCAL_STORAGE_ERROR as a failed statement does,
// but its diagnostic (component "storage") has the reason "search_time_limit": a search that was
// stopped, not a database that failed.
CommandError map_search_storage_error(storage::StorageError error);

// The snake_case reason that names `error` in a diagnostic event. A SQLite failure is classified
// by its primary result code (the low byte of the extended code): "sqlite_locking_failure" for
// SQLITE_BUSY_SNAPSHOT as for SQLITE_BUSY; a failure of the database interface itself (no row,
// a conversion, a bad parameter) is "sqlite_api_failure". Pure; the text is static.
std::string_view storage_error_reason(const storage::StorageError& error);

// The reason of a SQLite result code alone, primary or extended.
std::string_view sqlite_result_code_reason(int result_code);

}  // namespace orbel::desktop::commands
