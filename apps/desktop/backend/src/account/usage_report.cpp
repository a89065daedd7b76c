/*
 * Sends the daily workspace-size report and gives the diagnostics uploader its address and token.
 * A background thread wakes every 300 seconds, and for a signed-in user the workspace is counted
 * under the repository lock and the report goes to a detached thread that posts it. Two key lists
 * in the runtime, one for queued and one for sending reports, stop the same account, day and
 * workspace from being reported twice: a key is claimed before the work, kept after success and
 * dropped after failure so that a later round can try again. Bodies, header values and tokens are
 * wiped on the early exits as well.
 */
#include "account/usage_report.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>
#include <utility>

#include "account/bindings.hpp"
#include "diagnostics/recording.hpp"
#include "diagnostics/runtime.hpp"
#include "orbel/core/base/thread.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/workspace/workspaces.hpp"

namespace orbel::desktop::account {
namespace {

using K = AccountErrorKind;

// The JSON names of the counts, matched by position with `DailyUsageReport::counts`. The list
// filled in `queue_daily_usage_report` must keep exactly this order: index 11, "activeTaskCount",
// takes `open_tasks`, for example. A swap compiles and reports wrong numbers without an error.
constexpr std::array<std::string_view, 19> kCountFields = {
    "documentCount",        "activeDocumentCount",    "archivedDocumentCount",
    "deletedDocumentCount", "blockCount",             "notebookCount",
    "sourceFileCount",      "readySourceFileCount",   "attachmentCount",
    "attachmentBytes",      "taskCount",              "activeTaskCount",
    "completedTaskCount",   "failedTaskCount",        "agentRunCount",
    "completedAgentRunCount", "agentModelCallCount",  "agentToolCallCount",
    "localAgentInvocationCount"};

// Accepts 1 to 8192 bytes. CR and LF are refused because they end a header line, so a value
// holding one could start another header; NUL is refused as well.
bool valid_header_value(std::string_view value) {
  return !value.empty() && value.size() <= 8192 && value.find('\0') == std::string_view::npos &&
         value.find('\n') == std::string_view::npos && value.find('\r') == std::string_view::npos;
}

}  // namespace

// Checks what can be checked locally first, then gets a token, and only then builds the request,
// so an oversized body or an unacceptable URL fails without asking for a token. HTTP statuses are
// not turned into errors here; only transport failures and a failed generation check are.
AccountResult<AuthorizedResponse> send_authorized_request(const AccountClientConfig& config,
                                                          AccountHttpMethod method,
                                                          const std::string& url,
                                                          std::string body,
                                                          std::vector<HeaderEntry> headers) {
  // Needed on each early return while `body` and `headers` still belong to this function. What has
  // moved into `request` is wiped by that type's destructor instead.
  auto wipe = [&] {
    wipe_text(body);
    for (auto& h : headers) wipe_text(h.value);
  };
  if (body.size() > kAccountRequestBodyLimit) {
    wipe();
    return std::unexpected(K::RequestTooLarge);
  }
  auto parsed = net::parse_url(url);
  if (!parsed || !check_service_url(*parsed, config.allow_loopback_http, false, true)) {
    wipe();
    return std::unexpected(K::NotConfigured);
  }
  // The grant carries both the token and the generation it belongs to; the generation is compared
  // again once the reply is in.
  auto grant = refresh_access_token(config, std::nullopt);
  if (!grant) {
    wipe();
    return std::unexpected(grant.error());
  }
  AccountHttpRequest request;
  request.url = parsed->href();
  request.method = method;
  request.headers = {{"authorization", "Bearer " + grant->access_token},
                     {"accept", "application/json"}};
  for (auto& header : headers) {
    if (!valid_header_value(header.value)) {
      // Clears the headers not yet moved and the body, which is why the body moves into the
      // request only after this loop.
      wipe();
      return std::unexpected(K::NotConfigured);  // the request wipes its own headers
    }
    request.headers.push_back(std::move(header));
  }
  request.body = std::move(body);
  request.timeout = std::chrono::seconds(120);
  request.response_limit = kAuthorizedResponseLimit;
  request.allow_loopback_http = config.allow_loopback_http;
  // Callers may pass a URL with a query, so the transport is told to let it through.
  request.allow_query = true;
  auto reply = config.transport->send(std::move(request));
  if (!reply) {
    // An oversized reply keeps its own error, because asking again would not make it smaller. The
    // other transport failures count as the service being unavailable.
    return std::unexpected(reply.error() == AccountTransportFailure::ResponseLimitExceeded
                               ? K::ResponseTooLarge
                               : K::Unavailable);
  }
  // The exchange may last up to 120 seconds, time enough for the sign-in to change. The reply is
  // handed on only if the gate still accepts the generation the token came from.
  ORBEL_TRY(check_grant_generation(*config.token_gate, grant->generation));
  return AuthorizedResponse{reply->status, std::move(reply->body), std::move(reply->content_type)};
}

// Answers true to exactly one caller per listed key; a key already present is refused whether its
// work is running or finished. The caller that gets true must later call `finish` or `drop`, or
// the entry stays in progress and can't be evicted.
bool UsageReportKeyList::claim(const std::string& key) {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.key == key) return false;
  }
  // Holds the list at 64 entries. The first finished entry, which is the oldest one since new
  // entries go to the end, makes room; with 64 entries all in progress the claim is refused. An
  // evicted key can be claimed again.
  if (entries_.size() >= 64) {
    auto idle = std::find_if(entries_.begin(), entries_.end(),
                             [](const Entry& e) { return !e.in_progress; });
    if (idle == entries_.end()) return false;
    entries_.erase(idle);
  }
  entries_.push_back({key, true});
  return true;
}

// Keeps the key in the list, so further claims of it fail, but makes the entry eligible for
// eviction.
void UsageReportKeyList::finish(const std::string& key) {
  std::lock_guard lock(mutex_);
  for (auto& e : entries_) {
    if (e.key == key) e.in_progress = false;
  }
}

// Forgets the key altogether, so the next claim of it succeeds.
void UsageReportKeyList::drop(const std::string& key) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
}

std::string usage_report_date(std::uint64_t unix_seconds) {
  // Shifting by 28,800 seconds before the division makes the day change at 16:00 UTC. For example
  // 57,599 gives day 0, 1970-01-01, while 57,600 gives 86,400 / 86,400 = day 1, 1970-01-02.
  const auto day = static_cast<std::int64_t>((unix_seconds + 28'800) / 86'400);
  const auto date = core::civil_from_days(day);
  char text[16];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(date.year),
                date.month, date.day);
  return text;
}

// Writes one flat object: date and workspace key first, then the 19 counts by name. The user id is
// left out and serves only the dedupe key.
std::string usage_report_body(const DailyUsageReport& report) {
  std::string out = R"({"reportDate":)";
  core::write_json_string(out, report.report_date);
  out += R"(,"workspaceKey":)";
  core::write_json_string(out, report.workspace_key);
  for (std::size_t i = 0; i < kCountFields.size(); ++i) {
    out += ",";
    core::write_json_string(out, kCountFields[i]);
    out += ":";
    core::write_json_i64(out, report.counts[i]);
  }
  out += "}";
  return out;
}

// Blocks for the whole exchange, so it runs on a thread of its own. A refused claim returns false
// without a diagnostic; a failure after the claim drops the key and leaves one.
bool send_daily_usage_report(AccountRuntime& runtime, const DailyUsageReport& report) {
  const std::string key = report.dedupe_key();
  if (!runtime.usage_reports_sending.claim(key)) return false;
  // Starts as success, and the branches below only ever store a failure. A branch that stores
  // nothing therefore means the report was accepted.
  AccountResult<void> outcome;
  auto config = runtime.client_config();
  if (!config) {
    outcome = std::unexpected(config.error());
  } else if (!is_wire_id(runtime.device_id)) {
    // Settles that the device id is well formed before it is sent as a header value.
    outcome = std::unexpected(K::NotConfigured);
  } else if (auto url = net::parse_url("/v1/analytics/client-daily", &config->gateway_origin);
             !url) {
    outcome = std::unexpected(K::NotConfigured);
  } else {
    auto reply = send_authorized_request(
        *config, AccountHttpMethod::Post, url->href(), usage_report_body(report),
        {{"content-type", "application/json"}, {"x-kez-device-id", runtime.device_id}});
    if (!reply) {
      outcome = std::unexpected(reply.error());
    } else if (reply->status == 200 || reply->status == 202) {
      // A 200 or 202 alone is not enough: the reply must be JSON with "accepted" set to the
      // boolean true. A 202 with {"accepted":false}, or with the string "true", ends as
      // InvalidResponse.
      bool accepted = false;
      if (require_json_content_type(reply->content_type)) {
        auto parsed = core::parse_json(reply->body);
        if (parsed && parsed->is_object()) {
          const auto* member = parsed->as_object().find("accepted");
          accepted = member != nullptr && member->is_bool() && member->as_bool();
        }
      }
      if (!accepted) outcome = std::unexpected(K::InvalidResponse);
    } else {
      const auto s = reply->status;
      outcome = std::unexpected(s == 401 || s == 403 || s == 404 || s == 409 || s == 422
                                    ? K::RequestRejected
                                : s == 429                ? K::RateLimited
                                : s >= 500 && s <= 599    ? K::Unavailable
                                                          : K::InvalidResponse);
    }
  }
  if (outcome) {
    runtime.usage_reports_sending.finish(key);
    return true;
  }
  runtime.usage_reports_sending.drop(key);
  runtime.report("account_analytics", "client_daily_metrics_deferred");
  return false;
}

// Returns silently whenever a precondition is missing; the scheduler comes back in the next round.
// The key is complete only after the workspace id is known, so the counting comes before the
// claim.
void queue_daily_usage_report(commands::AppState& state, AccountRuntime& runtime,
                              const std::string& user_id) {
  const auto now = runtime.clock();
  if (!now) return;
  DailyUsageReport report;
  report.user_id = user_id;
  report.report_date = usage_report_date(*now);
  std::string remote_workspace_id;
  {
    // Held for the profile check and the counting together, so both see the same repository, and
    // released before the thread starts, so no network wait happens under it.
    auto repository = state.document_repository.lock();
    if (!repository) return;
    auto profile = storage::get_profile_state(**repository);
    // Only an unlocked account workspace of this user, bound to the cloud, is reported.
    if (!profile || profile->profile_kind != storage::StoredProfileKind::Account ||
        profile->lock_status != storage::ProfileLockStatus::Unlocked ||
        profile->account_user_id != user_id || !profile->remote_workspace_id) {
      return;
    }
    remote_workspace_id = *profile->remote_workspace_id;
    auto counts = storage::count_workspace_records(
        **repository, (*repository)->default_workspace_id(), report.report_date);
    if (!counts) return;
    const auto& c = *counts;
    report.counts = {c.documents, c.active_documents, c.archived_documents, c.deleted_documents,
                     c.blocks, c.notebooks, c.knowledge_source_files,
                     c.ready_knowledge_source_files, c.attachments, c.attachment_bytes, c.tasks,
                     c.open_tasks, c.completed_tasks, c.failed_tasks, c.task_runs_started,
                     c.task_runs_completed, c.model_turns, c.tool_calls,
                     c.local_agent_invocations};
  }
  // Only the hash of the remote workspace id goes into the report and the key.
  report.workspace_key = "sha256:" + core::sha256_hex(remote_workspace_id);
  const std::string key = report.dedupe_key();
  // Later rounds on the same day stop here, while a report is under way or after it was accepted.
  // A new date makes a new key.
  if (!runtime.usage_reports_queued.claim(key)) return;
  // The runtime lives until the process ends; nobody waits for the sending thread.
  std::thread([&runtime, report = std::move(report), key] {
    if (send_daily_usage_report(runtime, report)) {
      runtime.usage_reports_queued.finish(key);
    } else {
      runtime.usage_reports_queued.drop(key);
    }
  }).detach();
}

// The detached loop never ends and holds `app` by reference, so `app` must live as long as the
// process.
void start_client_analytics_scheduler(shell::App& app) {
  auto started = core::spawn_named_thread(
      core::ThreadOptions{.name = "kez-orbel-client-analytics"}, [&app] {
        while (true) {
          // Sleeping first puts the earliest report five minutes after the start.
          std::this_thread::sleep_for(std::chrono::seconds(300));
          // Looked up anew in each round, so states that are registered or configured after the
          // thread started are still picked up.
          auto* state = app.try_state<commands::AppState>();
          auto* account = app.try_state<AccountRuntimeState>();
          if (state == nullptr || account == nullptr || !account->runtime) continue;
          if (auto user = current_session_identity(*account->runtime)) {
            queue_daily_usage_report(*state, *account->runtime, *user);
          }
        }
      });
  if (!started) {
    (void)diagnostics::record_background_diagnostic("account_analytics",
                                                    "client_metrics_scheduler_start_failed");
    return;
  }
  started->detach();
}

}  // namespace orbel::desktop::account

namespace orbel::desktop::account {

DiagnosticsUploadTarget::~DiagnosticsUploadTarget() {
  if (access_token) wipe_text(*access_token);
}

// Distinguishes no target from a target without a token: without a client or a valid URL there is
// nothing, while a missing, expiring or unreadable credential still yields the URL for an upload
// without authorization.
std::optional<DiagnosticsUploadTarget> client_diagnostics_target(AccountRuntime& runtime) {
  if (!runtime.client) return std::nullopt;
  const AccountClientConfig& config = *runtime.client;
  auto url = net::parse_url(kClientDiagnosticsPath, &config.gateway_origin);
  if (!url) return std::nullopt;
  DiagnosticsUploadTarget target;
  target.url = url->href();
  std::optional<StoredAccountCredentials> credentials;
  {
    // The refresh flags and the stored credentials are read under one lock, so the flags still
    // hold for the credentials loaded. No refresh is started from here.
    std::lock_guard gate(config.token_gate->mutex);
    const auto& fields = config.token_gate->fields;
    if (!fields.refresh_in_flight && !fields.reauthentication_required) {
      if (auto loaded = config.credential_store->load(); loaded && *loaded) {
        credentials = std::move(**loaded);
      }
    }
  }
  if (!credentials) return target;
  const auto now = config.clock ? config.clock() : std::nullopt;
  if (!now) return target;
  // Adds the minute of margin without wrapping near the maximum. With now = 1000, a token expiring
  // at 1060 is withheld, since 1060 < 1060 is false, and one expiring at 1061 is given out.
  const std::uint64_t soon = *now > std::numeric_limits<std::uint64_t>::max() - 60
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : *now + 60;
  if (soon < credentials->access_expires_at) target.access_token = credentials->access_token;
  return target;
}

namespace {

// Adapts the runtime to the interface the uploader knows, and its shared ownership keeps the
// runtime alive as long as the uploader holds this object. The target is worked out anew on each
// call.
class RuntimeDiagnosticsAccount final : public diagnostics::DiagnosticsAccount {
 public:
  explicit RuntimeDiagnosticsAccount(std::shared_ptr<AccountRuntime> runtime)
      : runtime_(std::move(runtime)) {}

  std::optional<diagnostics::ClientDiagnosticsTarget> post_client_diagnostics() const override {
    auto target = client_diagnostics_target(*runtime_);
    if (!target) return std::nullopt;
    // The token moves on to the uploader's type, so the wipe in the destructor of `target` does
    // not reach it.
    return diagnostics::ClientDiagnosticsTarget{std::move(target->url),
                                                std::move(target->access_token)};
  }

 private:
  std::shared_ptr<AccountRuntime> runtime_;
};

}  // namespace

std::shared_ptr<diagnostics::DiagnosticsAccount> diagnostics_account(
    std::shared_ptr<AccountRuntime> runtime) {
  return std::make_shared<RuntimeDiagnosticsAccount>(std::move(runtime));
}

}  // namespace orbel::desktop::account
