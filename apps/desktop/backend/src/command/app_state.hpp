#pragma once
// AppState: the one long-lived record through which every command and background worker reaches
// the open workspace, with the named locks that order access to it and the agent execution slots.
//
// Built once, at the end of the set-up hook, and handed to the shell as managed state; commands
// find it by its type. It never moves and is never replaced; a profile switch replaces the values
// inside its locks, all of them under the write lock of "workspace profile transition".
//
// Lock order. Every code path that holds more than one lock takes them in this order, outermost
// first, and releases them in reverse:
//   1. an agent execution slot;
//   2. "pending Markdown import operation";
//   3. the account runtime's gate, then its state mutex (released before any lock below);
//   4. "workspace sync round";
//   5. "document share operations";
//   6. "workspace profile transition" (read by commands and workers, write by a profile switch);
//   7. "document repository";
//   8. "source root";
//   9. "active workspace profile";
//  10. "search connections" (held only to take or give back an idle search connection, or to
//      register one in use);
//  11. the workspace maintenance's own mutex (held only to hand it an event).
// A lock may be taken alone, skipping outer ones, as long as no inner lock is held while an outer
// one is taken. The value locks (7 to 9) are held for one storage step at a time and never across
// a network call.
//
// Workspace searches run on read-only connections of their own under the read side of 6, not
// under 7: a long search keeps no edit waiting, and a profile switch stops it before it waits for
// the write side (see `SearchConnections`). On a database that has no second connection (in
// memory), they hold 7.
//
// Poisoning. A lock whose holder ended abnormally (a panic unwound through its guard) stays
// poisoned until the process ends. The helpers of diagnostics/state_locks.hpp answer every later
// use with LOCAL_STATE_UNAVAILABLE "{lock name} is unavailable" and a new diagnostic each time, so
// a broken lock costs the commands that need it, never the process.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/command_error.hpp"
#include "orbel/core/base/locks.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/workspace_maintenance.hpp"

namespace orbel::core {
struct Document;
}  // namespace orbel::core

namespace orbel::desktop::cloud {
class CloudIntegrationClient;
}  // namespace orbel::desktop::cloud

namespace orbel::desktop::commands {

// The names of the locks, as messages and diagnostics report them.
inline constexpr std::string_view kProfileTransitionLock = "workspace profile transition";
inline constexpr std::string_view kDocumentRepositoryLock = "document repository";
inline constexpr std::string_view kSourceRootLock = "source root";
inline constexpr std::string_view kActiveProfileLock = "active workspace profile";
inline constexpr std::string_view kShareOperationsLock = "document share operations";
inline constexpr std::string_view kSyncRoundLock = "workspace sync round";
inline constexpr std::string_view kPendingMarkdownOpensLock = "pending Markdown file opens";
inline constexpr std::string_view kPendingMarkdownImportLock = "pending Markdown import operation";
inline constexpr std::string_view kPdfExportOperationsLock = "PDF export operations";
inline constexpr std::string_view kSearchConnectionsLock = "search connections";

// ---------------------------------------------------------------------------------------------
// Agent execution slots: at most `limit` agent works run at a time (three in the application).

class AgentExecutionSlots;

// One taken slot. Movable, not copyable; an empty (moved-from) slot gives nothing back. Giving
// back wakes one waiter; on a poisoned slot mutex it changes nothing.
class AgentSlot {
 public:
  AgentSlot(AgentSlot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
  AgentSlot& operator=(AgentSlot&& other) noexcept;
  AgentSlot(const AgentSlot&) = delete;
  AgentSlot& operator=(const AgentSlot&) = delete;
  ~AgentSlot() { release(); }

  // Gives the slot back now (idempotent).
  void release() noexcept;

 private:
  friend class AgentExecutionSlots;
  explicit AgentSlot(AgentExecutionSlots& slots) noexcept : slots_(&slots) {}
  AgentExecutionSlots* slots_;
};

class AgentExecutionSlots {
 public:
  static constexpr std::size_t kDefaultLimit = 3;

  explicit AgentExecutionSlots(std::size_t limit = kDefaultLimit);
  AgentExecutionSlots(const AgentExecutionSlots&) = delete;
  AgentExecutionSlots& operator=(const AgentExecutionSlots&) = delete;

  // Waits while `limit` slots are taken, then takes one. A poisoned slot mutex (also one poisoned
  // while waiting) answers AGENT_RUNTIME_ERROR "Agent 执行线程暂时不可用，请重试。" without a
  // diagnostic. Slots must not outlive this object.
  Result<AgentSlot> take();

  std::size_t limit() const noexcept { return limit_; }
  // How many slots are taken now (0 when the mutex is poisoned). For tests and diagnostics.
  std::size_t running();

  void poison_for_testing() noexcept { running_.poison_for_testing(); }

 private:
  friend class AgentSlot;
  void give_back() noexcept;

  core::NamedMutex<std::size_t> running_;
  std::condition_variable changed_;
  std::size_t limit_;
};

// ---------------------------------------------------------------------------------------------
// Search connections

// The read-only connections on the active profile's database that workspace searches run on
// (`lease_search_connection`, diagnostics/state_locks.hpp): the idle ones, and a registry of the
// ones in use, so that a profile switch and the exit can stop the searches running on them.
//
// A profile switch (`write_profile_transition`) first asks the running searches to give way
// (`give_way`): every connection in use is cancelled (`Connection::cancel`), so its search ends
// within moments with an error instead of hits of the profile being left, and a search that would
// begin meanwhile (it took the read side of "workspace profile transition" before the switch
// waited for it) is refused. With the write side held, no search runs; the switch closes the
// idle connections and lets searches begin again (`clear`), on the new profile, once it is done.
// The exit asks the same for good (`close`).
//
// The registry also tells the workspace maintenance when the last running search has ended
// (`set_searches_ended`), the moment the write-ahead log can restart, and lets it hold new
// searches back while the ones running finish (`hold_new_searches`) when the log must restart
// although searches keep overlapping.
class SearchConnections {
 public:
  // The idle connections kept; a search that finds none idle opens another, so that a second
  // search does not wait for the first.
  static constexpr std::size_t kMaxIdle = 2;
  // The longest a search waits while new searches are held back; past it, it runs.
  static constexpr std::chrono::milliseconds kMaxHoldWait{5'000};

  // What the searches of the active profile read: its database file, "" for a database that a
  // second connection cannot read beside the repository's (one in memory, or one not in WAL
  // mode, where a reader would hold off the repository's commits), and its default workspace.
  struct Target {
    std::string database_path;
    std::string workspace_id;
  };

  // Empty, the target unknown: the first search learns it.
  SearchConnections();
  SearchConnections(const SearchConnections&) = delete;
  SearchConnections& operator=(const SearchConnections&) = delete;

  // The target, none until `set_target` and again after `clear`.
  std::optional<Target> target();
  void set_target(Target target);
  // An idle connection, if one is kept.
  std::optional<storage::Connection> take_idle();
  // Keeps `connection` for a later search, or closes it when kMaxIdle are kept.
  void give_back(storage::Connection connection);
  // Closes every idle connection, forgets the target and lets searches begin again (unless the
  // pool is closed). Called with the write side of "workspace profile transition" held.
  void clear();
  // How many are kept now. For tests.
  std::size_t idle_count();

  // Registers `connection` (which must stay at its address until `leave`) as running a search
  // and answers its ticket; none while searches are asked to give way. While new searches are
  // held back it first waits, at most kMaxHoldWait, when `may_wait` (false for a caller that
  // holds "document repository").
  std::optional<std::uint64_t> enter(storage::Connection& connection, bool may_wait = true);
  // Ends the registration; `connection` may go after it. The last one to leave calls the
  // listener of `set_searches_ended`, on this thread, after the registry's lock is released.
  void leave(std::uint64_t ticket);
  // Cancels every registered connection and refuses new ones until `clear`.
  void give_way();
  // `give_way` for good: for the exit.
  void close();
  // Whether searches are asked to give way now.
  bool giving_way();
  // The searches running now.
  std::size_t running();

  // `listener` is called whenever the last running search has ended (empty: none).
  void set_searches_ended(std::function<void()> listener);
  // Holds new searches back (in `enter`) until `release_new_searches`; false, holding nothing,
  // when no search runs.
  bool hold_new_searches();
  void release_new_searches();

 private:
  struct Running {
    std::uint64_t ticket = 0;
    storage::Connection* connection = nullptr;
  };
  struct Pool {
    std::optional<Target> target;
    std::vector<storage::Connection> idle;
    std::vector<Running> running;
    std::uint64_t next_ticket = 1;
    bool giving_way = false;
    bool closed = false;
    bool holding = false;
    std::function<void()> searches_ended;
  };
  // Every state the pool passes through is usable, so a poisoned mark is ignored.
  core::NamedMutex<Pool> pool_;
  // Wakes the searches held back in `enter`.
  std::condition_variable changed_;
};

// The connection one workspace search runs on, made by `lease_search_connection`: a search
// connection, given back to the pool when the lease ends, or, on a database without one (see
// `SearchConnections::Target`), the repository's own connection with "document repository" held
// until the lease ends. Registered as running (`SearchConnections::enter`) for its life. Used on
// one thread. Movable, not copyable.
class SearchLease {
 public:
  SearchLease(SearchConnections& pool, std::unique_ptr<storage::Connection> connection,
              std::string workspace_id, std::uint64_t ticket);
  SearchLease(SearchConnections& pool, core::MutexGuard<storage::DocumentRepository> repository,
              std::uint64_t ticket);
  SearchLease(SearchLease&& other) noexcept;
  SearchLease& operator=(SearchLease&&) = delete;
  SearchLease(const SearchLease&) = delete;
  SearchLease& operator=(const SearchLease&) = delete;
  // Leaves the registry, then gives a search connection back unless it gave way or a failure
  // left it inside a transaction.
  ~SearchLease();

  storage::Connection& connection() noexcept;
  // The active profile's default workspace, which the search commands search.
  const std::string& workspace_id() const noexcept { return workspace_id_; }
  // Whether the search was asked to give way (a profile switch or the exit): whatever it
  // answered belongs to the profile being left, and the caller answers
  // `search_gave_way_error` instead.
  bool gave_way() const noexcept;

 private:
  SearchConnections* pool_ = nullptr;
  std::unique_ptr<storage::Connection> own_;
  std::optional<core::MutexGuard<storage::DocumentRepository>> repository_;
  std::string workspace_id_;
  std::uint64_t ticket_ = 0;
};

// ---------------------------------------------------------------------------------------------

class AppState;

// What the workspace maintenance (orbel/storage/documents/workspace_maintenance.hpp) uses of the
// state: the repository's connection under "document repository", after the read side of
// "workspace profile transition" where it must be settled, and the search connections.
class StateMaintenanceHost final : public storage::WorkspaceMaintenanceHost {
 public:
  explicit StateMaintenanceHost(AppState& state) noexcept : state_(&state) {}

  bool with_repository(bool settled, const std::function<void(storage::Connection&)>& use) override;
  bool hold_new_searches() override;
  void release_new_searches() override;
  std::chrono::milliseconds max_hold_wait() override { return SearchConnections::kMaxHoldWait; }
  void set_searches_ended(std::function<void()> listener) override;

 private:
  AppState* state_;
};

// What the set-up hook hands over to build the state: the open database of the active profile and
// that profile's sources directory (the initial source root). Fields join as their subsystems do.
struct AppStateParts {
  storage::DocumentRepository repository;
  std::string source_root;
};

class AppState {
 public:
  // Assembles the state (every lock free, no slot taken). Has no failure of its own. Managed
  // through the shell: `app.manage<AppState>(std::move(parts))`.
  explicit AppState(AppStateParts parts);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The open workspace database of the active profile, with every repository that runs SQL on it.
  core::NamedMutex<storage::DocumentRepository> document_repository;
  // The sources directory of the active profile, where stored source files live.
  core::NamedMutex<std::string> source_root;
  // At most three agent works at a time (the scheduler's jobs and six task commands).
  AgentExecutionSlots agent_slots;
  // Read-locked by work that needs the active profile to stay in place; a profile switch
  // write-locks it.
  core::NamedRwLock<> profile_transition;
  // Serialises publishing and revoking public document shares and the share recovery of sync.
  core::NamedMutex<> share_operations;
  // One sync round at a time, held for the whole round.
  core::NamedMutex<> sync_round;
  // The connections workspace searches run on, beside "document repository".
  SearchConnections search_connections;
  // Keeps the active database's log bounded and runs idle work; started by the set-up hook on
  // `maintenance_host` (tests start it where they need it). Declared after what it uses, so it
  // stops first.
  StateMaintenanceHost maintenance_host{*this};
  storage::WorkspaceMaintenance maintenance;
  // The cloud integration client (cloud/cloud_client.hpp), set by the set-up hook right after the
  // state is managed and kept for the life of the process; shared with the blocking work of the
  // cloud commands. Its session cache is its only state.
  std::shared_ptr<cloud::CloudIntegrationClient> cloud_client;
};

// Takes one agent execution slot of `state` (see `AgentExecutionSlots::take`).
Result<AgentSlot> lock_agent_runtime(AppState& state);

// Hands a document that a lending commit answered back to the open repository, once the answer
// is written (see `storage::give_back_document`); nothing when "document repository" is
// poisoned.
void give_back_answered_document(AppState& state, core::Document document);

}  // namespace orbel::desktop::commands
