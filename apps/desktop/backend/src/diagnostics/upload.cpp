#include "diagnostics/upload.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "diagnostics/recording.hpp"
#include "diagnostics/store.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/net/http_date.hpp"

namespace orbel::desktop::diagnostics {

namespace {

constexpr std::string_view kInstallationKeyTag = "kez-orbel-client-diagnostics:v1";
constexpr std::int64_t kMaxBackoffDoublings = 20;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return a + b;
}

// ---- Reply records ----

struct RejectedEvent {
  std::optional<std::string> diagnostic_id;
};

struct UploadResponseWire {
  std::vector<std::string> accepted_diagnostic_ids;
  std::vector<RejectedEvent> rejected;
};

const core::JsonRecord<RejectedEvent>& rejected_event_record();
const core::JsonRecord<UploadResponseWire>& upload_response_record();

}  // namespace
}  // namespace orbel::desktop::diagnostics

namespace orbel::core {
template <>
struct JsonCodec<orbel::desktop::diagnostics::RejectedEvent>
    : JsonRecordCodec<orbel::desktop::diagnostics::RejectedEvent,
                      &orbel::desktop::diagnostics::rejected_event_record> {};
}  // namespace orbel::core

namespace orbel::desktop::diagnostics {

namespace {

const core::JsonRecord<RejectedEvent>& rejected_event_record() {
  using namespace core::json;
  static const core::JsonRecord<RejectedEvent> record{
      "RejectedEvent", optional("diagnosticId", &RejectedEvent::diagnostic_id)};
  return record;
}

const core::JsonRecord<UploadResponseWire>& upload_response_record() {
  using namespace core::json;
  static const core::JsonRecord<UploadResponseWire> record{
      "UploadResponse",
      defaulted("acceptedDiagnosticIds", &UploadResponseWire::accepted_diagnostic_ids),
      defaulted("rejected", &UploadResponseWire::rejected)};
  return record;
}

// A header value that is not all visible ASCII (or tabs) is not readable as text.
bool is_visible_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
  });
}

// ---- Batches ----

struct Batch {
  std::vector<DiagnosticEvent> events;
  std::vector<std::string> ids;
  // The id of an event too large to be sent even alone, met first; it gets a receipt.
  std::optional<std::string> oversized_id;
};

std::string upload_prefix(std::string_view installation_key) {
  std::string out = R"({"schemaVersion":1,"installationKey":)";
  core::write_json_string(out, installation_key);
  out += R"(,"events":[)";
  return out;
}

constexpr std::string_view kUploadSuffix = "]}";

// Reads due rows oldest first until 20 events are taken or the next one would make the body
// larger than 65,536 bytes. Unreadable rows are passed over and their rowids collected.
std::expected<Batch, storage::SqliteError> select_batch(storage::Connection& conn,
                                                        std::int64_t now,
                                                        std::string_view installation_key,
                                                        std::vector<std::int64_t>& damaged) {
  auto statement = ORBEL_TRY(
      conn.prepare("SELECT rowid, diagnostic_id, payload FROM diagnostic_outbox "
                   "WHERE next_attempt_at <= ?1 ORDER BY occurred_at ASC, diagnostic_id ASC"));
  ORBEL_TRY(statement.bind(1, now));

  Batch batch;
  std::size_t body_size = upload_prefix(installation_key).size() + kUploadSuffix.size();
  for (;;) {
    auto step = statement.step();
    if (!step || *step == storage::StepResult::Done) break;  // a failed step ends the selection
    const storage::Row row = statement.row();
    auto rowid = row.column_i64(0);
    if (!rowid) continue;
    auto payload = row.column_blob(2);
    std::optional<DiagnosticEvent> event;
    if (payload) {
      auto parsed = read_diagnostic_event(
          std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
      auto row_id = row.column_text(1);
      if (parsed && row_id && *row_id == parsed->diagnostic_id) event = std::move(*parsed);
    }
    if (!event) {
      damaged.push_back(*rowid);
      continue;
    }
    const std::size_t event_size = serialize_diagnostic_event(*event).size();
    const std::size_t grown = body_size + event_size + (batch.events.empty() ? 0 : 1);
    if (grown > kMaxUploadBodyBytes) {
      if (batch.events.empty()) batch.oversized_id = event->diagnostic_id;
      break;
    }
    body_size = grown;
    batch.ids.push_back(event->diagnostic_id);
    batch.events.push_back(std::move(*event));
    if (batch.events.size() == kMaxUploadEvents) break;
  }
  return batch;
}

// Deletes unreadable rows so that they hold back nothing; a failure leaves them for next time.
void delete_damaged_rows(storage::Connection& conn, std::span<const std::int64_t> rowids) {
  if (rowids.empty()) return;
  auto transaction = conn.transaction(storage::TransactionMode::Immediate);
  if (!transaction) return;
  for (std::int64_t rowid : rowids) {
    if (!conn.execute("DELETE FROM diagnostic_outbox WHERE rowid = ?1", {rowid})) return;
  }
  (void)transaction->commit();
}

void reschedule_with_backoff(const DiagnosticsRuntime& runtime, std::span<const std::string> ids) {
  (void)reschedule_diagnostic(runtime, ids, diagnostic_retry_delay(runtime, ids, std::nullopt));
}

RoundOutcome apply_accepted_reply(const DiagnosticsRuntime& runtime, const Batch& batch,
                                  const UploadResponse& reply) {
  std::set<std::string> completed(reply.accepted_diagnostic_ids.begin(),
                                  reply.accepted_diagnostic_ids.end());
  completed.insert(reply.rejected_diagnostic_ids.begin(), reply.rejected_diagnostic_ids.end());
  const std::vector<std::string> completed_ids(completed.begin(), completed.end());
  if (!record_upload_receipts(runtime, completed_ids)) {
    reschedule_with_backoff(runtime, batch.ids);
    return RoundOutcome::WaitForRetry;
  }
  std::vector<std::string> missing;
  for (const std::string& id : batch.ids) {
    if (!completed.contains(id)) missing.push_back(id);
  }
  reschedule_with_backoff(runtime, missing);
  return RoundOutcome::RunAgain;
}

RoundOutcome apply_reply(const DiagnosticsRuntime& runtime, const Batch& batch,
                         const net::HttpResponse& response) {
  const int status = response.status;
  if (status == 202) {
    auto reply = read_upload_response(response.body);
    if (!reply) {
      reschedule_with_backoff(runtime, batch.ids);
      return RoundOutcome::WaitForRetry;
    }
    return apply_accepted_reply(runtime, batch, *reply);
  }
  if (status == 429) {
    std::optional<std::int64_t> retry_after;
    if (auto header = response.header("retry-after"); header && is_visible_header_text(*header)) {
      retry_after = net::parse_retry_after(*header, diagnostics_unix_now(runtime.clock()));
    }
    (void)reschedule_diagnostic(runtime, batch.ids,
                                diagnostic_retry_delay(runtime, batch.ids, retry_after));
    return RoundOutcome::WaitForRetry;
  }
  if (status == 404) {
    (void)reschedule_diagnostic(runtime, batch.ids, kNotFoundRetryDelaySeconds);
    return RoundOutcome::WaitForRetry;
  }
  if (status == 400 || status == 413 || status == 415 || status == 422) {
    return record_upload_receipts(runtime, batch.ids) ? RoundOutcome::RunAgain
                                                      : RoundOutcome::WaitForRetry;
  }
  // 5xx, and every other status (200, 201, 401, 403, redirects, ...): try again later.
  reschedule_with_backoff(runtime, batch.ids);
  return RoundOutcome::WaitForRetry;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string diagnostics_installation_key_text(std::string_view device_id) {
  core::Sha256 hash;
  hash.update(kInstallationKeyTag);
  hash.update(std::string_view("\0", 1));
  hash.update(device_id);
  const auto digest = hash.finish();
  return "sha256:" + core::hex_lower(digest);
}

void diagnostics_installation_key_in(DiagnosticsRuntime& runtime, std::string_view device_id,
                                     std::shared_ptr<DiagnosticsAccount> account) {
  runtime.set_installation_key(diagnostics_installation_key_text(device_id));
  runtime.set_account(std::move(account));
  runtime.wake_uploader();
}

void diagnostics_installation_key(std::string_view device_id,
                                  std::shared_ptr<DiagnosticsAccount> account) {
  if (auto runtime = published_diagnostics_runtime()) {
    diagnostics_installation_key_in(*runtime, device_id, std::move(account));
  }
}

void notify_diagnostics_network_available() noexcept {
  if (auto runtime = published_diagnostics_runtime()) runtime->wake_uploader();
}

std::string build_diagnostics_upload(std::string_view installation_key,
                                     std::span<const DiagnosticEvent> events) {
  std::string out = upload_prefix(installation_key);
  bool first = true;
  for (const DiagnosticEvent& event : events) {
    if (!first) out.push_back(',');
    first = false;
    append_diagnostic_event_json(out, event);
  }
  out += kUploadSuffix;
  return out;
}

core::JsonResult<UploadResponse> read_upload_response(std::string_view text) {
  // An object, not the positional array form the record toolkit would also take.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '{') {
    return std::unexpected(core::JsonError::custom("expected a JSON object"));
  }
  struct Context {
    UploadResponseWire wire;
  } context;
  ORBEL_TRY(core::read_json_text(
      text, {},
      [](core::JsonIn& in, void* target) {
        return upload_response_record().read(in, static_cast<Context*>(target)->wire);
      },
      &context));
  UploadResponse response;
  response.accepted_diagnostic_ids = std::move(context.wire.accepted_diagnostic_ids);
  for (RejectedEvent& rejected : context.wire.rejected) {
    if (rejected.diagnostic_id) {
      response.rejected_diagnostic_ids.push_back(std::move(*rejected.diagnostic_id));
    }
  }
  return response;
}

std::int64_t diagnostic_retry_delay(const DiagnosticsRuntime& runtime,
                                    std::span<const std::string> ids,
                                    std::optional<std::int64_t> retry_after) {
  if (retry_after) return std::max<std::int64_t>(*retry_after, 0);
  if (ids.empty()) return kInitialRetryDelaySeconds;
  std::int64_t count = 0;
  if (auto conn = open_diagnostics_connection(runtime.database_path())) {
    auto stored = conn->query_optional(
        "SELECT attempt_count FROM diagnostic_outbox WHERE diagnostic_id = ?1", {ids.front()},
        [](const storage::Row& row) { return row.column_optional_i64(0); });
    if (stored && *stored && **stored) count = ***stored;
  }
  const std::int64_t attempts = std::clamp<std::int64_t>(count, 0, kMaxBackoffDoublings);
  const std::int64_t base =
      std::min<std::int64_t>(kInitialRetryDelaySeconds << attempts, kMaxRetryDelaySeconds);
  const std::int64_t d = core::sha256(ids.front())[0];
  const std::int64_t jitter = (base / 4) * d / 255;
  return std::min(base + jitter, kMaxRetryDelaySeconds);
}

std::expected<void, storage::SqliteError> reschedule_diagnostic(const DiagnosticsRuntime& runtime,
                                                                std::span<const std::string> ids,
                                                                std::int64_t delay_seconds) {
  if (ids.empty()) return {};
  auto conn = ORBEL_TRY(open_diagnostics_connection(runtime.database_path()));
  const std::int64_t due = saturating_add(diagnostics_unix_now(runtime.clock()),
                                          std::max<std::int64_t>(delay_seconds, 1));
  auto transaction = ORBEL_TRY(conn.transaction(storage::TransactionMode::Immediate));
  for (const std::string& id : ids) {
    ORBEL_TRY(conn.execute(
        "UPDATE diagnostic_outbox SET attempt_count = attempt_count + 1, next_attempt_at = ?2 "
        "WHERE diagnostic_id = ?1",
        {id, due}));
    // the guard rolls back
  }
  return transaction.commit();
}

std::expected<void, storage::SqliteError> record_upload_receipts(const DiagnosticsRuntime& runtime,
                                                                 std::span<const std::string> ids) {
  if (ids.empty()) return {};
  auto conn = ORBEL_TRY(open_diagnostics_connection(runtime.database_path()));
  const std::int64_t now = diagnostics_unix_now(runtime.clock());
  auto transaction = ORBEL_TRY(conn.transaction(storage::TransactionMode::Immediate));
  for (const std::string& id : ids) {
    ORBEL_TRY(conn.execute(
        "INSERT OR IGNORE INTO diagnostic_receipts(diagnostic_id, completed_at) VALUES (?1, ?2)",
        {id, now}));
    ORBEL_TRY(conn.execute("DELETE FROM diagnostic_outbox WHERE diagnostic_id = ?1", {id}));
  }
  return transaction.commit();
}

std::string_view round_outcome_name(RoundOutcome outcome) noexcept {
  switch (outcome) {
    case RoundOutcome::RunAgain:
      return "RunAgain";
    case RoundOutcome::WaitForRetry:
      return "WaitForRetry";
    case RoundOutcome::Idle:
      return "Idle";
  }
  return "Idle";
}

RoundOutcome upload_diagnostics_round(const DiagnosticsRuntime& runtime,
                                      net::HttpTransport& transport, std::stop_token cancel) {
  std::shared_ptr<DiagnosticsAccount> account = runtime.account();
  if (!account) return RoundOutcome::Idle;
  std::optional<ClientDiagnosticsTarget> target = account->post_client_diagnostics();
  if (!target) return RoundOutcome::Idle;
  // A target that could carry the token in the clear is no usable target: nothing is sent.
  if (!net::check_url_security(target->url)) return RoundOutcome::Idle;
  std::optional<std::string> installation_key = runtime.installation_key();
  if (!installation_key) return RoundOutcome::WaitForRetry;

  Batch batch;
  {
    auto conn = open_diagnostics_connection(runtime.database_path());
    if (!conn) return RoundOutcome::WaitForRetry;
    if (!apply_diagnostic_retention(*conn, runtime.clock())) return RoundOutcome::WaitForRetry;
    std::vector<std::int64_t> damaged;
    auto selected = select_batch(*conn, diagnostics_unix_now(runtime.clock()), *installation_key,
                                 damaged);
    delete_damaged_rows(*conn, damaged);
    if (!selected) return RoundOutcome::WaitForRetry;
    batch = std::move(*selected);
  }
  if (batch.oversized_id) {
    (void)record_upload_receipts(runtime, std::span(&*batch.oversized_id, 1));
  }
  if (batch.events.empty()) return RoundOutcome::WaitForRetry;

  net::HttpRequest request;
  request.method = net::HttpMethod::Post;
  request.url = target->url;
  request.headers = {{"content-type", "application/json"}, {"accept", "application/json"}};
  if (target->access_token) {
    request.headers.push_back({"authorization", "Bearer " + *target->access_token});
  }
  request.body = build_diagnostics_upload(*installation_key, batch.events);

  auto response = transport.send(request, cancel);
  if (!response) {
    reschedule_with_backoff(runtime, batch.ids);
    return RoundOutcome::WaitForRetry;
  }
  return apply_reply(runtime, batch, *response);
}

std::chrono::seconds next_diagnostic_attempt_time(const DiagnosticsRuntime& runtime,
                                                  bool pending_retry) {
  const std::chrono::seconds idle(kIdleWaitSeconds);
  if (!pending_retry) return idle;
  auto conn = open_diagnostics_connection(runtime.database_path());
  if (!conn) return idle;
  auto earliest = conn->query_one(
      "SELECT MIN(next_attempt_at) FROM diagnostic_outbox WHERE attempt_count > 0", {},
      [](const storage::Row& row) { return row.column_optional_i64(0); });
  if (!earliest || !*earliest) return idle;
  const std::int64_t wait = **earliest - diagnostics_unix_now(runtime.clock());
  return std::chrono::seconds(std::clamp<std::int64_t>(wait, kMinRetryWaitSeconds,
                                                       kIdleWaitSeconds));
}

void run_diagnostics_uploader(const UploaderWait& wait, const DiagnosticsRuntime& runtime,
                              net::HttpTransport& transport, std::stop_token stop) {
  const UploaderThreadScope uploader_thread;
  while (!stop.stop_requested()) {
    const RoundOutcome outcome = upload_diagnostics_round(runtime, transport, stop);
    if (stop.stop_requested()) return;
    if (outcome == RoundOutcome::RunAgain) continue;
    const auto timeout =
        next_diagnostic_attempt_time(runtime, outcome == RoundOutcome::WaitForRetry);
    if (wait(timeout) == WakeWait::Closed) return;
  }
}

void run_diagnostics_uploader(DiagnosticsWakeReceiver& receiver, const DiagnosticsRuntime& runtime,
                              net::HttpTransport& transport, std::stop_token stop) {
  run_diagnostics_uploader(
      [&receiver](std::chrono::seconds timeout) { return receiver.wait_for(timeout); }, runtime,
      transport, stop);
}

void diagnostics_uploader_thread(DiagnosticsWakeReceiver receiver,
                                 std::shared_ptr<DiagnosticsRuntime> runtime,
                                 std::string ca_file) {
  if (!runtime || !net::ensure_http_client_ready()) return;
  net::HttpClientOptions options;
  options.ca_file = std::move(ca_file);
  options.connect_timeout = kUploadConnectTimeout;
  options.timeout = kUploadTimeout;
  options.max_response_bytes = 1u << 20;
  {
    net::HttpClient client(std::move(options));
    run_diagnostics_uploader(receiver, *runtime, client, runtime->uploader_stop_token());
  }
  // Before the thread reports itself finished: the run may end right after.
  net::release_thread_http_state();
}

bool stop_diagnostics_uploader() noexcept {
  auto runtime = published_diagnostics_runtime();
  return !runtime || runtime->stop_uploader(kUploaderStopWait);
}

}  // namespace orbel::desktop::diagnostics
