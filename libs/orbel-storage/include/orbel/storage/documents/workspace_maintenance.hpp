#pragma once
// The workspace maintenance: one named thread ("kez-orbel-workspace-maintenance") that keeps the
// active workspace database in shape beside the commands rather than inside them: it keeps the
// write-ahead log bounded and runs an idle job at quiet moments (the program's merges the
// full-text indexes' segments, `merge_search_index_step`).
//
// The log. No copy of the log into the database, and no sync, happens under a lock of the
// program's, nor on a committing thread:
// - The copies back. The repository's commits are observed (`Connection::observe_commits`) for
//   the log's length and the time of the last edit, and SQLite's automatic checkpoint is off on
//   the repository's connection (from its open: workspace/open.hpp's
//   `open_active_workspace_database`; the worker gives it back when it stops). A connection that
//   commits beside the repository (a task run's: workspace/open.hpp's
//   `open_workspace_database_beside`) is observed and opened the same way (`observe_beside`).
//   Once a commit leaves the log at kAutoCheckpointFrames or longer, the worker copies it back
//   with a passive checkpoint on a connection of its own, which takes no lock an edit waits for:
//   the edits go on committing beside it. A commit during the copy asks for the next one,
//   shorter, so the copy catches up with the edits.
// - The restarts. SQLite restarts the log by itself at the first commit that finds every frame
//   copied back and no reader in the log, and the repository's `journal_size_limit` then cuts the
//   file: with no search running that keeps the log short, as the automatic checkpoint did. A log
//   longer than `Settings::restart_after_bytes` (one that readers kept from restarting, or left
//   by a large import, edits too close together for the copies to catch up, or a crash) is
//   restarted by the worker: copies back as above until one copied everything with no commit
//   meanwhile (a few rounds at most), then a Truncate checkpoint on its own connection, which
//   waits for no lock, gives up at once when an edit or a reader is there, and has only the cut
//   of the file left to do (or, past those rounds, what the last one's commits added). It tries
//   when a commit leaves the log that long, when the last running search ends
//   (`WorkspaceMaintenanceHost::set_searches_ended`) and, after a try that did not restart it,
//   again every `Settings::restart_retry` while the log stays that long, so an idle program's log
//   comes back to nothing within moments of the last reader letting go.
// - The hold. Searches that overlap without a break keep snapshots in the log all the time, and
//   it would grow for as long as they go on. When a commit leaves the log past
//   `Settings::hold_searches_bytes` with searches running, new searches are held back
//   (`WorkspaceMaintenanceHost::hold_new_searches`, each at most `max_hold_wait`) until the
//   running ones end; the log then restarts as above (at the next commit once the copies have
//   caught up, or by the Truncate checkpoint), and they go on. A hold given up (the running
//   searches took too long) is tried again once the log has grown by half the threshold more.
// What can still wait: an edit that begins while a Truncate checkpoint holds SQLite's write lock
// waits for the cut of the file (which grows with the file: a log of 256 MiB left by overlapping
// searches took 0.4 s to cut on a slow disk) and for the copy of what the checkpoint found
// uncopied, which is nothing unless edits committed during every round of copies, or one
// committed in the moment between the worker's last look at the commits and the checkpoint. The
// commit that restarts the log cuts a file longer than `journal_size_limit` down to it.
// At the start and after a profile switch the worker's first copy back also copies what a
// previous run left in the log. On a database in memory or not in WAL mode the commits copy back
// as SQLite does, and the worker keeps only the idle job.
//
// The idle job: a callable given at start, run once no edit has committed for
// `Settings::idle_after`, one step per hold of the repository's connection, steps apart by a short
// pause so that an edit in between has it, for as long as it answers that work remains; an edit
// starts the wait again. Its commits are not edits.
//
// Profile switches: the worker is told of each (`profile_switched`), waits for the switch to end
// and then observes the new repository; it forgets what it knew of the old log, and no copy or
// checkpoint of the old log begins once it is told. A commit to the new repository before the
// worker observes it copies nothing back: its connection was opened with the automatic
// checkpoint off.
//
// Locks: the worker takes the host's locks (`WorkspaceMaintenanceHost::with_repository`) only to
// start or stop observing a repository and for one step of the idle job; then its own mutex, held
// only to hand it an event. The commit observer runs under the host's lock of the repository and
// takes only the worker's mutex.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "orbel/core/base/thread.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// What the worker needs of the program it runs in: the active repository's connection under the
// program's lock, and the program's searches (the readers that keep snapshots in the log).
class WorkspaceMaintenanceHost {
 public:
  virtual ~WorkspaceMaintenanceHost() = default;

  // Calls `use` with the active repository's connection under the program's lock of it; false,
  // without calling it, when the connection cannot be had. With `settled`, first waits for a
  // profile switch under way to end and keeps the next one waiting until `use` returns.
  virtual bool with_repository(bool settled, const std::function<void(Connection&)>& use) = 0;
  // Holds new searches back until `release_new_searches`; false, holding nothing, when no search
  // runs. A search waits at most `max_hold_wait()` for the release.
  virtual bool hold_new_searches() = 0;
  virtual void release_new_searches() = 0;
  virtual std::chrono::milliseconds max_hold_wait() = 0;
  // `listener` (empty: none) is called, on the search's thread, whenever the last running search
  // has ended.
  virtual void set_searches_ended(std::function<void()> listener) = 0;
};

// When the workspace maintenance acts (see above).
struct WorkspaceMaintenanceSettings {
  // The log length past which the worker restarts it: longer than what the copies back let the
  // log reach without readers.
  std::int64_t restart_after_bytes = std::int64_t{8} << 20;
  // The log length at which new searches are held back for a restart.
  std::int64_t hold_searches_bytes = std::int64_t{256} << 20;
  // How soon a restart that did not restart the log (a reader or an edit was there) is tried
  // again while the log stays longer than `restart_after_bytes`.
  std::chrono::milliseconds restart_retry{1'000};
  // No edit for this long is an idle moment.
  std::chrono::milliseconds idle_after{2'000};
  // The pause between two steps of the idle job.
  std::chrono::milliseconds step_pause{5};
  // Called on the worker's thread as each copy back begins, with nothing of the program's held;
  // for tests, to hold a copy open.
  std::function<void()> copying_back = {};
};

class WorkspaceMaintenance {
 public:
  // One bounded step of idle work on the repository's connection: true while work remains.
  // A failure ends the idle work until the next edit.
  using IdleJob = std::function<StorageResult<bool>(Connection&)>;

  using Settings = WorkspaceMaintenanceSettings;

  // What the worker has done, for tests and the benchmark.
  struct Counts {
    std::uint64_t copies = 0;       // passive copies back on the worker's connection
    std::uint64_t checkpoints = 0;  // Truncate checkpoints run
    std::uint64_t restarts = 0;     // of them, the ones that restarted the log
    std::uint64_t busy = 0;  // restarts tried that found a reader, an edit or another
                             // connection's checkpoint in the way
    std::uint64_t holds = 0;        // times new searches were held back
    std::uint64_t idle_steps = 0;   // steps of the idle job
    std::int64_t longest_checkpoint_ns = 0;  // the longest Truncate checkpoint
  };

  WorkspaceMaintenance();
  WorkspaceMaintenance(const WorkspaceMaintenance&) = delete;
  WorkspaceMaintenance& operator=(const WorkspaceMaintenance&) = delete;
  // Stops the worker and waits for it.
  ~WorkspaceMaintenance();

  // Starts the worker on `host`, which must outlive it. Once; a thread that cannot be started
  // leaves the log as SQLite keeps it (the automatic checkpoint back on) and answers false.
  bool start(WorkspaceMaintenanceHost& host, IdleJob idle_job = {}, Settings settings = {});

  // Whether a worker runs that will copy the active repository's log back: started and not asked
  // to stop. A repository opened while it answers false must keep SQLite's automatic checkpoint,
  // since nothing else would copy its log back.
  bool copies_back() const;

  // Observes the commits of `conn`, another connection to the active database that commits
  // beside the repository, as the repository's are, with SQLite's automatic checkpoint off on
  // it: the worker copies back what it adds to the log. False, changing nothing, when the worker
  // does not copy the active log back (not started or stopping, a switch not yet observed, a
  // database in memory or not in WAL mode); the connection then keeps its own checkpoints.
  // REQUIRES: no commit of `conn` runs meanwhile. A connection still open after a later profile
  // switch, or once the worker has stopped, is no longer copied back by it.
  bool observe_beside(Connection& conn);

  // Asks the worker to end after its current copy, checkpoint or step (the rounds of copies of a
  // long log are not finished); does not wait. For the exit, where the caller must not block.
  void request_stop();
  // `request_stop`, then waits for the worker to end.
  void stop();

  // A profile switch is under way: the active repository is being replaced.
  void profile_switched();

  Counts counts() const;

  struct Shared;

 private:
  void run();

  std::shared_ptr<Shared> shared_;
  WorkspaceMaintenanceHost* host_ = nullptr;
  IdleJob idle_job_;
  Settings settings_;
  core::NamedThread thread_;
};

// The program's idle job: one step of merging the full-text indexes' segments, 16 pages (at
// 50,000 notes a step of 16 pages took at most 6 ms, one of 64 up to 11 ms).
WorkspaceMaintenance::IdleJob search_index_merge_job();

}  // namespace orbel::storage
