#include "diagnostics/older_files_internal.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "diagnostics/store.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/base/text.hpp"

namespace orbel::desktop::diagnostics {

// ---------------------------------------------------------------------------------------------
// Line reader

namespace {
constexpr std::size_t kLineBufferBytes = 8192;
}  // namespace

std::expected<std::optional<DiagnosticsLineReader>, core::FsError> DiagnosticsLineReader::open(
    const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<DiagnosticsLineReader>();
    return std::unexpected(core::fs_os_error(errno, "open", path));
  }
  DiagnosticsLineReader reader(fd);
  reader.buffer_ = std::make_unique<char[]>(kLineBufferBytes);
  return std::optional<DiagnosticsLineReader>(std::move(reader));
}

DiagnosticsLineReader::DiagnosticsLineReader(DiagnosticsLineReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      start_(other.start_),
      end_(other.end_),
      at_end_(other.at_end_),
      finished_(other.finished_),
      line_(std::move(other.line_)) {}

DiagnosticsLineReader& DiagnosticsLineReader::operator=(DiagnosticsLineReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    start_ = other.start_;
    end_ = other.end_;
    at_end_ = other.at_end_;
    finished_ = other.finished_;
    line_ = std::move(other.line_);
  }
  return *this;
}

DiagnosticsLineReader::~DiagnosticsLineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool DiagnosticsLineReader::fill() {
  for (;;) {
    ssize_t got = ::read(fd_, buffer_.get(), kLineBufferBytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    start_ = 0;
    end_ = static_cast<std::size_t>(got);
    if (got == 0) at_end_ = true;
    return true;
  }
}

std::optional<std::string_view> DiagnosticsLineReader::next_line() {
  // A line that is not UTF-8 (the start of a record cut inside a character, say) is passed
  // over like any other line that cannot be read: the lines after it are still good.
  while (read_line()) {
    if (core::is_valid_utf8(line_)) return std::string_view(line_);
  }
  return std::nullopt;
}

bool DiagnosticsLineReader::read_line() {
  if (finished_ || fd_ < 0) return false;
  line_.clear();
  bool have_bytes = false;
  for (;;) {
    if (start_ == end_) {
      if (at_end_ || !fill()) {
        // End of file (the last line may lack its "\n") or a read failure, which ends reading.
        finished_ = true;
        return at_end_ && have_bytes;
      }
      if (at_end_) continue;
    }
    const char* begin = buffer_.get() + start_;
    const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    if (newline == nullptr) {
      line_.append(begin, end_ - start_);
      have_bytes = true;
      start_ = end_;
      continue;
    }
    line_.append(begin, static_cast<std::size_t>(newline - begin));
    start_ += static_cast<std::size_t>(newline - begin) + 1;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    return true;
  }
}

// ---------------------------------------------------------------------------------------------
// The tolerant older record

namespace {

enum LegacyField : std::size_t {
  kFieldOccurredAt,
  kFieldDiagnosticId,
  kFieldCategory,
  kFieldEventCode,
  kFieldUserFacingCode,
  kFieldSource,
  kFieldSeverity,
  kFieldAppVersion,
  kFieldReleaseChannel,
  kFieldPlatform,
  kFieldArchitecture,
  kFieldOsVersion,
  kFieldFaultFingerprint,
  kFieldRemoteService,
  kFieldRemoteRequestId,
  kFieldClientRequestId,
  kFieldHttpStatus,
  kFieldFieldCount,
};

struct LegacyKey {
  std::string_view key;
  LegacyField field;
};

// An older key names the same field as its current one.
constexpr std::array<LegacyKey, 19> kLegacyKeys{{
    {"occurredAt", kFieldOccurredAt},
    {"timestamp", kFieldOccurredAt},
    {"diagnosticId", kFieldDiagnosticId},
    {"category", kFieldCategory},
    {"eventCode", kFieldEventCode},
    {"detail", kFieldEventCode},
    {"userFacingCode", kFieldUserFacingCode},
    {"source", kFieldSource},
    {"severity", kFieldSeverity},
    {"appVersion", kFieldAppVersion},
    {"releaseChannel", kFieldReleaseChannel},
    {"platform", kFieldPlatform},
    {"architecture", kFieldArchitecture},
    {"osVersion", kFieldOsVersion},
    {"faultFingerprint", kFieldFaultFingerprint},
    {"remoteService", kFieldRemoteService},
    {"remoteRequestId", kFieldRemoteRequestId},
    {"clientRequestId", kFieldClientRequestId},
    {"httpStatus", kFieldHttpStatus},
}};

struct LegacyRecord {
  std::array<bool, kFieldFieldCount> seen{};
  std::array<std::optional<std::string>, kFieldFieldCount> texts;
  std::optional<DiagnosticSource> source;
  std::optional<DiagnosticSeverity> severity;
  std::optional<std::uint16_t> http_status;
};

core::JsonStatus read_legacy_entry(void* context, std::string_view key, core::JsonIn& in) {
  auto& record = *static_cast<LegacyRecord*>(context);
  const LegacyKey* match = nullptr;
  for (const LegacyKey& candidate : kLegacyKeys) {
    if (candidate.key == key) {
      match = &candidate;
      break;
    }
  }
  if (match == nullptr) {
    core::JsonValue ignored;
    return in.read_value(ignored);
  }
  if (record.seen[match->field]) return std::unexpected(in.custom("duplicate field"));
  record.seen[match->field] = true;
  switch (match->field) {
    case kFieldSource:
      return core::JsonCodec<std::optional<DiagnosticSource>>::read(in, record.source);
    case kFieldSeverity:
      return core::JsonCodec<std::optional<DiagnosticSeverity>>::read(in, record.severity);
    case kFieldHttpStatus:
      return core::JsonCodec<std::optional<std::uint16_t>>::read(in, record.http_status);
    default:
      return core::JsonCodec<std::optional<std::string>>::read(in, record.texts[match->field]);
  }
}

core::JsonStatus read_legacy_object(core::JsonIn& in, void* out) {
  return in.read_map(&read_legacy_entry, out);
}

}  // namespace

std::optional<DiagnosticEvent> read_legacy_diagnostic_record(std::string_view line) {
  LegacyRecord record;
  if (!core::read_json_text(line, {}, &read_legacy_object, &record)) return std::nullopt;
  auto& t = record.texts;
  if (!t[kFieldOccurredAt] || !t[kFieldDiagnosticId] || !t[kFieldCategory] || !t[kFieldEventCode]) {
    return std::nullopt;
  }
  DiagnosticEvent event;
  event.diagnostic_id = std::move(*t[kFieldDiagnosticId]);
  event.occurred_at = std::move(*t[kFieldOccurredAt]);
  event.category = std::move(*t[kFieldCategory]);
  event.event_code = std::move(*t[kFieldEventCode]);
  event.user_facing_code = std::move(t[kFieldUserFacingCode]);
  event.source = record.source.value_or(DiagnosticSource::LegacyImport);
  event.severity = record.severity.value_or(DiagnosticSeverity::Error);
  event.app_version = std::move(t[kFieldAppVersion]);
  event.release_channel = std::move(t[kFieldReleaseChannel]);
  event.platform = std::move(t[kFieldPlatform]);
  event.architecture = std::move(t[kFieldArchitecture]);
  event.os_version = std::move(t[kFieldOsVersion]);
  event.fault_fingerprint = std::move(t[kFieldFaultFingerprint]);
  event.remote_service = std::move(t[kFieldRemoteService]);
  event.remote_request_id = std::move(t[kFieldRemoteRequestId]);
  event.client_request_id = std::move(t[kFieldClientRequestId]);
  event.http_status = record.http_status;
  return event;
}

std::string DiagnosticsImportError::to_string() const {
  return kind == Kind::Io ? io.to_string() : database.to_string();
}

// ---------------------------------------------------------------------------------------------
// The import

namespace {

using storage::Connection;
using storage::SqliteError;

DiagnosticsImportError database_error(SqliteError error) {
  DiagnosticsImportError out;
  out.kind = DiagnosticsImportError::Kind::Database;
  out.database = std::move(error);
  return out;
}

// Queues events on one connection inside one transaction, leaving the outbox exactly as a
// sequence of `insert_diagnostic_outbox` calls (an insert and a retention pass each) would.
//
// The transaction holds the write lock, so nothing else changes the tables meanwhile, and the
// time is read once. Then:
// - the receipt and age steps of the passes depend only on the time: they run once at the
//   start, and an inserted row that is already past the age cutoff is removed at once, as the
//   pass after its insert would remove it;
// - the ids in the outbox and in the receipts are read once; a line naming one of them would be
//   ignored by the insert and is passed over without asking the database (most lines of a
//   restart are such lines);
// - the row count and payload total are kept here instead of being summed per insert, and
//   eviction takes its victims from an ordered copy of the outbox's keys, loaded the first time
//   the limits are passed, in the pass's order (ordinary before fatal, then occurred_at, then
//   diagnostic_id, compared as bytes). An evicted id may be queued again by a later line, as
//   the sequence would.
class OutboxImport {
 public:
  explicit OutboxImport(const DiagnosticsRuntime& runtime) : runtime_(runtime) {}
  OutboxImport(const OutboxImport&) = delete;
  OutboxImport& operator=(const OutboxImport&) = delete;

  // Queues `event` when it is storable and not yet known.
  std::expected<void, SqliteError> offer(const DiagnosticEvent& event) {
    if (started_ && known_.contains(event.diagnostic_id)) return {};
    if (!is_storable_diagnostic_event(event)) return {};
    if (!started_) {
      ORBEL_TRY(begin());
      if (known_.contains(event.diagnostic_id)) return {};
    }
    auto inserted = ORBEL_TRY(insert_diagnostic_outbox_row(*conn_, event));
    known_.insert(event.diagnostic_id);
    if (!inserted) return {};
    if (!cutoff_.empty() && event.occurred_at < cutoff_) return delete_row(event.diagnostic_id);
    const auto bytes = static_cast<std::int64_t>(serialize_diagnostic_event(event).size());
    rows_ += 1;
    bytes_ += bytes;
    if (keys_loaded_) {
      keys_.insert(Key{event.severity == DiagnosticSeverity::Fatal, event.occurred_at,
                       event.diagnostic_id, bytes});
    }
    return evict_to_limits();
  }

  // Commits what was queued (also after a failed insert). Nothing to do when nothing began.
  std::expected<void, SqliteError> finish() {
    if (!transaction_ || !transaction_->is_open()) return {};
    return transaction_->commit();
  }

 private:
  using Key = OutboxEvictionKey;

  std::expected<void, SqliteError> begin() {
    started_ = true;
    auto conn = ORBEL_TRY(open_diagnostics_connection(runtime_.database_path()));
    conn_.emplace(std::move(conn));
    // Keep the tables in memory for the whole import (the default cache of 2 MiB is smaller
    // than a full outbox) and read them through a mapping rather than a call per page.
    ORBEL_TRY(conn_->exec("PRAGMA cache_size = -32768; PRAGMA mmap_size = 67108864"));
    auto transaction = ORBEL_TRY(conn_->transaction(storage::TransactionMode::Immediate));
    transaction_.emplace(std::move(transaction));
    ORBEL_TRY(apply_diagnostic_retention(*conn_, runtime_.clock()));
    cutoff_ = event_retention_cutoff(runtime_.clock());

    auto read_ids = [this](std::string_view sql) -> std::expected<void, SqliteError> {
      auto ids = ORBEL_TRY(
          conn_->query_all(sql, {}, [](const storage::Row& row) { return row.column_text(0); }));
      for (std::string& id : ids) known_.insert(std::move(id));
      return {};
    };
    ORBEL_TRY(read_ids("SELECT diagnostic_id FROM diagnostic_receipts"));
    ORBEL_TRY(read_ids("SELECT diagnostic_id FROM diagnostic_outbox"));

    auto totals = ORBEL_TRY(conn_->query_one(
        "SELECT COUNT(*), COALESCE(SUM(payload_bytes), 0) FROM diagnostic_outbox", {},
        [](const storage::Row& row)
            -> std::expected<std::pair<std::int64_t, std::int64_t>, SqliteError> {
          auto rows = ORBEL_TRY(row.column_i64(0));
          auto bytes = ORBEL_TRY(row.column_i64(1));
          return std::pair{rows, bytes};
        }));
    rows_ = totals.first;
    bytes_ = totals.second;
    return {};
  }

  std::expected<void, SqliteError> load_keys() {
    auto keys = ORBEL_TRY(read_outbox_eviction_keys(*conn_));
    keys_.clear();
    for (Key& key : keys) keys_.insert(std::move(key));
    keys_loaded_ = true;
    return {};
  }

  std::expected<void, SqliteError> evict_to_limits() {
    while (rows_ > kMaxOutboxRows || bytes_ > kMaxOutboxPayloadBytes) {
      if (!keys_loaded_) {
        ORBEL_TRY(load_keys());
      }
      if (keys_.empty()) return {};
      auto victim = keys_.begin();
      ORBEL_TRY(delete_row(victim->diagnostic_id));
      rows_ -= 1;
      bytes_ -= victim->bytes;
      known_.erase(victim->diagnostic_id);
      keys_.erase(victim);
    }
    return {};
  }

  std::expected<void, SqliteError> delete_row(const std::string& diagnostic_id) {
    ORBEL_TRY(
        conn_->execute("DELETE FROM diagnostic_outbox WHERE diagnostic_id = ?1", {diagnostic_id}));
    return {};
  }

  const DiagnosticsRuntime& runtime_;
  bool started_ = false;
  // Declared before the transaction, which must end first.
  std::optional<Connection> conn_;
  std::optional<storage::Transaction> transaction_;
  std::string cutoff_;
  std::unordered_set<std::string> known_;  // ids in the outbox or with a receipt
  std::int64_t rows_ = 0;
  std::int64_t bytes_ = 0;
  bool keys_loaded_ = false;
  std::set<Key> keys_;
};

std::expected<void, DiagnosticsImportError> import_file(OutboxImport& import,
                                                        const std::string& path) {
  auto opened = DiagnosticsLineReader::open(path);
  if (!opened) {
    DiagnosticsImportError error;
    error.kind = DiagnosticsImportError::Kind::Io;
    error.io = std::move(opened.error());
    return std::unexpected(std::move(error));
  }
  if (!*opened) return {};
  DiagnosticsLineReader& reader = **opened;
  while (auto line = reader.next_line()) {
    std::optional<DiagnosticEvent> event = read_legacy_diagnostic_record(*line);
    if (!event) continue;
    ORBEL_TRY_AS(import.offer(*event), database_error);
  }
  return {};
}

}  // namespace

std::expected<void, DiagnosticsImportError> import_legacy_diagnostics(
    const DiagnosticsRuntime& runtime, std::span<const std::string> paths) {
  OutboxImport import(runtime);
  std::expected<void, DiagnosticsImportError> result;
  for (const std::string& path : paths) {
    result = import_file(import, path);
    if (!result) break;
  }
  if (auto committed = import.finish(); !committed && result) {
    return std::unexpected(database_error(std::move(committed.error())));
  }
  return result;
}

}  // namespace orbel::desktop::diagnostics
