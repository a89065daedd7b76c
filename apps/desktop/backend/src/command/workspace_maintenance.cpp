#include "command/workspace_maintenance.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "command/app_state.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/search.hpp"

namespace orbel::desktop::commands {
namespace {

using Clock = std::chrono::steady_clock;

// True on the worker's thread: its own commits (the idle job's) are not edits.
thread_local bool tls_on_worker = false;

}  // namespace

// What the worker shares with the threads that hand it events (commits, the end of the last
// search, a switch). Kept alive by the commit observer too, so that a connection that outlives
// the worker never calls into a freed one.
struct WorkspaceMaintenance::Shared {
  mutable std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  bool switched = false;         // a switch ran: observe the new repository
  bool searches_ended = false;   // the last running search ended
  bool over_hold = false;        // a commit left the log past the hold threshold
  bool holding = false;          // new searches are held back for a restart
  Clock::time_point hold_began;
  bool idle_work = true;         // the idle job may have work
  bool own_copies = false;       // the worker copies the log back, not the committing thread
  bool copy_wanted = false;      // the log has grown past the automatic checkpoint's length
  std::int64_t log_frames = 0;   // as the last commit (or checkpoint) left the log
  std::int64_t page_bytes = 4096;
  std::int64_t hold_frames = 0;  // the log length that holds searches back next
  Clock::time_point last_edit = Clock::now();
  Counts counts;

  // The commit observer, under "document repository" on the committing thread.
  void committed(std::int64_t frames, std::int64_t hold_threshold_frames) {
    bool notify = false;
    {
      std::lock_guard lock(mutex);
      log_frames = frames;
      if (!tls_on_worker) {
        last_edit = Clock::now();
        notify = !idle_work;
        idle_work = true;
      }
      if (own_copies && frames >= storage::kAutoCheckpointFrames && !copy_wanted) {
        copy_wanted = true;
        notify = true;
      }
      if (hold_frames <= 0) hold_frames = hold_threshold_frames;
      if (frames >= hold_frames && !over_hold && !holding) {
        over_hold = true;
        notify = true;
      }
    }
    if (notify) wake.notify_one();
  }
};

WorkspaceMaintenance::WorkspaceMaintenance() : shared_(std::make_shared<Shared>()) {}

WorkspaceMaintenance::~WorkspaceMaintenance() { stop(); }

bool WorkspaceMaintenance::start(AppState& state, IdleJob idle_job, Settings settings) {
  if (thread_.joinable()) return false;
  state_ = &state;
  idle_job_ = std::move(idle_job);
  settings_ = settings;
  state.search_connections.set_searches_ended([shared = shared_] {
    {
      std::lock_guard lock(shared->mutex);
      shared->searches_ended = true;
    }
    shared->wake.notify_one();
  });
  auto started = core::spawn_named_thread(
      core::ThreadOptions{.name = "kez-orbel-workspace-maintenance"}, [this] { run(); });
  if (!started) {
    state.search_connections.set_searches_ended({});
    return false;
  }
  thread_ = std::move(*started);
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
  if (state_ != nullptr) state_->search_connections.set_searches_ended({});
}

void WorkspaceMaintenance::profile_switched() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->switched = true;
    // The old log is no longer this worker's; the pool let go of any hold.
    shared_->holding = false;
    shared_->over_hold = false;
    shared_->searches_ended = false;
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
  AppState& state = *state_;
  Shared& shared = *shared_;
  const auto frames_of = [&](std::int64_t bytes) {
    return std::max<std::int64_t>(1, bytes / std::max<std::int64_t>(shared.page_bytes, 512));
  };

  // The worker's own connection on the active database, for the copies that need no lock of
  // the application's; none for a database in memory or not in WAL mode.
  std::optional<storage::Connection> own;

  // Observes the active repository; after a switch, once the switch has ended.
  const auto observe = [&] {
    own.reset();
    auto transition = state.profile_transition.read();
    if (!transition) return;
    auto repository = state.document_repository.lock();
    if (!repository) return;
    storage::Connection& conn = (*repository)->connection();
    if (const std::string path = conn.database_path(); !path.empty()) {
      auto opened = storage::Connection::open(path, storage::OpenMode::ReadWriteCreate);
      if (opened) {
        // Reading the journal mode also makes the new connection see the log.
        auto mode = opened->journal_mode();
        if (mode && *mode == storage::JournalMode::Wal &&
            opened->set_journal_size_limit(storage::kJournalSizeLimitBytes)) {
          own.emplace(std::move(*opened));
        }
      }
    }
    auto page = conn.query_one("PRAGMA page_size", {},
                               [](const storage::Row& row) { return row.column_i64(0); });
    // How long the log is now: a passive checkpoint reports it (and copies what it can).
    auto known = conn.in_transaction()
                     ? std::expected<storage::WalCheckpoint, storage::SqliteError>{}
                     : conn.checkpoint(storage::CheckpointMode::Passive);
    std::int64_t hold_threshold = 0;
    {
      std::lock_guard lock(shared.mutex);
      if (page && *page > 0) shared.page_bytes = *page;
      if (known && known->log_frames > 0) shared.log_frames = known->log_frames;
      hold_threshold = frames_of(settings_.hold_searches_bytes);
      shared.hold_frames = hold_threshold;
    }
    {
      std::lock_guard lock(shared.mutex);
      shared.own_copies = own.has_value();
      shared.copy_wanted = false;
    }
    conn.observe_commits(
        [weak = std::weak_ptr<Shared>(shared_), hold_threshold](std::int64_t frames) {
          if (auto alive = weak.lock()) alive->committed(frames, hold_threshold);
        },
        /*automatic_checkpoint=*/!own.has_value());
  };

  // What no reader still needs, copied back on the worker's connection: beside the edits, which
  // go on committing meanwhile.
  const auto copy_back = [&] {
    if (own) (void)own->checkpoint(storage::CheckpointMode::Passive);
  };

  // The Truncate checkpoint, on the repository's connection under "document repository".
  // Answers whether the log restarted.
  const auto restart_log = [&] {
    // The bulk of the copy first, without the lock; under it only what the edits added since.
    copy_back();
    auto repository = state.document_repository.lock();
    if (!repository) return false;
    storage::Connection& conn = (*repository)->connection();
    if (conn.in_transaction()) return false;
    const auto began = Clock::now();
    auto done = conn.checkpoint(storage::CheckpointMode::Truncate);
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began);
    std::lock_guard lock(shared.mutex);
    ++shared.counts.checkpoints;
    shared.counts.longest_checkpoint_ns =
        std::max<std::int64_t>(shared.counts.longest_checkpoint_ns, took.count());
    if (!done || done->busy) return false;
    ++shared.counts.restarts;
    shared.log_frames = std::max(0, done->log_frames);
    return true;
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
      const bool held = state.search_connections.hold_new_searches();
      bool restarted = false;
      if (!held) restarted = restart_log();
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
      const bool restarted = restart_log();
      if (was_holding) state.search_connections.release_new_searches();
      lock.lock();
      const std::int64_t threshold = frames_of(settings_.hold_searches_bytes);
      // A hold given up before the searches ended: the next one once the log has grown more.
      shared.hold_frames = restarted ? threshold : shared.log_frames + threshold / 2;
      continue;
    }
    if (shared.copy_wanted) {
      shared.copy_wanted = false;
      lock.unlock();
      // With no search in the log it can restart now, as SQLite's own checkpoint on the
      // committing thread would let the next commit restart it; a copy alone would trail the
      // commits that follow it and never let the log restart while edits come back to back.
      if (state.search_connections.running() == 0) {
        (void)restart_log();
      } else {
        copy_back();
      }
      lock.lock();
      continue;
    }
    // The pool gives a hold up after kMaxHoldWait; so does the worker, a little later.
    const auto hold_ends = shared.hold_began + SearchConnections::kMaxHoldWait +
                           std::chrono::milliseconds(500);
    if (shared.holding && Clock::now() >= hold_ends) {
      shared.holding = false;
      shared.hold_frames = shared.log_frames + frames_of(settings_.hold_searches_bytes) / 2;
      lock.unlock();
      state.search_connections.release_new_searches();
      lock.lock();
      continue;
    }
    if (idle_job_ && shared.idle_work) {
      const auto due = shared.last_edit + settings_.idle_after;
      if (Clock::now() < due) {
        shared.wake.wait_until(lock, shared.holding ? std::min(due, hold_ends) : due);
        continue;
      }
      lock.unlock();
      storage::StorageResult<bool> more = false;
      {
        auto repository = state.document_repository.lock();
        if (repository && !(*repository)->connection().in_transaction()) {
          more = idle_job_((*repository)->connection());
        }
      }
      lock.lock();
      ++shared.counts.idle_steps;
      // An edit during the step keeps the work wanted (it set idle_work and a new last_edit).
      const bool edited = shared.last_edit > due;
      if (!edited && (!more || !*more)) shared.idle_work = false;
      if (shared.idle_work) shared.wake.wait_for(lock, settings_.step_pause);
      continue;
    }
    if (shared.holding) {
      shared.wake.wait_until(lock, hold_ends);
    } else {
      shared.wake.wait(lock);
    }
  }
  lock.unlock();
  // The committing threads copy the log back again, as SQLite does by itself.
  if (auto repository = state.document_repository.lock()) {
    (*repository)->connection().observe_commits({});
  }
  if (shared.holding) state.search_connections.release_new_searches();
}

WorkspaceMaintenance::IdleJob search_index_merge_job() {
  return [](storage::Connection& connection) {
    constexpr int kPages = 16;
    return storage::merge_search_index_step(connection, kPages);
  };
}

}  // namespace orbel::desktop::commands
