#pragma once
// The diagnostics store: "client-diagnostics.sqlite3", a database of its own beside the
// workspace databases, that keeps recorded events until the diagnostics service has them.
//
// Tables (created IF NOT EXISTS; no schema version, no migrations):
//   diagnostic_outbox(diagnostic_id TEXT PRIMARY KEY, occurred_at TEXT, severity TEXT
//     'error'|'fatal', payload BLOB (the event's JSON form), payload_bytes INTEGER > 0,
//     attempt_count INTEGER DEFAULT 0, next_attempt_at INTEGER DEFAULT 0 (Unix seconds))
//     with the index diagnostic_outbox_send_idx(next_attempt_at, occurred_at, diagnostic_id);
//   diagnostic_receipts(diagnostic_id TEXT PRIMARY KEY, completed_at INTEGER Unix seconds);
//   diagnostic_crash_recoveries(diagnostic_id TEXT PRIMARY KEY, recovered_at INTEGER).
//
// Limits kept by every retention pass: receipts live 31 days, events 30 days (by the text of
// occurred_at), and the outbox holds at most 5000 events and 10 MiB of payload, giving up the
// oldest ordinary events before any fatal one.
//
// Every operation opens its own short-lived connection (`open_diagnostics_connection`): WAL,
// synchronous FULL, a busy timeout of 2 s; only the outbox inserts of one process share one that
// stays open, under the runtime's insert mutex. No application lock guards the database. Failures
// are returned to the diagnostics code, which discards them; they are never recorded as
// diagnostics themselves.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/event.hpp"
#include "diagnostics/runtime.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"

namespace orbel::desktop::diagnostics {

inline constexpr std::int64_t kMaxOutboxRows = 5000;
inline constexpr std::int64_t kMaxOutboxPayloadBytes = 10'485'760;
inline constexpr std::int64_t kEventRetentionSeconds = 2'592'000;    // 30 days
inline constexpr std::int64_t kReceiptRetentionSeconds = 2'678'400;  // 31 days
inline constexpr int kBusyTimeoutMillis = 2000;

// Whole Unix seconds of `clock`'s now; a time before 1970 counts as 0.
std::int64_t diagnostics_unix_now(const core::Clock& clock);

// Opens the database at `database_path` (absolute) read-write, creating it, with WAL,
// synchronous FULL and a 2 s busy timeout. The connection belongs to the calling thread.
std::expected<storage::Connection, storage::SqliteError> open_diagnostics_connection(
    const std::string& database_path);

// Creates the tables and the index when missing, in their fixed order, as one script.
std::expected<void, storage::SqliteError> create_diagnostics_schema(storage::Connection& conn);

// Queues `event` in the outbox of the runtime's database on a connection of its own, then runs
// a retention pass there. The row is not inserted (and that is no error) when the outbox
// already holds this id, which stays exactly as it is, or when a receipt for it exists. The
// result is the first error of the insert and the retention pass; a retention error does not
// undo the insert.
std::expected<void, storage::SqliteError> insert_diagnostic_outbox(const DiagnosticsRuntime& runtime,
                                                                   const DiagnosticEvent& event);

// The insert alone on `conn`: answers whether a row was added. No retention pass.
std::expected<bool, storage::SqliteError> insert_diagnostic_outbox_row(storage::Connection& conn,
                                                                       const DiagnosticEvent& event);

// One retention pass on `conn` at `clock`'s now, each statement on its own: delete receipts
// older than 31 days, delete events whose occurred_at sorts before the 30-day cutoff text, then
// evict one row at a time (ordinary before fatal, then by occurred_at, then by diagnostic_id)
// until the outbox holds at most 5000 rows and 10,485,760 payload bytes. A failing statement
// ends the pass with its error; deletions made before it stay.
std::expected<void, storage::SqliteError> apply_diagnostic_retention(storage::Connection& conn,
                                                                     const core::Clock& clock);

// An outbox row as the retention pass orders its evictions: ordinary before fatal, then by
// occurred_at, then by diagnostic_id (texts bytewise, as SQLite's BINARY collation compares
// them), with its payload size.
struct OutboxEvictionKey {
  bool fatal = false;
  std::string occurred_at;
  std::string diagnostic_id;
  std::int64_t bytes = 0;
  bool operator<(const OutboxEvictionKey& other) const;
};

// The eviction keys of every outbox row, in no order.
std::expected<std::vector<OutboxEvictionKey>, storage::SqliteError> read_outbox_eviction_keys(
    storage::Connection& conn);

// The cutoff texts of a pass at Unix time `now`: the receipt cutoff in seconds and the event
// cutoff as an occurredAt text ("YYYY-MM-DDThh:mm:ss.sssZ" 30 days before now).
std::int64_t receipt_retention_cutoff(std::int64_t now);
std::string event_retention_cutoff(const core::Clock& clock);

// The check of an event read back from disk before it is stored again: the id is a UUID in one
// of its standard spellings (either case), occurredAt is an RFC 3339 date-time, category and
// eventCode are code texts of 1..80 and 1..120 bytes, and a faultFingerprint, when present, is
// "sha256:" + 64 lowercase hex digits. The other fields are not checked.
bool is_storable_diagnostic_event(const DiagnosticEvent& event);

// The body of the uploader thread: given the receiving end of the wake-up channel and a shared
// handle on the runtime, it runs until the channel closes (in practice until the process exits).
using DiagnosticsUploaderEntry =
    std::function<void(DiagnosticsWakeReceiver receiver, std::shared_ptr<DiagnosticsRuntime> runtime)>;

inline constexpr std::string_view kUploaderThreadName = "client-diagnostics-uploader";

// What the start-up steps before publication leave behind.
struct PreparedDiagnosticsStore {
  std::shared_ptr<DiagnosticsRuntime> runtime;
  DiagnosticsWakeReceiver receiver;
  std::optional<std::string> pending_crash_id;
};

// The start-up up to (not including) publication, on a runtime of its own: creates the schema
// and runs retention (a failure there is discarded and the start-up goes on), creates the
// wake-up channel and the runtime on `clock`, imports "diagnostics.previous.jsonl" and then,
// if that succeeded, "diagnostics.jsonl" into the outbox (one connection, one transaction;
// errors discarded), and takes over the previous run's crash record. Never fails.
PreparedDiagnosticsStore prepare_diagnostics_store(const std::string& directory,
                                                   const core::Clock& clock);

// The diagnostics start-up, called once by the set-up step right after the application data
// directory `directory` exists. Runs `prepare_diagnostics_store` on the system clock, then
// publishes the crash-record path, the pending crash slot, installs the crash panic hook and
// publishes the runtime, and finally starts the detached thread "client-diagnostics-uploader"
// running `uploader` (when it is non-empty). When a runtime was published before, nothing new is
// published and no second thread starts. Never fails; a database that cannot be opened still
// yields a published runtime and growing line files.
void open_diagnostics_store(const std::string& directory, DiagnosticsUploaderEntry uploader);

}  // namespace orbel::desktop::diagnostics
