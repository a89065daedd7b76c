#pragma once
// The workspace database: opening a profile's "workspace.sqlite3" (or the legacy
// "kez-orbel.sqlite3"), the pre-migration backup, the default records, and `DocumentRepository`,
// the one handle through which every storage area issues its SQL. The application opens it
// through workspace/open.hpp, which adds the start-up recoveries of the areas.
//
// Transactions on a repository's connection: an operation that issues more than one statement,
// or whose one statement depends on a read, runs in a transaction of its own. Transactions that
// only read begin "BEGIN DEFERRED"; every transaction that may write begins "BEGIN IMMEDIATE"
// through `run_write_transaction`, because a deferred read-then-write fails at once with
// SQLITE_BUSY_SNAPSHOT (no busy timeout applies) when the document agent's second connection has
// committed in between. Failures roll back and return the operation's own error.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orbel/core/base/time.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

namespace detail {
struct DocumentCache;
struct AgentRunCache;
}

// How long a statement on a workspace database that finds it locked by another connection keeps
// retrying before it fails with SQLITE_BUSY; every connection on one sets it.
inline constexpr int kBusyTimeoutMilliseconds = 5000;

// What the write-ahead log of a database the application writes is cut back to when it restarts
// ("journal_size_limit"): a few automatic checkpoints' worth (kAutoCheckpointFrames pages of
// 4 KiB), so that one large write or a long read leaves no large file behind. Every connection
// that writes such a database sets it.
inline constexpr std::int64_t kJournalSizeLimitBytes = std::int64_t{16} << 20;

// The ids `ensure_default_records` answers, in this order.
struct DefaultRecordIds {
  std::string workspace_id;
  std::string device_id;
  std::string inbox_document_id;
  friend bool operator==(const DefaultRecordIds&, const DefaultRecordIds&) = default;
};

// One open workspace database at schema version 30, with its default workspace, device and
// Inbox. Its connection is used by one thread at a time (the application keeps the repository
// behind its "document repository" lock). Movable, not copyable; destroying it closes the
// connection.
//
// It carries the clock it was opened with: every storage operation on the repository that
// stamps a time reads that clock. The clock must outlive the repository.
class DocumentRepository {
 public:
  DocumentRepository(Connection connection, DefaultRecordIds defaults,
                     std::optional<std::string> pre_migration_backup_path,
                     const core::Clock& clock) noexcept;
  DocumentRepository(DocumentRepository&&) noexcept = default;
  DocumentRepository& operator=(DocumentRepository&&) noexcept = default;
  DocumentRepository(const DocumentRepository&) = delete;
  DocumentRepository& operator=(const DocumentRepository&) = delete;
  ~DocumentRepository() = default;

  Connection& connection() noexcept { return connection_; }
  const core::Clock& clock() const noexcept { return *clock_; }
  const DefaultRecordIds& defaults() const noexcept { return defaults_; }
  const std::string& default_workspace_id() const noexcept { return defaults_.workspace_id; }
  const std::string& default_device_id() const noexcept { return defaults_.device_id; }
  const std::string& inbox_document_id() const noexcept { return defaults_.inbox_document_id; }
  // For the Inbox capture, once it has committed a new Inbox document.
  void set_inbox_document_id(std::string id) { defaults_.inbox_document_id = std::move(id); }
  // The backup this open wrote before migrating, if it migrated a file at version 1 to 25.
  const std::optional<std::string>& pre_migration_backup_path() const noexcept {
    return pre_migration_backup_path_;
  }
  // For the storage library itself: the last document read or stored through the repository,
  // kept while nothing else is written (see `require_document` and `commit_change_set`). The
  // documents area owns its type and makes it on first use (documents.cpp).
  detail::DocumentCache& document_cache();
  // The same for the last agent run a run transaction wrote (see `transition_agent_run`); the
  // tasks area owns its type (agent_runs.cpp).
  detail::AgentRunCache& agent_run_cache();

 private:
  Connection connection_;
  DefaultRecordIds defaults_;
  std::optional<std::string> pre_migration_backup_path_;
  const core::Clock* clock_;
  std::shared_ptr<detail::DocumentCache> document_cache_;  // null until first used
  std::shared_ptr<detail::AgentRunCache> agent_run_cache_;  // null until first used
};

// Opens or creates the database at `path` (absolute), sets foreign_keys = 1, busy_timeout = 5000,
// journal_mode = WAL and synchronous = NORMAL, refuses a schema newer than 30 (file untouched),
// backs a file at version 1..25 up beside itself, migrates and ensures the default records; it
// runs no start-up recovery (`open_workspace_database` does). All or nothing: on failure no
// repository is handed out (a backup may remain beside the file). `clock` stamps the default
// records and stays with the repository (it must outlive it). With `automatic_checkpoint` false,
// SQLite's automatic checkpoint is off on the connection before its first commit (see
// `Connection::set_automatic_checkpoint`).
StorageResult<DocumentRepository> open_database_file(std::string_view path,
                                                     const core::Clock& clock,
                                                     bool automatic_checkpoint = true);

// A private in-memory database with the same schema and default records, without start-up
// recoveries. Each call gives an independent database. `clock` as for `open_database_file`.
StorageResult<DocumentRepository> open_database_in_memory(const core::Clock& clock);

// Copies the live database behind `conn` (opened at `path`, at schema `version`) into a new file
// beside it named "{file name}.pre-migration-v{version}-{new UUIDv7}.bak" ("kez-orbel.sqlite3"
// stands in for a file name that is not valid UTF-8), through SQLite's online backup, 100 pages a
// step. Answers the backup's path. A busy or locked step fails with SQLITE_BUSY / SQLITE_LOCKED.
StorageResult<std::string> backup_database_before_migration(Connection& conn,
                                                            std::string_view path,
                                                            std::uint32_t version);

// The repository's "user_version".
StorageResult<std::uint32_t> read_user_version(DocumentRepository& repository);

// Nothing when a row with `id` exists in `table` ("workspaces" or "devices"); else NotFound with
// entity "workspace" / "device". Any other table is InvalidData "unsupported existence check"
// without touching the database.
StorageStatus ensure_record_exists(Connection& conn, std::string_view table, std::string_view id);

// Executes "COMMIT" on `conn`, which holds an open transaction begun with a plain "BEGIN"
// statement (not a `Transaction` guard); when it fails while still inside the transaction,
// "ROLLBACK" follows (its own failure ignored) and the commit's error is answered.
StorageStatus commit_transaction(Connection& conn);

// Makes sure the default workspace ("My Workspace"), device ("This Device") and the default
// workspace's Inbox ("快速记录", with one empty paragraph) exist, marks the chosen workspace and
// device as the only defaults, and answers their ids. Records that exist are never changed
// otherwise. One write transaction; on failure nothing of it remains.
StorageResult<DefaultRecordIds> ensure_default_records(Connection& conn, const core::Clock& clock);

}  // namespace orbel::storage
