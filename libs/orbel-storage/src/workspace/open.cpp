/*
 * Opens workspace databases, on disk or in memory, and settles two things for each: whether the
 * startup recoveries run before the caller gets the repository, and whether SQLite's automatic
 * checkpoint stays on. Every path that recovers goes through one helper, so a failed open skips
 * the recoveries and a failed recovery fails the open. The opener that works beside a maintenance
 * object runs no recoveries.
 */
#include "orbel/storage/workspace/open.hpp"

#include <utility>

#include "orbel/storage/documents/workspace_maintenance.hpp"
#include "orbel/storage/workspace/startup_recovery.hpp"

namespace orbel::storage {

namespace {

// A repository whose recoveries fail is dropped here, so the caller never holds it.
StorageResult<DocumentRepository> recovered(StorageResult<DocumentRepository> repository) {
  if (!repository) return repository;
  ORBEL_TRY(run_startup_recoveries(*repository));
  return repository;
}

}  // namespace

StorageResult<DocumentRepository> open_workspace_database(std::string_view path,
                                                          bool run_startup_recovery,
                                                          const core::Clock& clock) {
  auto repository = open_database_file(path, clock);
  if (!run_startup_recovery) return repository;
  return recovered(std::move(repository));
}

StorageResult<DocumentRepository> open_active_workspace_database(std::string_view path,
                                                                 const core::Clock& clock,
                                                                 bool worker_copies_back) {
  return recovered(open_database_file(path, clock, /*automatic_checkpoint=*/!worker_copies_back));
}

StorageResult<DocumentRepository> open_workspace_database_beside(
    std::string_view path, const core::Clock& clock, WorkspaceMaintenance& maintenance) {
  // Off from the open on, which commits before the maintenance can take the connection over.
  auto repository = ORBEL_TRY(open_database_file(path, clock, /*automatic_checkpoint=*/false));
  // A false result means the maintenance did not take this connection on, so its automatic
  // checkpoint goes back on; otherwise neither side would copy the write-ahead log back.
  if (!maintenance.observe_beside(repository.connection())) {
    repository.connection().set_automatic_checkpoint(true);
  }
  return repository;
}

StorageResult<DocumentRepository> open_memory_database(const core::Clock& clock) {
  return recovered(open_database_in_memory(clock));
}

}  // namespace orbel::storage
