#pragma once
// Crash records. A panic anywhere in the process leaves exactly one diagnostic event on disk,
// "last-client-crash.json", written synchronously on the panicking thread before the panic
// unwinds. The next start turns it into an ordinary outbox entry and offers its id to the front
// end until the front end acknowledges it; an acknowledged crash is remembered in
// diagnostic_crash_recoveries, so its file is deleted at the following start.
//
// The crash fingerprint hashes only the panic's source location ("path:line:column"), with the
// path taken relative to the source tree, so one fault has one fingerprint whatever directory
// the build ran in, and every panic at one place shares it.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "command/command_error.hpp"
#include "diagnostics/event.hpp"
#include "diagnostics/runtime.hpp"
#include "orbel/core/base/fs.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/core/base/locks.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"

namespace orbel::desktop::diagnostics {

inline constexpr std::string_view kCrashCategory = "native_panic";
inline constexpr std::string_view kCrashEventCode = "process_panic";
inline constexpr std::int64_t kMaxCrashRecoveries = 5000;

// The location text of a panic: `file` without the source-tree prefix this build was compiled
// in (paths outside the tree are kept as they are), ":", `line`, ":", `column`.
std::string crash_location_text(std::string_view file, unsigned line, unsigned column);

// "sha256:" + the 64 lowercase hex digits of SHA-256 over `crash_location_text`.
std::string crash_fingerprint(std::string_view file, unsigned line, unsigned column);

// The crash event of a panic at `info`'s location: category "native_panic", event code
// "process_panic", source native_panic, severity fatal, the fingerprint; the message, payload
// and thread take no part.
DiagnosticEvent build_crash_event(const core::Clock& clock, const PanicInfo& info);

// "last-client-crash.pending" beside `crash_path` (its extension replaced by "pending").
std::string pending_crash_path(std::string_view crash_path);

// Writes `event` as the crash file at `crash_path` through its pending sibling: remove an old
// pending file (absence is fine), create it anew, write the compact JSON (no line break), fsync,
// close and rename it over `crash_path`. When the rename fails but a crash file is already at
// `crash_path`, the older record stays and the write counts as done (the pending file is left).
// Every step goes through `fs`.
std::expected<void, core::FsError> write_crash_record(core::Fs& fs, const std::string& crash_path,
                                                      const DiagnosticEvent& event);

// Takes over the previous run's crash record at start-up, before anything is published: for the
// crash file and then its pending sibling, reads and checks the event (a file that does not
// parse or does not pass `is_storable_diagnostic_event` is deleted), deletes a file whose id has
// been acknowledged, else queues the event in the outbox, appends it to the line file unless a
// line with its id is already there, and takes its id as the pending crash. A failure of any of
// these steps moves on to the next file and keeps the current one. Answers the last pending id
// found; reports no error.
std::optional<std::string> load_crash_records(const DiagnosticsRuntime& runtime);

// Stores the acknowledgement of crash `diagnostic_id` at `clock`'s now (whole seconds, 0 before
// 1970) in one transaction on a connection of its own, then trims the table to the 5000 rows
// latest by recovered_at (then by diagnostic_id). An id already present is kept as it is.
std::expected<void, storage::SqliteError> record_crash_recovery(const std::string& database_path,
                                                                std::string_view diagnostic_id,
                                                                const core::Clock& clock);

// The id of the previous run's crash that the front end has not acknowledged yet. Thread-safe.
// Once its mutex is poisoned (a panic while acknowledging), taking answers nothing and
// acknowledging fails for the rest of the run.
class PendingCrashSlot {
 public:
  explicit PendingCrashSlot(std::optional<std::string> pending_id);
  PendingCrashSlot(const PendingCrashSlot&) = delete;
  PendingCrashSlot& operator=(const PendingCrashSlot&) = delete;

  // The pending id, unchanged by the call.
  std::optional<std::string> take() const;

  // When `diagnostic_id` equals the pending id byte for byte, stores the acknowledgement in the
  // database at `database_path` (holding the slot meanwhile) and empties the slot: true. False
  // when the slot is empty, the id differs, the store fails (the slot keeps the id) or the slot
  // is poisoned.
  bool acknowledge(const std::string& database_path, std::string_view diagnostic_id,
                   const core::Clock& clock);

  // Marks the slot's mutex as a panicking holder would. For tests.
  void poison_for_testing() noexcept { pending_.poison_for_testing(); }

 private:
  mutable core::NamedMutex<std::optional<std::string>> pending_;
};

// ---------------------------------------------------------------------------------------------
// The process-wide crash values and commands

// Makes `diagnostics_panic_hook` the process's only panic hook, once per process: the hook in
// place before is taken out and never called. Later calls do nothing. Thread-safe.
void install_crash_panic_hook();

// The panic hook: when the crash-record path has been published, builds the crash event of the
// panic's location and writes it with `write_crash_record`, discarding any failure. Takes no
// diagnostics lock, opens no database and prints nothing.
void diagnostics_panic_hook(const PanicInfo& info);

// Publish the crash-record path and the pending crash slot, each at most once per process (a
// later value is dropped). Used by `open_diagnostics_store`.
void publish_crash_record_path(std::string crash_path);
void publish_pending_crash_slot(std::optional<std::string> pending_id);

// The `take_last_crash_diagnostic` command: the pending crash id of the published slot, or
// nothing (no slot yet, an empty or a poisoned slot). Repeated calls answer the same until an
// acknowledgement succeeds.
std::optional<std::string> take_last_crash_diagnostic();

// True when `diagnostic_id` was the pending crash of the published slot and its
// acknowledgement is stored in the published runtime's database.
bool acknowledge_crash(std::string_view diagnostic_id);

// The `acknowledge_last_crash_diagnostic` command body: `acknowledge_crash`, its false answered
// as CLIENT_DIAGNOSTIC_ACK_FAILED "客户端崩溃诊断确认失败" (no diagnostic id). Records no
// diagnostic.
commands::Result<void> acknowledge_last_crash_diagnostic(
    std::string_view diagnostic_id);

}  // namespace orbel::desktop::diagnostics
