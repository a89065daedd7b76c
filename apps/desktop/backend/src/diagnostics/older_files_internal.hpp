#pragma once
// Older diagnostics files: reading the line files back. Lines written by earlier versions may
// lack source and severity and may use the keys "timestamp" (for occurredAt) and "detail" (for
// eventCode); lines of any age may belong to events that left the outbox long ago. At every
// start the store queues every usable line again; the outbox insert ignores events already
// queued or acknowledged by the service, so the import is repeatable. The files are only read.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "diagnostics/event.hpp"
#include "diagnostics/runtime.hpp"
#include "orbel/core/base/fs.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"

namespace orbel::desktop::diagnostics {

// Reads a line file one line at a time through an 8 KiB buffer, holding one line in memory.
// A line is the bytes up to the next "\n" or the end of the file, without its "\n" or "\r\n".
// A line that is not valid UTF-8 is passed over (not answered) and reading goes on after it.
// Reading ends at the end of the file and at a read failure. Not copyable; movable.
class DiagnosticsLineReader {
 public:
  // Opens `path` for reading without following a final symbolic link. Answers no reader (and no
  // error) when nothing is at `path`; any other failure to open is the error.
  static std::expected<std::optional<DiagnosticsLineReader>, core::FsError> open(
      const std::string& path);

  DiagnosticsLineReader(DiagnosticsLineReader&& other) noexcept;
  DiagnosticsLineReader& operator=(DiagnosticsLineReader&& other) noexcept;
  DiagnosticsLineReader(const DiagnosticsLineReader&) = delete;
  DiagnosticsLineReader& operator=(const DiagnosticsLineReader&) = delete;
  ~DiagnosticsLineReader();

  // The next line, valid until the next call; nothing once reading has ended.
  std::optional<std::string_view> next_line();

 private:
  explicit DiagnosticsLineReader(int fd) noexcept : fd_(fd) {}
  bool fill();
  // Reads the next line into `line_`, UTF-8 or not; false once reading has ended.
  bool read_line();

  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
  bool finished_ = false;
  std::string line_;
};

// Reads one line as the tolerant older record and converts it to an event: keys not listed are
// ignored (their values must still be JSON); occurredAt (or "timestamp"), diagnosticId,
// category and eventCode (or "detail") are required texts; the other 13 fields are optional
// (missing or null is absent); a key given twice (an older key beside its current one counts as
// the same key), a required field given as null, a wrong JSON type, an unknown source or
// severity, an httpStatus outside 0..65535 or anything but whitespace after the object make the
// line unusable (nothing). A missing source becomes legacy_import, a missing severity error;
// every other value is carried over unchanged (httpStatus is not limited to 100..599).
std::optional<DiagnosticEvent> read_legacy_diagnostic_record(std::string_view line);

// Why an import stopped.
struct DiagnosticsImportError {
  enum class Kind { Io, Database };
  Kind kind = Kind::Io;
  core::FsError io;                // Kind::Io: the line file could not be opened
  storage::SqliteError database;  // Kind::Database: the connection or an insert failed

  std::string to_string() const;
};

// Imports the line files `paths` in order into the runtime's outbox, stopping at the first file
// that fails (the later ones are not read). Per file: a missing file is done; a file that cannot
// be opened fails; every line that reads as an older record and passes
// `is_storable_diagnostic_event` is queued as `insert_diagnostic_outbox` would queue it (same
// rows, same retention result), lines that do not (lines that are not UTF-8 among them) are
// passed over; a read failure ends that file without error; a failed insert fails the file.
//
// All of it runs on one connection in one transaction, with retention kept as it would be after
// every single insert. Rows queued before a failure are committed.
std::expected<void, DiagnosticsImportError> import_legacy_diagnostics(
    const DiagnosticsRuntime& runtime, std::span<const std::string> paths);

}  // namespace orbel::desktop::diagnostics
