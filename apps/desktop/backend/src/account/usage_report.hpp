#pragma once
// Requests on behalf of the signed-in user, and the daily usage report: once a day, while an
// account is signed in and the open workspace is bound to it, how large the workspace is and
// how much agent work it saw. Sent at most once per account, day and workspace in a run;
// failures only leave a diagnostic.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "account/runtime.hpp"
#include "command/app_state.hpp"
#include "orbel/shell/app.hpp"

namespace orbel::desktop::diagnostics {
class DiagnosticsAccount;
}

namespace orbel::desktop::account {

struct AuthorizedResponse {
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::string> content_type;
};

inline constexpr std::size_t kAccountRequestBodyLimit = 16'777'216;
inline constexpr std::uint64_t kAuthorizedResponseLimit = 33'554'432;

// The general request for the signed-in user: bearer token, accept JSON, then the caller's
// headers; every status is answered, the caller handles it.
AccountResult<AuthorizedResponse> send_authorized_request(const AccountClientConfig& config,
                                                          AccountHttpMethod method,
                                                          const std::string& url,
                                                          std::string body,
                                                          std::vector<HeaderEntry> headers);

// Where the diagnostics uploader sends its batches, and the access token it may add as a bearer
// authorization (none while a refresh runs, a sign-in is needed, or the token expires within a
// minute).
struct DiagnosticsUploadTarget {
  std::string url;
  std::optional<std::string> access_token;
  DiagnosticsUploadTarget() = default;
  DiagnosticsUploadTarget(DiagnosticsUploadTarget&&) = default;
  DiagnosticsUploadTarget& operator=(DiagnosticsUploadTarget&&) = default;
  ~DiagnosticsUploadTarget();
};
inline constexpr std::string_view kClientDiagnosticsPath = "/v1/client-diagnostics";
// Nothing when the runtime is not configured.
std::optional<DiagnosticsUploadTarget> client_diagnostics_target(AccountRuntime& runtime);
// The diagnostics uploader's view of the account: `client_diagnostics_target` of `runtime`.
std::shared_ptr<diagnostics::DiagnosticsAccount> diagnostics_account(
    std::shared_ptr<AccountRuntime> runtime);

struct DailyUsageReport {
  std::string user_id;
  std::string report_date;    // UTC+8, "%Y-%m-%d"
  std::string workspace_key;  // "sha256:" + hex of the remote workspace id
  std::array<std::int64_t, 19> counts{};
  std::string dedupe_key() const { return user_id + ":" + report_date + ":" + workspace_key; }
};

// "YYYY-MM-DD" of `unix_seconds` + 8 hours.
std::string usage_report_date(std::uint64_t unix_seconds);
std::string usage_report_body(const DailyUsageReport& report);

// Answers whether the gateway accepted the report.
bool send_daily_usage_report(AccountRuntime& runtime, const DailyUsageReport& report);
void queue_daily_usage_report(commands::AppState& state, AccountRuntime& runtime,
                              const std::string& user_id);

// Starts "kez-orbel-client-analytics": every 300 seconds, a report for the signed-in user.
void start_client_analytics_scheduler(shell::App& app);

}  // namespace orbel::desktop::account
