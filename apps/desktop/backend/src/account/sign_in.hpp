#pragma once
// Sign-in by SMS code: a native OAuth authorization-code flow with PKCE. No browser is opened and
// no port is listened on; the redirect URI is only sent and then compared with the redirect URL
// the account service answers the code verification with.

#include <chrono>
#include <optional>
#include <string>

#include "account/runtime.hpp"

namespace orbel::desktop::account {

inline constexpr std::string_view kLoginRedirectUri = "http://127.0.0.1:49152/oauth2/callback";
inline constexpr std::string_view kDeviceName = "Kez Orbel PC";

struct StartAccountLoginResult {
  std::string flow_id;
  std::uint64_t expires_at = 0;
};

AccountResult<StartAccountLoginResult> begin_loopback_login(AccountRuntime& runtime,
                                                            bool allow_account_switch);
AccountResult<PendingLoginFlow> pending_login_flow(AccountRuntime& runtime,
                                                   std::string_view flow_id);
bool login_flow_is_pending(AccountRuntime& runtime, std::string_view flow_id);
AccountResult<void> cancel_login_flow(AccountRuntime& runtime, std::string_view flow_id);
AccountResult<void> ensure_no_pending_logout(AccountRuntime& runtime);

// The session view of the new session.
AccountResult<std::string> complete_login_from_redirect(AccountRuntime& runtime,
                                                        const PendingLoginFlow& flow,
                                                        std::string_view redirect_url);

// The service's expiresAt text, unchanged.
AccountResult<std::string> request_sms_login_code(AccountRuntime& runtime,
                                                  std::string_view flow_id,
                                                  std::string_view phone);
AccountResult<std::string> complete_sms_login(AccountRuntime& runtime, std::string_view flow_id,
                                              std::string_view phone, std::string_view code);
AccountErrorKind map_login_error_response(const AccountHttpResponse& reply, bool verification);

// Announces this installation to the model gateway with the account's access token.
AccountResult<void> register_gateway_device(const AccountClientConfig& config,
                                            std::string_view device_id,
                                            std::optional<std::chrono::nanoseconds> limit);
// After a sign-in or restore: a failure is only recorded.
void register_gateway_device_or_defer(AccountRuntime& runtime);

// The platform the gateway is told about. The gateway's device records know this application by
// one fixed platform text, whatever the build runs on.
std::string_view gateway_device_platform();

}  // namespace orbel::desktop::account
