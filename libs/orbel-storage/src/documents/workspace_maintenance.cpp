#include "orbel/storage/documents/workspace_maintenance.hpp"

#include <algorithm>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/search.hpp"

namespace orbel::storage {
namespace {

using Clock = std::chrono::steady_clock;

// True on the worker's thread: its own commits (the idle job's) are not edits.
thread_local bool tls_on_worker = false;

// A copy back that trails commits landing beside it is tried again at once, shorter each time,
// this many times in all; past them the Truncate checkpoint copies the rest, tried this many
// times this far apart while it finds an edit in the way.
constexpr int kCopyRounds = 4;
constexpr int kTrailingTries = 20;
constexpr std::chrono::milliseconds kTrailingPause{1};

}  // namespace

// What the worker shares with the threads that hand it events (commits, the end of the last
// search, a switch). Kept alive by the commit observer too, so that a connection that outlives
// the worker never calls into a freed one.
struct WorkspaceMaintenance::Shared {
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool running = false;  // a worker was started
  bool stop = false;
  bool switched = false;        // a switch ran: observe the new repository
  bool searches_ended = false;  // the last running search ended
  bool over_hold = false;       // a commit left the log past the hold threshold
  bool holding = false;         // new searches are held back for a restart
  Clock::time_point hold_began;
  bool idle_work = true;        // the idle job may have work
  bool own_copies = false;      // the worker copies the log back, not the committing thread
  bool copy_wanted = false;     // the log has grown past the automatic checkpoint's length
  std::uint64_t commits = 0;    // commits observed, the worker's own among them
  std::int64_t log_frames = 0;  // as the last commit (or checkpoint) left the log
  std::int64_t page_bytes = 4096;
  std::int64_t hold_frames = 0;  // the log length that holds searches back next
  bool long_log_told = false;    // a commit told the worker the log is past the restart length
  Clock::time_point retry_at;    // when a long log is tried for a restart next
  Clock::time_point last_edit = Clock::now();
  // The observed repository's thresholds in frames, for the connections observed beside it.
  std::int64_t beside_restart_frames = 0;
  std::int64_t beside_hold_frames = 0;
  // Profile switches told so far: a connection observed beside an older log is not heard.
  std::uint64_t switches = 0;
  Counts counts;

  // The commit observer, under the host's lock of the repository on the committing thread.
  void committed(std::int64_t frames, std::int64_t restart_frames,
                 std::int64_t hold_threshold_frames) {
    bool notify = false;
    {
      std::lock_guard lock(mutex);
      notify = note_commit(frames, restart_frames, hold_threshold_frames);
    }
    if (notify) wake.notify_one();
  }

  // The commit observer of a connection beside the repository, on its committing thread.
  void committed_beside(std::uint64_t observed_at, std::int64_t frames) {
    bool notify = false;
    {
      std::lock_guard lock(mutex);
      if (observed_at != switches || !own_copies) return;
      notify = note_commit(frames, beside_restart_frames, beside_hold_frames);
    }
    if (notify) wake.notify_one();
  }

  // REQUIRES: `mutex` held. Answers whether the worker is to be woken.
  bool note_commit(std::int64_t frames, std::int64_t restart_frames,
                   std::int64_t hold_threshold_frames) {
    bool notify = false;
    ++commits;
    log_frames = frames;
    if (!tls_on_worker) {
      last_edit = Clock::now();
      notify = !idle_work;
      idle_work = true;
    }
    if (own_copies && frames >= kAutoCheckpointFrames && !copy_wanted) {
      copy_wanted = true;
      notify = true;
    }
    // The timer's tries begin when the log grows that long.
    if (own_copies && frames >= restart_frames && !long_log_told) {
      long_log_told = true;
      notify = true;
    }
    if (frames < restart_frames) long_log_told = false;
    if (hold_frames <= 0) hold_frames = hold_threshold_frames;
    if (own_copies && frames >= hold_frames && !over_hold && !holding) {
      over_hold = true;
      notify = true;
    }
    return notify;
  }
};

WorkspaceMaintenance::WorkspaceMaintenance() : shared_(std::make_shared<Shared>()) {}

WorkspaceMaintenance::~WorkspaceMaintenance() { stop(); }

bool WorkspaceMaintenance::start(WorkspaceMaintenanceHost& host, IdleJob idle_job,
                                 Settings settings) {
  if (thread_.joinable()) return false;
  host_ = &host;
  idle_job_ = std::move(idle_job);
  settings_ = std::move(settings);
  host.set_searches_ended([shared = shared_] {
    {
      std::lock_guard lock(shared->mutex);
      shared->searches_ended = true;
    }
    shared->wake.notify_one();
  });
  auto started = core::spawn_named_thread(
      core::ThreadOptions{.name = "kez-orbel-workspace-maintenance"}, [this] { run(); });
  if (!started) {
    host.set_searches_ended({});
    // The repository was opened for a worker to copy its log back: the commits do it again. One
    // that a later switch opens keeps the automatic checkpoint (`copies_back` answers false).
    (void)host.with_repository(/*settled=*/false,
                               [](Connection& conn) { conn.set_automatic_checkpoint(true); });
    return false;
  }
  thread_ = std::move(*started);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->running = true;
  }
  return true;
}

bool WorkspaceMaintenance::copies_back() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running && !shared_->stop;
}

bool WorkspaceMaintenance::observe_beside(Connection& conn) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->stop || shared_->switched || !shared_->own_copies) return false;
  conn.observe_commits(
      [weak = std::weak_ptr<Shared>(shared_),
       observed_at = shared_->switches](std::int64_t frames) {
        if (auto alive = weak.lock()) alive->committed_beside(observed_at, frames);
      },
      /*automatic_checkpoint=*/false);
  return true;
}

void WorkspaceMaintenance::request_stop() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stop = true;
  }
  shared_->wake.notify_one();
}

void WorkspaceMaintenance::stop() {
  request_stop();
  if (!thread_.joinable()) return;
  (void)thread_.join();
  if (host_ != nullptr) host_->set_searches_ended({});
}

void WorkspaceMaintenance::profile_switched() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->switched = true;
    ++shared_->switches;
    // The old log is no longer this worker's; the searches' hold went with the old profile.
    shared_->holding = false;
    shared_->over_hold = false;
    shared_->searches_ended = false;
    shared_->copy_wanted = false;
    shared_->own_copies = false;
    shared_->log_frames = 0;
    shared_->hold_frames = 0;
    shared_->idle_work = true;
    shared_->last_edit = Clock::now();
  }
  shared_->wake.notify_one();
}

WorkspaceMaintenance::Counts WorkspaceMaintenance::counts() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->counts;
}

void WorkspaceMaintenance::run() {
  tls_on_worker = true;
  WorkspaceMaintenanceHost& host = *host_;
  Shared& shared = *shared_;
  const auto frames_of = [&](std::int64_t bytes) {
    return std::max<std::int64_t>(1, bytes / std::max<std::int64_t>(shared.page_bytes, 512));
  };

  // The worker's own connection on the active database, for the copies back and the restarts;
  // none for a database in memory or not in WAL mode.
  std::optional<Connection> own;

  // Whether the worker is to end, or to leave this log for a new profile's: then no copy or
  // checkpoint begins, so that the exit waits for one at most.
  const auto giving_up = [&] {
    std::lock_guard lock(shared.mutex);
    return shared.stop || shared.switched;
  };

  // What no reader still needs, copied back on the worker's connection, beside the edits.
  // Answers what the checkpoint reported; nothing without a connection of its own, or once the
  // worker is giving up.
  // (A commit during the copy has told the log's length since: that is kept.)
  const auto copy_back = [&]() -> std::optional<WalCheckpoint> {
    if (!own) return std::nullopt;
    std::uint64_t commits_before = 0;
    {
      std::lock_guard lock(shared.mutex);
      if (shared.stop || shared.switched) return std::nullopt;
      commits_before = shared.commits;
    }
    if (settings_.copying_back) settings_.copying_back();
    auto copied = own->checkpoint(CheckpointMode::Passive);
    std::lock_guard lock(shared.mutex);
    ++shared.counts.copies;
    if (!copied) return std::nullopt;
    if (copied->log_frames >= 0 && shared.commits == commits_before) {
      shared.log_frames = copied->log_frames;
    }
    return *copied;
  };

  // Observes the active repository; after a switch, once the switch has ended.
  const auto observe = [&] {
    own.reset();
    std::int64_t hold_threshold = 0;
    std::int64_t restart_threshold = 0;
    (void)host.with_repository(/*settled=*/true, [&](Connection& conn) {
      if (const std::string path = conn.database_path(); !path.empty()) {
        auto opened = Connection::open(path, OpenMode::ReadWriteCreate);
        if (opened) {
          // Reading the journal mode also makes the new connection see the log.
          auto mode = opened->journal_mode();
          if (mode && *mode == JournalMode::Wal &&
              opened->set_journal_size_limit(kJournalSizeLimitBytes)) {
            own.emplace(std::move(*opened));
          }
        }
      }
      auto page =
          conn.query_one("PRAGMA page_size", {}, [](const Row& row) { return row.column_i64(0); });
      {
        std::lock_guard lock(shared.mutex);
        if (page && *page > 0) shared.page_bytes = *page;
        hold_threshold = frames_of(settings_.hold_searches_bytes);
        restart_threshold = frames_of(settings_.restart_after_bytes);
        shared.long_log_told = false;
        shared.beside_restart_frames = restart_threshold;
        shared.beside_hold_frames = hold_threshold;
        shared.hold_frames = hold_threshold;
        shared.own_copies = own.has_value();
        shared.copy_wanted = false;
        shared.retry_at = Clock::now();
      }
      conn.observe_commits(
          [weak = std::weak_ptr<Shared>(shared_), restart_threshold,
           hold_threshold](std::int64_t frames) {
            if (auto alive = weak.lock()) {
              alive->committed(frames, restart_threshold, hold_threshold);
            }
          },
          /*automatic_checkpoint=*/!own.has_value());
    });
    // What a previous run left in the log (after a crash), copied back here rather than under
    // the repository's lock; the copy also tells how long the log is.
    (void)copy_back();
  };

  // Copies back and restarts the log if it can without waiting for anyone. Answers whether the
  // log is short now (restarted, here or by a commit meanwhile).
  // With `caught_up_truncates` false a copy that caught up leaves the restart to the next commit.
  const auto restart_log = [&](int rounds, bool caught_up_truncates) {
    bool trailing = false;
    std::uint64_t commits_before = 0;
    std::int64_t seen_frames = 0;  // the log's length at the last copy: shorter since, restarted
    for (int round = 1;; ++round) {
      {
        std::lock_guard lock(shared.mutex);
        commits_before = shared.commits;
      }
      const auto copied = copy_back();
      if (!copied) return false;
      std::lock_guard lock(shared.mutex);
      if (copied->log_frames < 0) {
        // The copy could not run (another connection's checkpoint held SQLite's checkpoint
        // lock): nothing copied, the log as long as it was.
        if (caught_up_truncates) ++shared.counts.busy;
        return false;
      }
      if (copied->log_frames == 0) return true;
      seen_frames = copied->log_frames;
      if (copied->checkpointed_frames < copied->log_frames) {
        // A reader's snapshot is in the log.
        if (caught_up_truncates) ++shared.counts.busy;
        return false;
      }
      if (shared.commits == commits_before) {
        if (!caught_up_truncates) return true;
        break;
      }
      // Edits committed during the copy: one that found it done restarted the log; else what
      // they added is still to copy, and the checkpoint would copy it under SQLite's write lock,
      // which the edits wait for. Another copy first, unless the copies cannot catch up.
      if (shared.log_frames < seen_frames) return true;
      if (round == rounds) {
        trailing = true;
        break;
      }
    }
    // Nothing (or the last round's commits) left to copy: the checkpoint restarts the log and
    // cuts the file, or gives up at once when an edit holds the write lock or a reader came.
    // Edits that come too fast for the copies leave moments between them: a few more tries.
    const int tries = trailing ? kTrailingTries : 1;
    if (giving_up()) return false;
    for (int attempt = 1;; ++attempt) {
      const auto began = Clock::now();
      auto done = own->checkpoint(CheckpointMode::Truncate);
      const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began);
      std::unique_lock lock(shared.mutex);
      ++shared.counts.checkpoints;
      shared.counts.longest_checkpoint_ns =
          std::max<std::int64_t>(shared.counts.longest_checkpoint_ns, took.count());
      if (done && !done->busy) {
        ++shared.counts.restarts;
        if (shared.commits == commits_before) shared.log_frames = std::max(0, done->log_frames);
        return true;
      }
      if (!done || attempt == tries || shared.stop || shared.switched) {
        ++shared.counts.busy;
        return false;
      }
      commits_before = shared.commits;
      if (shared.log_frames < seen_frames) return true;
      shared.wake.wait_for(lock, kTrailingPause);
    }
  };

  // A restart tried at a moment of the worker's choosing: the next try waits for the timer.
  const auto try_restart = [&](int rounds) {
    const bool restarted = restart_log(rounds, /*caught_up_truncates=*/true);
    std::lock_guard lock(shared.mutex);
    shared.retry_at = Clock::now() + settings_.restart_retry;
    return restarted;
  };

  observe();
  std::unique_lock lock(shared.mutex);
  for (;;) {
    if (shared.stop) break;
    if (shared.switched) {
      shared.switched = false;
      lock.unlock();
      observe();
      lock.lock();
      continue;
    }
    if (shared.over_hold) {
      shared.over_hold = false;
      lock.unlock();
      // No search running: the log restarts now, else once the running ones have ended.
      const bool held = host.hold_new_searches();
      bool restarted = false;
      if (!held) restarted = try_restart(kCopyRounds);
      lock.lock();
      if (held) {
        shared.holding = true;
        shared.hold_began = Clock::now();
        ++shared.counts.holds;
      } else if (!restarted) {
        shared.hold_frames = shared.log_frames + frames_of(settings_.hold_searches_bytes) / 2;
      }
      continue;
    }
    if (shared.searches_ended) {
      shared.searches_ended = false;
      const bool was_holding = std::exchange(shared.holding, false);
      const bool long_log = shared.log_frames >= frames_of(settings_.restart_after_bytes);
      if (!was_holding && !long_log) continue;
      lock.unlock();
      // While searches are held back the copies may take more rounds to catch up with the
      // edits: no reader comes meanwhile.
      const bool restarted = try_restart(was_holding ? 4 * kCopyRounds : kCopyRounds);
      if (was_holding) host.release_new_searches();
      lock.lock();
      const std::int64_t threshold = frames_of(settings_.hold_searches_bytes);
      // A hold given up before the searches ended: the next one once the log has grown more.
      shared.hold_frames = restarted ? threshold : shared.log_frames + threshold / 2;
      continue;
    }
    if (shared.copy_wanted) {
      shared.copy_wanted = false;
      // Once it has caught up the next commit restarts the log, if no reader is in it; copies
      // that cannot catch up end in the Truncate checkpoint. A log that grew long all the same
      // is restarted now, or, while a reader keeps answering busy, at the timer's next try.
      const bool long_log = shared.log_frames >= frames_of(settings_.restart_after_bytes) &&
                            !shared.holding && Clock::now() >= shared.retry_at;
      lock.unlock();
      if (long_log) {
        (void)try_restart(kCopyRounds);
      } else {
        (void)restart_log(kCopyRounds, /*caught_up_truncates=*/false);
      }
      lock.lock();
      continue;
    }
    // The host gives a hold up after max_hold_wait; so does the worker, a little later.
    const auto hold_ends =
        shared.hold_began + host.max_hold_wait() + std::chrono::milliseconds(500);
    if (shared.holding && Clock::now() >= hold_ends) {
      shared.holding = false;
      shared.hold_frames = shared.log_frames + frames_of(settings_.hold_searches_bytes) / 2;
      lock.unlock();
      host.release_new_searches();
      lock.lock();
      continue;
    }
    // A long log with nothing else to do: tried again on the timer.
    const bool long_log = shared.own_copies && !shared.holding &&
                          shared.log_frames >= frames_of(settings_.restart_after_bytes);
    if (long_log && Clock::now() >= shared.retry_at) {
      lock.unlock();
      (void)try_restart(kCopyRounds);
      lock.lock();
      continue;
    }
    std::optional<Clock::time_point> wake_at;
    const auto wake_by = [&](Clock::time_point at) {
      wake_at = wake_at ? std::min(*wake_at, at) : at;
    };
    if (shared.holding) wake_by(hold_ends);
    if (long_log) wake_by(shared.retry_at);
    if (idle_job_ && shared.idle_work) {
      const auto due = shared.last_edit + settings_.idle_after;
      if (Clock::now() < due) {
        wake_by(due);
        shared.wake.wait_until(lock, *wake_at);
        continue;
      }
      lock.unlock();
      StorageResult<bool> more = false;
      (void)host.with_repository(/*settled=*/false, [&](Connection& conn) {
        if (!conn.in_transaction()) more = idle_job_(conn);
      });
      lock.lock();
      ++shared.counts.idle_steps;
      // An edit during the step keeps the work wanted (it set idle_work and a new last_edit).
      const bool edited = shared.last_edit > due;
      if (!edited && (!more || !*more)) shared.idle_work = false;
      if (shared.idle_work) shared.wake.wait_for(lock, settings_.step_pause);
      continue;
    }
    if (wake_at) {
      shared.wake.wait_until(lock, *wake_at);
    } else {
      shared.wake.wait(lock);
    }
  }
  const bool was_holding = shared.holding;
  lock.unlock();
  // The committing threads copy the log back again, as SQLite does by itself.
  (void)host.with_repository(/*settled=*/false, [](Connection& conn) { conn.observe_commits({}); });
  if (was_holding) host.release_new_searches();
}

WorkspaceMaintenance::IdleJob search_index_merge_job() {
  return [](Connection& connection) {
    constexpr int kPages = 16;
    return merge_search_index_step(connection, kPages);
  };
}

}  // namespace orbel::storage
