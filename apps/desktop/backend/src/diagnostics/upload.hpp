#pragma once
// The diagnostics uploader: one background thread, "client-diagnostics-uploader", that delivers
// the events waiting in the diagnostics outbox to the service endpoint "/v1/client-diagnostics"
// and applies each reply to the outbox.
//
// Batches hold at most 20 events, oldest first, and at most 65,536 bytes of request body:
//   {"schemaVersion":1,"installationKey":"sha256:<64 hex>","events":[<event JSON>,...]}
// Events the service accepted or rejected get a receipt and leave the outbox; the others wait
// with exponential backoff (10 s doubling per failure up to six hours, plus up to a quarter of
// jitter), the "retry-after" of a 429, or a fixed six hours after a 404. Statuses 400, 413, 415
// and 422 drop the batch for good.
//
// The uploader only reads what the store already holds: recording never waits for it. It takes
// its target and credentials from the account side (`DiagnosticsAccount`, runtime.hpp); until
// that is handed over it idles. A target that is neither https nor plain http to this machine is
// treated as no target, so a token is never sent in the clear.
//
// Outbox rows whose payload cannot be read (not a BLOB, not a strictly valid event, or an event
// whose id differs from its row's) are deleted when a round meets them, without a receipt, so
// that they can never hold back the rows behind them and the next start can queue an intact
// copy from the line files again.
//
// Nothing of the uploader's work is logged, shown or recorded as a diagnostic: a failing upload
// must not produce new diagnostics.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/event.hpp"
#include "diagnostics/runtime.hpp"
#include "orbel/net/http_client.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"

namespace orbel::desktop::diagnostics {

inline constexpr std::string_view kClientDiagnosticsPath = "/v1/client-diagnostics";
inline constexpr std::size_t kMaxUploadEvents = 20;
inline constexpr std::size_t kMaxUploadBodyBytes = 65'536;
inline constexpr std::int64_t kInitialRetryDelaySeconds = 10;
inline constexpr std::int64_t kMaxRetryDelaySeconds = 21'600;  // six hours
inline constexpr std::int64_t kNotFoundRetryDelaySeconds = 21'600;
inline constexpr std::int64_t kIdleWaitSeconds = 900;
inline constexpr std::int64_t kMinRetryWaitSeconds = 1;
inline constexpr std::chrono::milliseconds kUploadConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kUploadTimeout{15000};

// ---------------------------------------------------------------------------------------------
// The installation key and the account hand-over

// "sha256:" + the lowercase hex SHA-256 of "kez-orbel-client-diagnostics:v1", one zero byte and
// the UTF-8 bytes of `device_id`. The same installation always gets the same key; the device id
// itself is never stored or sent.
std::string diagnostics_installation_key_text(std::string_view device_id);

// The set-up step's hand-over, right after the account runtime is built: when a runtime is
// published, stores the installation key of `device_id` and then `account` in its slots and
// wakes the uploader; otherwise only lets go of `account`.
void diagnostics_installation_key(std::string_view device_id,
                                  std::shared_ptr<DiagnosticsAccount> account);

// The same against a given runtime.
void diagnostics_installation_key_in(DiagnosticsRuntime& runtime, std::string_view device_id,
                                     std::shared_ptr<DiagnosticsAccount> account);

// The `notify_diagnostics_network_available` command body: wakes the published runtime's
// uploader (nothing when none is published). Never fails.
void notify_diagnostics_network_available() noexcept;

// ---------------------------------------------------------------------------------------------
// The request and the reply

// The request body of `events` (their JSON forms in the given order) under `installation_key`.
std::string build_diagnostics_upload(std::string_view installation_key,
                                     std::span<const DiagnosticEvent> events);

// The reply of a successful upload (status 202). Unknown members are ignored; an absent array
// counts as empty; a rejected entry without a `diagnosticId` is ignored.
struct UploadResponse {
  std::vector<std::string> accepted_diagnostic_ids;
  std::vector<std::string> rejected_diagnostic_ids;
};

core::JsonResult<UploadResponse> read_upload_response(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Outbox bookkeeping (each opens its own connection to the runtime's database)

// The delay for `ids` in whole seconds: a given `retry_after` as max(value, 0); 10 for no ids;
// otherwise from the attempt count of the first id (a missing row or an error counts as 0):
// base = min(10 * 2^min(count, 20), 21600), plus a jitter of floor(floor(base / 4) * d / 255)
// where d is the first byte of SHA-256 of that id, capped at 21,600.
std::int64_t diagnostic_retry_delay(const DiagnosticsRuntime& runtime,
                                    std::span<const std::string> ids,
                                    std::optional<std::int64_t> retry_after);

// In one transaction: every row of `ids` gets one more attempt and is next due at now +
// max(delay, 1). Nothing happens for no ids. The first failure rolls back and is answered.
std::expected<void, storage::SqliteError> reschedule_diagnostic(const DiagnosticsRuntime& runtime,
                                                                std::span<const std::string> ids,
                                                                std::int64_t delay_seconds);

// In one transaction: a receipt at now for every id of `ids` (an existing one is kept) and its
// outbox row, if any, deleted. Nothing happens for no ids. The first failure rolls back.
std::expected<void, storage::SqliteError> record_upload_receipts(const DiagnosticsRuntime& runtime,
                                                                 std::span<const std::string> ids);

// ---------------------------------------------------------------------------------------------
// Rounds and the thread

enum class RoundOutcome {
  RunAgain,      // progress was made: start the next round at once
  WaitForRetry,  // wait until the earliest retry time (1 to 900 s) or a wake-up
  Idle,          // wait 900 s or a wake-up
};

std::string_view round_outcome_name(RoundOutcome outcome) noexcept;

// One round at the runtime's clock: with no account, no usable target or a target that may not
// carry credentials, Idle without touching the database; with no installation key, or when the
// database cannot be opened, its retention pass fails or nothing is due, WaitForRetry;
// otherwise builds one batch of the due events, posts it through `transport` (content-type and
// accept "application/json", the bearer token when the target has one) and applies the reply.
// `cancel` is handed to the transport.
RoundOutcome upload_diagnostics_round(const DiagnosticsRuntime& runtime,
                                      net::HttpTransport& transport, std::stop_token cancel = {});

// How long to wait after a round: 900 s unless `pending_retry` (the round answered
// WaitForRetry); then until the earliest next attempt of a row tried before, clamped to 1..900 s
// (900 s when there is none or the database fails).
std::chrono::seconds next_diagnostic_attempt_time(const DiagnosticsRuntime& runtime,
                                                  bool pending_retry);

// The uploader loop on `transport`: runs rounds back to back while they answer RunAgain,
// otherwise waits for one wake-up message or the computed time. Ends when the channel is closed
// or `stop` is requested (a stop is noticed at the next wake-up, so whoever stops also wakes:
// `runtime.wake_uploader()`; a request in flight is cancelled).
// Nothing the loop's thread records while it runs wakes the loop (`UploaderThreadScope`).
void run_diagnostics_uploader(DiagnosticsWakeReceiver& receiver, const DiagnosticsRuntime& runtime,
                              net::HttpTransport& transport, std::stop_token stop = {});

// The same loop with its wait given: `wait(timeout)` ends at one wake-up message or after
// `timeout` and answers which (Closed ends the loop). Lets a test run the loop on a fake clock.
using UploaderWait = std::function<WakeWait(std::chrono::seconds timeout)>;
void run_diagnostics_uploader(const UploaderWait& wait, const DiagnosticsRuntime& runtime,
                              net::HttpTransport& transport, std::stop_token stop = {});

// The body of the "client-diagnostics-uploader" thread that `open_diagnostics_store` starts:
// builds one HTTP client (connect 5 s, whole request 15 s, no redirects) and runs the loop until
// the channel closes or the runtime's uploader stop is requested. Ends at once, silently, when
// no client can be built.
// `ca_file`, when not empty, names the PEM authorities the client trusts instead of the
// system's: the account runtime's own, for a test build run against TLS fakes of the services.
void diagnostics_uploader_thread(DiagnosticsWakeReceiver receiver,
                                 std::shared_ptr<DiagnosticsRuntime> runtime,
                                 std::string ca_file = {});

// The end of the application, before exit destroys the statics the uploader reads: stops the
// published runtime's uploader and waits for its thread, at most `kUploaderStopWait` (a request
// in flight is cancelled). True when no uploader runs any more (also when none was published).
inline constexpr std::chrono::milliseconds kUploaderStopWait{5000};
bool stop_diagnostics_uploader() noexcept;

}  // namespace orbel::desktop::diagnostics
