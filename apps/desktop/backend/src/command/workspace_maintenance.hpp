#pragma once
// The workspace maintenance: one named thread ("kez-orbel-workspace-maintenance") that keeps the
// active workspace database's write-ahead log bounded and runs an idle job at quiet moments, so
// that neither costs a command's reply.
//
// The log. While any reader holds a snapshot in the log, SQLite can copy the log back into the
// database only up to the oldest snapshot and never restarts it: with searches overlapping, the
// log grows for as long as they go on. So:
// - When the last running search ends (`SearchConnections` tells it) and the log is longer than
//   `Settings::restart_after_bytes`, the worker restarts it: a Truncate checkpoint
//   (`storage::Connection::checkpoint`) on the repository's own connection, under "document
//   repository", which waits for no lock. A search that begins meanwhile is never held up: it
//   reads the database (the log is copied back) and the checkpoint answers busy, to be tried at
//   the next end of the last search. An edit waits for "document repository" while the
//   checkpoint runs: it copies what the edits added since the worker's copy just before (see
//   below), syncs and cuts the file.
// - When a commit leaves the log past `Settings::hold_searches_bytes` and searches keep
//   overlapping, new searches are held back (`SearchConnections::hold_new_searches`, at most
//   `SearchConnections::kMaxHoldWait` each) until the ones running end; the log then restarts
//   as above and they go on. A hold given up (the running searches took too long) is tried again
//   once the log has grown by half the threshold more.
// The repository's commits are observed (`storage::Connection::observe_commits`) for the log's
// length and for the time of the last edit. The copies back that SQLite would make on the
// committing thread (its automatic checkpoint, at kAutoCheckpointFrames, whose work grows with
// the searches' snapshots) are the worker's instead: past that length, with a search running, a
// passive copy on the worker's own connection, without any lock of the application's; with none,
// the restart above. The Truncate checkpoint copies first that way too, and under "document
// repository" only what the edits added since. On a database in memory or not in WAL mode the
// commits copy back as SQLite does.
//
// The idle job: a callable given at start, run once no edit has committed for
// `Settings::idle_after`, one step per hold of "document repository", steps apart by a short
// pause so that an edit in between takes the lock, for as long as it answers that work remains;
// an edit starts the wait again. Its commits are not edits.
//
// Profile switches: the worker is told of each (`profile_switched`), waits for the switch to end
// (the read side of "workspace profile transition") and then observes the new repository; it
// forgets what it knew of the old log. It takes "document repository" alone otherwise, so a
// switch waits at most for one checkpoint or one step.
//
// Lock order: the read side of "workspace profile transition", then "document repository", then
// the worker's own mutex; the commit observer runs under "document repository" and takes only the
// worker's mutex.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "orbel/core/base/thread.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::desktop::commands {

class AppState;

// When the workspace maintenance acts (see above).
struct WorkspaceMaintenanceSettings {
  // The log length at which the end of the last search restarts it: longer than what the
  // automatic checkpoint lets the log reach without readers.
  std::int64_t restart_after_bytes = std::int64_t{8} << 20;
  // The log length at which new searches are held back for a restart.
  std::int64_t hold_searches_bytes = std::int64_t{256} << 20;
  // No edit for this long is an idle moment.
  std::chrono::milliseconds idle_after{2'000};
  // The pause between two steps of the idle job.
  std::chrono::milliseconds step_pause{5};
};


class WorkspaceMaintenance {
 public:
  // One bounded step of idle work on the repository's connection: true while work remains.
  // A failure ends the idle work until the next edit.
  using IdleJob = std::function<storage::StorageResult<bool>(storage::Connection&)>;

  using Settings = WorkspaceMaintenanceSettings;

  // What the worker has done, for tests and the benchmark.
  struct Counts {
    std::uint64_t checkpoints = 0;  // Truncate checkpoints run
    std::uint64_t restarts = 0;     // of them, the ones that restarted the log
    std::uint64_t holds = 0;        // times new searches were held back
    std::uint64_t idle_steps = 0;   // steps of the idle job
    std::int64_t longest_checkpoint_ns = 0;  // the longest hold of "document repository" for one
  };

  WorkspaceMaintenance();
  WorkspaceMaintenance(const WorkspaceMaintenance&) = delete;
  WorkspaceMaintenance& operator=(const WorkspaceMaintenance&) = delete;
  // Stops the worker and waits for it.
  ~WorkspaceMaintenance();

  // Starts the worker on `state`, which must outlive it (it is a member of `state`). Once; a
  // thread that cannot be started leaves the log as SQLite keeps it and answers false.
  bool start(AppState& state, IdleJob idle_job = {}, Settings settings = {});
  // Asks the worker to end after its current checkpoint or step; does not wait. For the exit,
  // where the caller must not block.
  void request_stop();
  // `request_stop`, then waits for the worker to end.
  void stop();

  // A profile switch holds the write side of "workspace profile transition" now.
  void profile_switched();

  Counts counts() const;

  struct Shared;

 private:
  void run();

  std::shared_ptr<Shared> shared_;
  AppState* state_ = nullptr;
  IdleJob idle_job_;
  Settings settings_;
  core::NamedThread thread_;
};

// The application's idle job: one step of merging the full-text indexes' segments, 16 pages (at
// 50,000 notes a step of 16 pages took at most 6 ms, one of 64 up to 11 ms).
WorkspaceMaintenance::IdleJob search_index_merge_job();

}  // namespace orbel::desktop::commands
