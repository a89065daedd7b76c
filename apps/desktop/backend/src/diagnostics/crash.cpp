/*
 * Carries a crash from the panicking run into the next one. The panic hook turns the panic's
 * location into an event and writes it to disk, and start-up loads that file, queues its event and
 * puts the id in a slot. The front end reads the slot until an acknowledgement is stored in the
 * database, and that row is what lets a later start delete the file. Two process-wide pointers,
 * the crash path and the slot, link set-up to the hook and the commands. Until each is published,
 * the hook writes nothing and the commands find no crash.
 */
#include "diagnostics/crash_internal.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "diagnostics/older_files_internal.hpp"
#include "diagnostics/recording.hpp"
#include "diagnostics/store.hpp"
#include "orbel/core/crypto/crypto.hpp"

namespace orbel::desktop::diagnostics {
namespace {

using storage::SqliteError;

// The source tree this build was compiled from; source locations below it are recorded
// relative to it, so that fingerprints do not depend on where the tree was checked out.
constexpr std::string_view kSourceRoot = KEZ_ORBEL_SOURCE_ROOT;

// The result is a view into `file`, so it is valid only as long as the caller's text is.
std::string_view relative_to_source_root(std::string_view file) {
  // A compiler handed relative paths (a compiler cache rewrites them so, from the build
  // directory) names a file "../../apps/..." or "./apps/...": the part after the climbs is the
  // path inside the tree.
  if (!file.starts_with('/')) {
    // Prefixes may be mixed: "./../../apps/a.cpp" loses 2, 3 and 3 characters and becomes
    // "apps/a.cpp".
    while (file.starts_with("./") || file.starts_with("../")) {
      file.remove_prefix(file.starts_with("./") ? 2 : 3);
    }
    return file;
  }
  if (kSourceRoot.empty() || !file.starts_with(kSourceRoot)) return file;
  std::string_view rest = file.substr(kSourceRoot.size());
  // A root that ends in a slash has already consumed the separator, so the check for one below
  // would wrongly reject the path.
  if (kSourceRoot.back() == '/') return rest;
  if (!rest.starts_with('/')) return file;  // "/src/orbel-x" is not inside "/src/orbel"
  return rest.substr(1);
}

// A failed delete is harmless to the caller: the file stays and the next start judges it again.
void remove_quietly(const std::string& path) { (void)core::default_fs().unlink(path); }

// Whether a line of the line files already holds the event `diagnostic_id`. Nothing when a line
// file exists but cannot be opened: the crash file is then kept and nothing becomes pending.
std::optional<bool> line_files_hold(const DiagnosticsRuntime& runtime,
                                    std::string_view diagnostic_id) {
  for (const std::string* path : {&runtime.previous_line_file_path(), &runtime.line_file_path()}) {
    auto reader = DiagnosticsLineReader::open(*path);
    if (!reader) return std::nullopt;
    // Opening succeeded but gave no reader, so there are no lines to search here; this differs
    // from the failure above, which leaves the answer unknown.
    if (!*reader) continue;
    while (auto line = (*reader)->next_line()) {
      std::optional<DiagnosticEvent> record = read_legacy_diagnostic_record(*line);
      // Lines that do not parse as a record are passed over, so one damaged line does not stop the
      // search.
      if (record && record->diagnostic_id == diagnostic_id) return true;
    }
  }
  return false;
}

// One crash file at start-up: the steps that may make its event the pending crash.
std::optional<std::string> load_crash_file(const DiagnosticsRuntime& runtime,
                                           const std::string& path) {
  auto content = core::read_file(path);
  if (!content) return std::nullopt;
  auto event = read_diagnostic_event(*content);
  // Content that fails here would fail the same way at every start, so the file is deleted instead
  // of kept for another try.
  if (!event || !is_storable_diagnostic_event(*event)) {
    remove_quietly(path);
    return std::nullopt;
  }
  // The inner block closes this connection before the outbox insert below starts its own work.
  std::optional<bool> acknowledged;
  {
    auto conn = open_diagnostics_connection(runtime.database_path());
    if (!conn) return std::nullopt;
    auto row = conn->query_optional(
        "SELECT 1 FROM diagnostic_crash_recoveries WHERE diagnostic_id = ?1",
        {event->diagnostic_id}, [](const storage::Row& r) { return r.column_i64(0); });
    if (!row) return std::nullopt;
    // The outer result tells whether the query ran, the inner one whether a row was found; only
    // the second means acknowledged.
    acknowledged = row->has_value();
  }
  if (*acknowledged) {
    remove_quietly(path);
    return std::nullopt;
  }
  if (!insert_diagnostic_outbox(runtime, *event)) return std::nullopt;
  // An unacknowledged crash file survives a successful load, so these steps run again at each
  // start. Without this search, every such start would append another line for the same event.
  std::optional<bool> in_line_files = line_files_hold(runtime, event->diagnostic_id);
  if (!in_line_files) return std::nullopt;
  if (!*in_line_files && !append_diagnostics_jsonl(runtime, *event)) return std::nullopt;
  return std::move(event->diagnostic_id);
}

// Set-once cells; their values are never freed, so readers need no lock.
std::atomic<const std::string*> g_crash_record_path{nullptr};
std::atomic<PendingCrashSlot*> g_pending_crash_slot{nullptr};

// The release half of the exchange makes the finished object visible to the acquire loads in the
// readers. If two threads both see null, one exchange wins and the loser deletes its own object,
// which no reader has seen.
template <class T, class Value>
void publish_once(std::atomic<T*>& cell, Value&& value) {
  if (cell.load(std::memory_order_acquire) != nullptr) return;
  auto* fresh = new T(std::forward<Value>(value));
  T* expected = nullptr;
  if (!cell.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

}  // namespace

std::string crash_location_text(std::string_view file, unsigned line, unsigned column) {
  std::string text(relative_to_source_root(file));
  text.push_back(':');
  text.append(std::to_string(line));
  text.push_back(':');
  text.append(std::to_string(column));
  return text;
}

std::string crash_fingerprint(std::string_view file, unsigned line, unsigned column) {
  return "sha256:" + core::sha256_hex(crash_location_text(file, line, column));
}

DiagnosticEvent build_crash_event(const core::Clock& clock, const PanicInfo& info) {
  DiagnosticContext context;
  context.fault_fingerprint = crash_fingerprint(info.file, info.line, info.column);
  return build_diagnostic_event(clock, kCrashCategory, kCrashEventCode,
                                DiagnosticSource::NativePanic, DiagnosticSeverity::Fatal,
                                std::move(context));
}

std::string pending_crash_path(std::string_view crash_path) {
  std::string path(crash_path);
  std::size_t slash = path.rfind('/');
  std::size_t dot = path.rfind('.');
  // The dot must belong to the file name and not be its first character. In "/a.b/crash" the dot
  // is in the directory, and in "/d/.crash" it directly follows the slash, so both keep their full
  // text and just gain ".pending".
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
    path.resize(dot);
  }
  path.append(".pending");
  return path;
}

std::expected<void, core::FsError> write_crash_record(core::Fs& fs, const std::string& crash_path,
                                                      const DiagnosticEvent& event) {
  const std::string pending = pending_crash_path(crash_path);
  // The exclusive create below fails on an existing name, so a pending file left by an earlier
  // crash has to go first.
  if (auto removed = fs.unlink(pending);
      !removed && removed.error().kind != core::FsErrorKind::NotFound) {
    return std::unexpected(std::move(removed.error()));
  }
  std::string content;
  content.reserve(128);
  append_diagnostic_event_json(content, event);

  auto file = ORBEL_TRY(fs.create_exclusive(pending, 0600));
  ORBEL_TRY(file->append(content));
  // Syncing before the rename keeps the final name from pointing at content that has not reached
  // the disk. A failure up to here returns early and may leave a partial pending file, which the
  // next start reads and deletes if it does not parse.
  ORBEL_TRY(file->sync());
  (void)(file)->close();

  auto moved = fs.rename(pending, crash_path);
  if (!moved) {
    // An older crash record that is still in place is loaded at the next start.
    auto existing = core::inspect_path(crash_path);
    // If the inspection itself fails, the rename's error is still the one reported.
    if (existing && existing->kind != core::FileKind::Missing) return {};
    return std::unexpected(std::move(moved.error()));
  }
  return {};
}

std::optional<std::string> load_crash_records(const DiagnosticsRuntime& runtime) {
  const std::string crash_path = diagnostics_file_path(runtime.directory(), kCrashFileName);
  std::optional<std::string> pending;
  // The later file wins: when both load, the pending sibling's id is answered. The other crash
  // file stays on disk, and its id is offered at a start after the first has been acknowledged.
  for (const std::string& path : {crash_path, pending_crash_path(crash_path)}) {
    if (auto id = load_crash_file(runtime, path)) pending = std::move(id);
  }
  return pending;
}

std::expected<void, SqliteError> record_crash_recovery(const std::string& database_path,
                                                       std::string_view diagnostic_id,
                                                       const core::Clock& clock) {
  auto conn = ORBEL_TRY(open_diagnostics_connection(database_path));
  // The insert and the trim share one transaction, so neither takes effect without the commit at
  // the end.
  auto transaction = ORBEL_TRY(conn.transaction(storage::TransactionMode::Deferred));
  const std::int64_t now = diagnostics_unix_now(clock);
  ORBEL_TRY(
      conn.execute("INSERT OR IGNORE INTO diagnostic_crash_recoveries (diagnostic_id, recovered_at)"
                   " VALUES (?1, ?2)",
                   {diagnostic_id, now}));
  // With 5001 rows, the one with the earliest time goes; among equal times, the smallest id goes.
  ORBEL_TRY(
      conn.execute("DELETE FROM diagnostic_crash_recoveries WHERE diagnostic_id NOT IN ("
                   "SELECT diagnostic_id FROM diagnostic_crash_recoveries"
                   " ORDER BY recovered_at DESC, diagnostic_id DESC LIMIT ?1)",
                   {kMaxCrashRecoveries}));
  return transaction.commit();
}

PendingCrashSlot::PendingCrashSlot(std::optional<std::string> pending_id)
    : pending_("pending crash slot", std::move(pending_id)) {}

// Despite its name this copies the id and leaves the slot filled.
std::optional<std::string> PendingCrashSlot::take() const {
  auto guard = pending_.lock();
  if (!guard) return std::nullopt;
  return **guard;
}

bool PendingCrashSlot::acknowledge(const std::string& database_path, std::string_view diagnostic_id,
                                   const core::Clock& clock) {
  // The lock is held across the database write, so a second acknowledgement of the same id waits,
  // then finds the slot empty and answers false.
  auto guard = pending_.lock();
  if (!guard) return false;
  std::optional<std::string>& pending = **guard;
  if (!pending || *pending != diagnostic_id) return false;
  if (!record_crash_recovery(database_path, diagnostic_id, clock)) return false;
  // Emptied only after the row is stored, so a failed write can be retried with the same id.
  pending.reset();
  return true;
}

void install_crash_panic_hook() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    // The hook in place before is dropped without ever being called.
    PanicHook previous = set_panic_hook(&diagnostics_panic_hook);
    (void)previous;
  });
}

void diagnostics_panic_hook(const PanicInfo& info) {
  const std::string* crash_path = g_crash_record_path.load(std::memory_order_acquire);
  if (crash_path == nullptr) return;
  DiagnosticEvent event = build_crash_event(diagnostics_system_clock(), info);
  (void)write_crash_record(core::default_fs(), *crash_path, event);
}

void publish_crash_record_path(std::string crash_path) {
  publish_once(g_crash_record_path, std::move(crash_path));
}

// An absent id still publishes a slot, an empty one, and later calls cannot replace it.
void publish_pending_crash_slot(std::optional<std::string> pending_id) {
  publish_once(g_pending_crash_slot, std::move(pending_id));
}

std::optional<std::string> take_last_crash_diagnostic() {
  const PendingCrashSlot* slot = g_pending_crash_slot.load(std::memory_order_acquire);
  return slot != nullptr ? slot->take() : std::nullopt;
}

bool acknowledge_crash(std::string_view diagnostic_id) {
  // The shared pointer keeps the runtime, and the path and clock taken from it, alive until the
  // write is done.
  std::shared_ptr<DiagnosticsRuntime> runtime = published_diagnostics_runtime();
  PendingCrashSlot* slot = g_pending_crash_slot.load(std::memory_order_acquire);
  if (!runtime || slot == nullptr) return false;
  return slot->acknowledge(runtime->database_path(), diagnostic_id, runtime->clock());
}

// Every cause of failure, from a differing id to a database error, reaches the front end as this
// one error.
commands::Result<void> acknowledge_last_crash_diagnostic(std::string_view diagnostic_id) {
  if (acknowledge_crash(diagnostic_id)) return {};
  return std::unexpected(
      commands::command_error("CLIENT_DIAGNOSTIC_ACK_FAILED", "客户端崩溃诊断确认失败"));
}

}  // namespace orbel::desktop::diagnostics
