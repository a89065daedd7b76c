#include "orbel/storage/database/repository.hpp"

#include <fmt/format.h>

#include <sqlite3.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/stored_encoding.hpp"
#include "orbel/storage/database/migrations.hpp"

namespace orbel::storage {

namespace {

constexpr std::string_view kLegacyFileName = "kez-orbel.sqlite3";

StorageResult<Connection> open_connection(std::string_view path) {
  return Connection::open(path, OpenMode::ReadWriteCreate);
}

// The file-name part of the backup name: the path's last component when it is valid UTF-8.
std::string_view backup_base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || !core::is_valid_utf8(name)) return kLegacyFileName;
  return name;
}

std::string_view backup_directory(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return path.substr(0, slash + 1);  // keeps the slash
}

// Every write adds segments to each full-text index (one at each statement that changed it),
// and FTS5 by default merges them inside the transaction that wrote the last one ('automerge'):
// at tens of thousands of notes one edit in about sixty then took hundreds of milliseconds. Here
// the merging is left to `merge_search_index_step`, run by the program in small steps while it
// is idle. The setting is kept in the file (each table's _config), so it is written once, and
// any SQLite reads the file as before. 'crisismerge' keeps its default: 16 segments on one level
// are merged at once on the write path. An import of a long note reaches it, at a cost of a few
// milliseconds for segments that small, and so do writes faster than the idle steps follow;
// it keeps the segments, and so what a search reads, bounded then.
constexpr std::array<std::string_view, 2> kAutomergeSettings = {
    "SELECT v FROM workspace_search_config WHERE k = 'automerge'",
    "SELECT v FROM workspace_search_grams_config WHERE k = 'automerge'"};
constexpr std::array<std::string_view, 2> kAutomergeOff = {
    "INSERT INTO workspace_search (workspace_search, rank) VALUES ('automerge', 0)",
    "INSERT INTO workspace_search_grams (workspace_search_grams, rank) VALUES ('automerge', 0)"};

StorageStatus leave_search_merges_to_idle_steps(Connection& conn) {
  for (std::size_t i = 0; i < kAutomergeOff.size(); ++i) {
    auto value = ORBEL_TRY_AS(conn.query_optional(kAutomergeSettings[i], {},
                                                  [](const Row& row) { return row.column_i64(0); }),
                              StorageError);
    if (value == 0) continue;
    auto set = conn.execute(kAutomergeOff[i]);
    // A file this process may not write is read as it is.
    if (!set && set.error().code == SQLITE_READONLY) return {};
    if (!set) return std::unexpected(StorageError(std::move(set).error()));
  }
  return {};
}

}  // namespace

DocumentRepository::DocumentRepository(Connection connection, DefaultRecordIds defaults,
                                       std::optional<std::string> pre_migration_backup_path,
                                       const core::Clock& clock) noexcept
    : connection_(std::move(connection)),
      defaults_(std::move(defaults)),
      pre_migration_backup_path_(std::move(pre_migration_backup_path)),
      clock_(&clock) {}

StorageResult<DocumentRepository> open_database_file(std::string_view path,
                                                     const core::Clock& clock,
                                                     bool automatic_checkpoint) {
  auto conn = ORBEL_TRY(open_connection(path));
  conn.set_automatic_checkpoint(automatic_checkpoint);
  ORBEL_TRY_AS(conn.set_foreign_keys(true), StorageError);
  conn.set_busy_timeout(kBusyTimeoutMilliseconds);
  // The mode SQLite reports back is not checked: a file on a file system without shared memory
  // stays in its old mode and still works.
  ORBEL_TRY_AS(conn.set_journal_mode(JournalMode::Wal), StorageError);
  ORBEL_TRY_AS(conn.set_synchronous(Synchronous::Normal), StorageError);
  ORBEL_TRY_AS(conn.set_journal_size_limit(kJournalSizeLimitBytes), StorageError);
  // Statement journals in memory: a statement whose triggers write the full-text index (a block
  // row of an import, a document row that restamps all its blocks' index rows) journals every
  // page it touches, and past 64 KiB SQLite would spill that to a temporary file, written and
  // thrown away statement by statement.
  ORBEL_TRY_AS(conn.exec("PRAGMA temp_store = MEMORY"), StorageError);
  // A page cache of 64 MiB (SQLite's default is 2 MiB): every write of a document restamps all
  // its block rows and index rows, and a document of a few thousand blocks already fills the
  // default cache, so each edit would read its pages again from the file and the log.
  ORBEL_TRY_AS(conn.exec("PRAGMA cache_size = -65536"), StorageError);

  auto version = ORBEL_TRY(read_schema_version(conn));
  if (version > kWorkspaceSchemaVersion) {
    return std::unexpected(StorageError::unsupported_schema(version, kWorkspaceSchemaVersion));
  }
  std::optional<std::string> backup_path;
  if (version >= 1 && version < kWorkspaceSchemaVersion) {
    auto backup = ORBEL_TRY(backup_database_before_migration(conn, path, version));
    backup_path = std::move(backup);
  }
  ORBEL_TRY(run_migrations(conn));
  ORBEL_TRY(leave_search_merges_to_idle_steps(conn));
  auto defaults = ORBEL_TRY(ensure_default_records(conn, clock));

  return DocumentRepository(std::move(conn), std::move(defaults), std::move(backup_path), clock);
}

namespace {

// A new in-memory database starts as a copy of one migrated once in this process: the
// migration steps rebuild the schema step by step (each ALTER makes SQLite parse the whole
// schema again), which was most of the cost of opening one, and the guest claim opens one per
// claim. The copy is taken with SQLite's backup, so it is the migrated database page for page.
StorageResult<Connection> open_migrated_memory_connection() {
  static std::mutex mutex;
  static std::optional<Connection> migrated;
  std::lock_guard lock(mutex);
  if (!migrated) {
    auto built = ORBEL_TRY(open_connection(Connection::kMemoryPath));
    ORBEL_TRY_AS(built.set_foreign_keys(true), StorageError);
    ORBEL_TRY(run_migrations(built));
    ORBEL_TRY(leave_search_merges_to_idle_steps(built));
    migrated.emplace(std::move(built));
  }
  auto conn = ORBEL_TRY(open_connection(Connection::kMemoryPath));
  ORBEL_TRY_AS(migrated->copy_into(conn), StorageError);
  return conn;
}

}  // namespace

StorageResult<DocumentRepository> open_database_in_memory(const core::Clock& clock) {
  auto conn = ORBEL_TRY(open_migrated_memory_connection());
  ORBEL_TRY_AS(conn.set_foreign_keys(true), StorageError);
  conn.set_busy_timeout(kBusyTimeoutMilliseconds);
  ORBEL_TRY(run_migrations(conn));
  auto defaults = ORBEL_TRY(ensure_default_records(conn, clock));
  return DocumentRepository(std::move(conn), std::move(defaults), std::nullopt, clock);
}

StorageResult<std::string> backup_database_before_migration(Connection& conn, std::string_view path,
                                                            std::uint32_t version) {
  std::string backup_path =
      fmt::format("{}{}.pre-migration-v{}-{}.bak", backup_directory(path), backup_base_name(path),
                  version, core::new_uuid_v7_string());
  ORBEL_TRY_AS(conn.backup_to(backup_path, kDefaultBackupPagesPerStep), StorageError);
  return backup_path;
}

StorageResult<std::uint32_t> read_user_version(DocumentRepository& repository) {
  return read_schema_version(repository.connection());
}

StorageStatus ensure_record_exists(Connection& conn, std::string_view table, std::string_view id) {
  std::string_view sql;
  std::string_view entity;
  if (table == "devices") {
    sql = "SELECT 1 FROM devices WHERE id = ?1";
    entity = "device";
  } else if (table == "workspaces") {
    sql = "SELECT 1 FROM workspaces WHERE id = ?1";
    entity = "workspace";
  } else {
    return std::unexpected(StorageError::invalid_data("unsupported existence check"));
  }
  auto found =
      ORBEL_TRY_AS(conn.query_optional(sql, {id}, [](const Row& row) { return row.column_i64(0); }),
                   StorageError);
  if (!found.has_value()) return std::unexpected(StorageError::not_found(entity, std::string(id)));
  return {};
}

StorageStatus commit_transaction(Connection& conn) {
  auto committed = conn.execute("COMMIT");
  if (!committed) {
    if (conn.in_transaction()) (void)conn.execute("ROLLBACK");
    return std::unexpected(StorageError(std::move(committed).error()));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Default records

namespace {

constexpr std::string_view kDefaultWorkspaceName = "My Workspace";
constexpr std::string_view kDefaultDeviceName = "This Device";
constexpr std::string_view kInboxTitle = "快速记录";

StorageResult<std::optional<std::string>> first_id(Connection& conn, std::string_view sql,
                                                   std::initializer_list<Param> params) {
  auto found = ORBEL_TRY_AS(
      conn.query_optional(sql, params, [](const Row& row) { return row.column_text(0); }),
      StorageError);
  return found;
}

StorageResult<DefaultRecordIds> write_default_records(Connection& conn, const std::string& now) {
  DefaultRecordIds ids;

  auto workspace = ORBEL_TRY(first_id(
      conn, "SELECT id FROM workspaces ORDER BY is_default DESC, created_at, id LIMIT 1", {}));
  ids.workspace_id = workspace.has_value() ? std::move(*workspace) : core::new_uuid_v7_string();
  ORBEL_TRY_AS(
      conn.execute(
          "INSERT OR IGNORE INTO workspaces (id, name, is_default, sync_status, created_at, "
          "updated_at) VALUES (?1, ?2, 1, 'local', ?3, ?3)",
          {ids.workspace_id, kDefaultWorkspaceName, now}),
      StorageError);
  ORBEL_TRY_AS(
      conn.execute("UPDATE workspaces SET is_default = CASE WHEN id = ?1 THEN 1 ELSE 0 END",
                   {ids.workspace_id}),
      StorageError);

  auto device = ORBEL_TRY(first_id(
      conn, "SELECT id FROM devices ORDER BY is_default DESC, created_at, id LIMIT 1", {}));
  ids.device_id = device.has_value() ? std::move(*device) : core::new_uuid_v7_string();
  ORBEL_TRY_AS(
      conn.execute("INSERT OR IGNORE INTO devices (id, name, is_default, sync_status, created_at, "
                   "updated_at) VALUES (?1, ?2, 1, 'local', ?3, ?3)",
                   {ids.device_id, kDefaultDeviceName, now}),
      StorageError);
  ORBEL_TRY_AS(conn.execute("UPDATE devices SET is_default = CASE WHEN id = ?1 THEN 1 ELSE 0 END",
                            {ids.device_id}),
               StorageError);

  auto inbox = ORBEL_TRY(
      first_id(conn, "SELECT id FROM documents WHERE workspace_id = ?1 AND is_inbox = 1 LIMIT 1",
               {ids.workspace_id}));
  const bool inbox_is_new = !inbox.has_value();
  ids.inbox_document_id = inbox_is_new ? core::new_uuid_v7_string() : std::move(*inbox);
  const std::string status_json = core::document_status_json(core::DocumentStatus::Active);
  ORBEL_TRY_AS(
      conn.execute(
          "INSERT OR IGNORE INTO documents (id, workspace_id, title, revision, status_json, "
          "is_inbox, sync_status, created_at, updated_at) VALUES (?1, ?2, ?3, 0, ?4, 1, 'local', "
          "?5, ?5)",
          {ids.inbox_document_id, ids.workspace_id, kInboxTitle, status_json, now}),
      StorageError);
  if (inbox_is_new) {
    core::BlockContent content;
    content.kind = core::BlockKind::Paragraph;
    auto block = ORBEL_TRY_AS(core::new_block(std::move(content)), StorageError);
    std::string properties_json;
    core::serialize_block_properties(properties_json, block.properties);
    ORBEL_TRY_AS(
        conn.execute(
            "INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, "
            "content_hash, version, original_markdown, created_at, updated_at) VALUES (?1, ?2, 0, "
            "?3, ?4, ?5, ?6, ?7, NULL, ?8, ?8)",
            {block.id, ids.inbox_document_id, core::block_kind_json(block.kind), block.content,
             properties_json, block.content_hash, block.version, now}),
        StorageError);
  }
  return ids;
}

}  // namespace

StorageResult<DefaultRecordIds> ensure_default_records(Connection& conn, const core::Clock& clock) {
  const std::string now = core::format_rfc3339_nanos(clock.now());
  return run_write_transaction(conn, [&](Connection& c) { return write_default_records(c, now); });
}

}  // namespace orbel::storage
