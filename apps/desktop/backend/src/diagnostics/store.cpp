#include "diagnostics/store.hpp"

#include <sys/stat.h>

#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "diagnostics/crash_internal.hpp"
#include "diagnostics/older_files_internal.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/thread.hpp"
#include "orbel/storage/database/repository.hpp"

namespace orbel::desktop::diagnostics {
namespace {

using storage::Connection;
using storage::SqliteError;

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS diagnostic_outbox (
  diagnostic_id TEXT PRIMARY KEY,
  occurred_at TEXT NOT NULL,
  severity TEXT NOT NULL CHECK (severity IN ('error', 'fatal')),
  payload BLOB NOT NULL,
  payload_bytes INTEGER NOT NULL CHECK (payload_bytes > 0),
  attempt_count INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS diagnostic_outbox_send_idx
  ON diagnostic_outbox (next_attempt_at, occurred_at, diagnostic_id);
CREATE TABLE IF NOT EXISTS diagnostic_receipts (
  diagnostic_id TEXT PRIMARY KEY,
  completed_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS diagnostic_crash_recoveries (
  diagnostic_id TEXT PRIMARY KEY,
  recovered_at INTEGER NOT NULL
);
)sql";

constexpr std::string_view kInsertOutbox =
    "INSERT OR IGNORE INTO diagnostic_outbox"
    " (diagnostic_id, occurred_at, severity, payload, payload_bytes, next_attempt_at)"
    " SELECT ?1, ?2, ?3, ?4, ?5, 0"
    " WHERE NOT EXISTS (SELECT 1 FROM diagnostic_receipts WHERE diagnostic_id = ?1)";

constexpr std::string_view kDeleteOldReceipts =
    "DELETE FROM diagnostic_receipts WHERE completed_at < ?1";
constexpr std::string_view kDeleteOldEvents =
    "DELETE FROM diagnostic_outbox WHERE occurred_at < ?1";
constexpr std::string_view kOutboxTotals =
    "SELECT COUNT(*), COALESCE(SUM(payload_bytes), 0) FROM diagnostic_outbox";
// Ordinary events go before fatal ones, then the oldest, then the smallest id.
constexpr std::string_view kEvictOneReturning =
    "DELETE FROM diagnostic_outbox WHERE diagnostic_id = ("
    "SELECT diagnostic_id FROM diagnostic_outbox"
    " ORDER BY severity = 'fatal', occurred_at, diagnostic_id LIMIT 1) RETURNING payload_bytes";
constexpr std::string_view kEvictRowReturning =
    "DELETE FROM diagnostic_outbox WHERE diagnostic_id = ?1 RETURNING payload_bytes";

std::expected<Connection, SqliteError> open_with_settings(const std::string& database_path,
                                                          bool busy_timeout) {
  auto conn = Connection::open(database_path, storage::OpenMode::ReadWriteCreate);
  if (!conn) return std::unexpected(std::move(conn.error()));
  // No client waits to hear that a diagnostic was kept: the exit's commit gate neither holds
  // these writes back nor counts a call that makes one as having stored anything.
  conn->set_commit_gate(nullptr);
  // Set first, so that the pragmas too wait for a connection that is checkpointing on close.
  if (busy_timeout) conn->set_busy_timeout(kBusyTimeoutMillis);
  ORBEL_TRY(conn->set_journal_mode(storage::JournalMode::Wal));
  ORBEL_TRY(conn->set_synchronous(storage::Synchronous::Full));
  ORBEL_TRY(conn->set_journal_size_limit(storage::kJournalSizeLimitBytes));
  return conn;
}

// Which file a path names now, to notice a database file replaced under a kept connection.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

// Step 2 of the start-up: schema and retention on a connection that waits for no lock.
void create_store(const std::string& database_path, const core::Clock& clock) {
  auto conn = open_with_settings(database_path, /*busy_timeout=*/false);
  if (!conn) return;
  if (!create_diagnostics_schema(*conn)) return;
  (void)apply_diagnostic_retention(*conn, clock);
}

// What the kept connection knows of the outbox between its inserts: every row's eviction key and
// payload size, in the order the retention pass evicts them. With it a pass at the outbox's
// limits deletes its rows by id instead of sorting, summing and scanning the whole table (with
// its payloads) three times per event. It stands for the table only while no other connection
// has committed since it was read (PRAGMA data_version, read inside the write transaction);
// the uploader's deletions and other processes' writes make the next insert read it again.
class OutboxLedger {
 public:
  using Entry = OutboxEvictionKey;

  // Whether the ledger stands for the table in the transaction open on `conn`; reads it anew
  // when another connection has committed since. False on a failure (the table is then read
  // by the plain pass).
  bool refresh(Connection& conn) {
    auto version = conn.query_one("PRAGMA data_version", {},
                                  [](const storage::Row& row) { return row.column_i64(0); });
    if (!version) return invalidate();
    if (data_version_ == *version) return true;
    invalidate();
    auto rows = read_outbox_eviction_keys(conn);
    if (!rows) return false;
    for (Entry& entry : *rows) add(std::move(entry));
    data_version_ = *version;
    return true;
  }

  bool invalidate() {
    data_version_.reset();
    entries_.clear();
    rows_ = 0;
    bytes_ = 0;
    return false;
  }

  void add(Entry entry) {
    bytes_ += entry.bytes;
    rows_ += 1;
    entries_.insert(std::move(entry));
  }

  // The retention pass of `apply_diagnostic_retention` on `conn` inside the transaction the
  // ledger was refreshed in, with the same statements' effects. A row that is not where the
  // ledger says it is makes it invalid and hands the rest of the pass to the plain one.
  std::expected<void, SqliteError> retain(Connection& conn, const core::Clock& clock) {
    const std::int64_t now = clock.now().unix_seconds();
    ORBEL_TRY(conn.execute(kDeleteOldReceipts, {receipt_retention_cutoff(now < 0 ? 0 : now)}));
    if (std::string cutoff = event_retention_cutoff(clock); !cutoff.empty()) {
      // Each severity's oldest row leads its part of the order: past the cutoff only when one
      // of the two is, so most inserts look at two rows here.
      const auto first_fatal = entries_.lower_bound(Entry{true, {}, {}, 0});
      const bool any_old =
          (entries_.begin() != first_fatal && entries_.begin()->occurred_at < cutoff) ||
          (first_fatal != entries_.end() && first_fatal->occurred_at < cutoff);
      if (any_old) {
        std::int64_t old = 0;
        for (const Entry& entry : entries_) old += entry.occurred_at < cutoff ? 1 : 0;
        auto done = ORBEL_TRY(conn.execute(kDeleteOldEvents, {cutoff}));
        if (done != old) return plain(conn, clock);
        for (auto it = entries_.begin(); it != entries_.end();) {
          if (it->occurred_at < cutoff) {
            rows_ -= 1;
            bytes_ -= it->bytes;
            it = entries_.erase(it);
          } else {
            ++it;
          }
        }
      }
    }
    while ((rows_ > kMaxOutboxRows || bytes_ > kMaxOutboxPayloadBytes) && !entries_.empty()) {
      auto first = entries_.begin();
      auto evicted =
          ORBEL_TRY(conn.query_optional(kEvictRowReturning, {first->diagnostic_id},
                                        [](const storage::Row& row) { return row.column_i64(0); }));
      if (!evicted || *evicted != first->bytes) return plain(conn, clock);
      rows_ -= 1;
      bytes_ -= first->bytes;
      entries_.erase(first);
    }
    return {};
  }

 private:
  std::expected<void, SqliteError> plain(Connection& conn, const core::Clock& clock) {
    invalidate();
    return apply_diagnostic_retention(conn, clock);
  }

  std::optional<std::int64_t> data_version_;
  std::set<Entry> entries_;
  std::int64_t rows_ = 0;
  std::int64_t bytes_ = 0;
};

}  // namespace

// Opening a connection and closing it again (which checkpoints the write-ahead log) cost more
// than the insert itself, so the inserts of a process share one, kept under the insert mutex.
struct OutboxConnection {
  Connection conn;
  FileIdentity file;
  OutboxLedger ledger;
};

std::int64_t diagnostics_unix_now(const core::Clock& clock) {
  std::int64_t seconds = clock.now().unix_seconds();
  return seconds < 0 ? 0 : seconds;
}

std::expected<Connection, SqliteError> open_diagnostics_connection(
    const std::string& database_path) {
  return open_with_settings(database_path, /*busy_timeout=*/true);
}

std::expected<void, SqliteError> create_diagnostics_schema(Connection& conn) {
  return conn.exec(kSchema);
}

namespace {

// The insert alone; answers the payload size of the row added, or 0 when none was.
std::expected<std::int64_t, SqliteError> insert_outbox_row(Connection& conn,
                                                           const DiagnosticEvent& event) {
  std::string payload = serialize_diagnostic_event(event);
  const auto bytes = static_cast<std::int64_t>(payload.size());
  auto changed =
      ORBEL_TRY(conn.execute(kInsertOutbox, {event.diagnostic_id, event.occurred_at,
                                             diagnostic_severity_name(event.severity),
                                             storage::Blob{core::byte_span(payload)}, bytes}));
  return changed > 0 ? bytes : 0;
}

}  // namespace

std::expected<bool, SqliteError> insert_diagnostic_outbox_row(Connection& conn,
                                                              const DiagnosticEvent& event) {
  auto bytes = ORBEL_TRY(insert_outbox_row(conn, event));
  return bytes > 0;
}

std::expected<void, SqliteError> insert_diagnostic_outbox(const DiagnosticsRuntime& runtime,
                                                          const DiagnosticEvent& event) {
  std::lock_guard lock(runtime.outbox_insert_mutex());
  std::shared_ptr<OutboxConnection>& kept = runtime.outbox_connection();
  const std::optional<FileIdentity> file = file_identity(runtime.database_path());
  // A file replaced or removed since the connection opened is opened anew, as a connection per
  // insert would: the kept one would write to a file nobody reads.
  if (kept && (!file || *file != kept->file)) kept.reset();
  if (!kept) {
    auto conn = ORBEL_TRY(open_diagnostics_connection(runtime.database_path()));
    // Room for the whole outbox (10 MiB of payload at most) in the page cache, which a kept
    // connection keeps between inserts: the ledger reads every row whenever it is stale.
    (void)conn.exec("PRAGMA cache_size = -16384");
    std::optional<FileIdentity> opened = file_identity(runtime.database_path());
    kept = std::make_shared<OutboxConnection>(
        OutboxConnection{std::move(conn), opened.value_or(FileIdentity{}), OutboxLedger{}});
  }
  Connection& conn = kept->conn;
  OutboxLedger& ledger = kept->ledger;
  // The insert and its retention pass commit together: with synchronous FULL each commit waits
  // for the disk, and at the outbox's limits the pass deletes a row after every insert. Each
  // keeps the outcome it has on its own: a failing retention statement is undone alone and the
  // rest commits; should SQLite have given up the whole transaction, the insert runs again on
  // its own.
  const bool together = conn.exec("BEGIN IMMEDIATE").has_value();
  const bool known = together && ledger.refresh(conn);
  auto inserted = insert_outbox_row(conn, event);
  if (known && inserted && *inserted > 0) {
    ledger.add({event.severity == DiagnosticSeverity::Fatal, event.occurred_at,
                event.diagnostic_id, *inserted});
  }
  auto retained =
      known ? ledger.retain(conn, runtime.clock()) : apply_diagnostic_retention(conn, runtime.clock());
  if (!known || !inserted || !retained) ledger.invalidate();
  if (together && conn.in_transaction()) {
    if (auto committed = conn.exec("COMMIT"); !committed) {
      (void)conn.exec("ROLLBACK");
      ledger.invalidate();
      if (inserted) inserted = std::unexpected(std::move(committed.error()));
    }
  }
  if (together && inserted && !retained && !conn.in_transaction()) {
    inserted = insert_outbox_row(conn, event);
  }
  // After a failure the next insert starts from a fresh connection, as each one used to.
  if (!inserted || !retained) kept.reset();
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return retained;
}

bool OutboxEvictionKey::operator<(const OutboxEvictionKey& other) const {
  return std::tie(fatal, occurred_at, diagnostic_id) <
         std::tie(other.fatal, other.occurred_at, other.diagnostic_id);
}

std::expected<std::vector<OutboxEvictionKey>, SqliteError> read_outbox_eviction_keys(
    Connection& conn) {
  return conn.query_all(
      "SELECT severity = 'fatal', occurred_at, diagnostic_id, payload_bytes FROM diagnostic_outbox",
      {}, [](const storage::Row& row) -> std::expected<OutboxEvictionKey, SqliteError> {
        auto fatal = ORBEL_TRY(row.column_bool(0));
        auto occurred_at = ORBEL_TRY(row.column_text(1));
        auto id = ORBEL_TRY(row.column_text(2));
        auto bytes = ORBEL_TRY(row.column_i64(3));
        return OutboxEvictionKey{fatal, std::move(occurred_at), std::move(id), bytes};
      });
}

std::int64_t receipt_retention_cutoff(std::int64_t now) { return now - kReceiptRetentionSeconds; }

std::string event_retention_cutoff(const core::Clock& clock) {
  constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
  core::Timestamp now = clock.now();
  // A clock so far out of range that the cutoff cannot be formed keeps every row.
  auto cutoff = now.add_nanos(-kEventRetentionSeconds * kNanosPerSecond);
  return cutoff ? core::format_rfc3339_millis(*cutoff) : std::string();
}

std::expected<void, SqliteError> apply_diagnostic_retention(Connection& conn,
                                                            const core::Clock& clock) {
  const std::int64_t now = clock.now().unix_seconds();
  ORBEL_TRY(conn.execute(kDeleteOldReceipts, {receipt_retention_cutoff(now < 0 ? 0 : now)}));
  if (std::string cutoff = event_retention_cutoff(clock); !cutoff.empty()) {
    ORBEL_TRY(conn.execute(kDeleteOldEvents, {cutoff}));
  }
  struct Totals {
    std::int64_t rows;
    std::int64_t bytes;
  };
  const auto read_totals = [&conn]() {
    return conn.query_one(kOutboxTotals, {},
                          [](const storage::Row& row) -> std::expected<Totals, SqliteError> {
                            auto rows = ORBEL_TRY(row.column_i64(0));
                            auto bytes = ORBEL_TRY(row.column_i64(1));
                            return Totals{rows, bytes};
                          });
  };
  auto totals = read_totals();
  if (!totals) return std::unexpected(std::move(totals.error()));
  // Inside a transaction nobody else writes between the statements, so the totals after an
  // eviction follow from the row it removed; otherwise they are read again each round.
  const bool alone = conn.in_transaction();
  for (;;) {
    if (totals->rows <= kMaxOutboxRows && totals->bytes <= kMaxOutboxPayloadBytes) return {};
    auto evicted = ORBEL_TRY(conn.query_optional(
        kEvictOneReturning, {}, [](const storage::Row& row) { return row.column_i64(0); }));
    if (!evicted) return {};  // nothing left to evict
    if (alone) {
      totals->rows -= 1;
      totals->bytes -= *evicted;
    } else {
      totals = read_totals();
      if (!totals) return std::unexpected(std::move(totals.error()));
    }
  }
}

bool is_storable_diagnostic_event(const DiagnosticEvent& event) {
  return core::parse_uuid(event.diagnostic_id).has_value() &&
         core::parse_rfc3339(event.occurred_at).has_value() &&
         is_diagnostic_code(event.category, kMaxCategoryBytes) &&
         is_diagnostic_code(event.event_code, kMaxEventCodeBytes) &&
         (!event.fault_fingerprint || is_fault_fingerprint(*event.fault_fingerprint));
}

PreparedDiagnosticsStore prepare_diagnostics_store(const std::string& directory,
                                                   const core::Clock& clock) {
  create_store(diagnostics_file_path(directory, kDiagnosticsDatabaseFileName), clock);

  auto channel = DiagnosticsWakeChannel::make();
  auto runtime = std::make_shared<DiagnosticsRuntime>(directory, std::move(channel.sender), clock);

  // The rotated file first: its lines are older. The current file only when that worked.
  const std::string line_files[] = {runtime->previous_line_file_path(), runtime->line_file_path()};
  (void)import_legacy_diagnostics(*runtime, line_files);

  std::optional<std::string> pending = load_crash_records(*runtime);
  return PreparedDiagnosticsStore{std::move(runtime), std::move(channel.receiver),
                                  std::move(pending)};
}

void open_diagnostics_store(const std::string& directory, DiagnosticsUploaderEntry uploader) {
  PreparedDiagnosticsStore prepared = prepare_diagnostics_store(directory,
                                                                diagnostics_system_clock());
  publish_crash_record_path(diagnostics_file_path(directory, kCrashFileName));
  publish_pending_crash_slot(std::move(prepared.pending_crash_id));
  install_crash_panic_hook();
  std::shared_ptr<DiagnosticsRuntime> runtime = prepared.runtime;
  if (!publish_diagnostics_runtime(std::move(prepared.runtime))) return;  // started before
  if (!uploader) return;

  auto receiver = std::make_shared<DiagnosticsWakeReceiver>(std::move(prepared.receiver));
  runtime->mark_uploader_running();
  auto thread = core::spawn_named_thread(
      core::ThreadOptions{std::string(kUploaderThreadName), 0},
      [uploader = std::move(uploader), receiver, runtime]() mutable {
        uploader(std::move(*receiver), runtime);
        runtime->mark_uploader_finished();
      });
  // Without the thread nothing is uploaded in this run; the outbox keeps collecting.
  if (thread) {
    thread->detach();
  } else {
    runtime->mark_uploader_finished();
  }
}

}  // namespace orbel::desktop::diagnostics
