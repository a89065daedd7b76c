#include "account/sign_in.hpp"

#include <array>
#include <limits>
#include <span>
#include <utility>

#include "orbel/core/base/random.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/crypto/base64.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/json/json_writer.hpp"

#ifndef KEZ_ORBEL_VERSION
#define KEZ_ORBEL_VERSION "0.0.0"
#endif

namespace orbel::desktop::account {

struct NativeCodeChallengeResponse {
  bool ok = false;
  std::string expires_at;
  std::optional<std::string> code;
};
struct NativeAuthorizationResponse {
  std::string redirect_uri;
};
struct AccountApiErrorBody {
  std::string code;
  std::string message;
  std::string request_id;
};
struct AccountApiErrorEnvelope {
  AccountApiErrorBody error;
};

const core::JsonRecord<NativeCodeChallengeResponse>& challenge_record();
const core::JsonRecord<NativeAuthorizationResponse>& authorization_response_record();
const core::JsonRecord<AccountApiErrorBody>& error_body_record();
const core::JsonRecord<AccountApiErrorEnvelope>& error_envelope_record();

}  // namespace orbel::desktop::account

namespace orbel::core {
template <>
struct JsonCodec<desktop::account::NativeCodeChallengeResponse>
    : JsonRecordCodec<desktop::account::NativeCodeChallengeResponse,
                      &desktop::account::challenge_record> {};
template <>
struct JsonCodec<desktop::account::NativeAuthorizationResponse>
    : JsonRecordCodec<desktop::account::NativeAuthorizationResponse,
                      &desktop::account::authorization_response_record> {};
template <>
struct JsonCodec<desktop::account::AccountApiErrorBody>
    : JsonRecordCodec<desktop::account::AccountApiErrorBody,
                      &desktop::account::error_body_record> {};
template <>
struct JsonCodec<desktop::account::AccountApiErrorEnvelope>
    : JsonRecordCodec<desktop::account::AccountApiErrorEnvelope,
                      &desktop::account::error_envelope_record> {};
}  // namespace orbel::core

namespace orbel::desktop::account {

const core::JsonRecord<NativeCodeChallengeResponse>& challenge_record() {
  using namespace core::json;
  static const core::JsonRecord<NativeCodeChallengeResponse> record{
      "NativeCodeChallengeResponse", required("ok", &NativeCodeChallengeResponse::ok),
      required("expiresAt", &NativeCodeChallengeResponse::expires_at),
      optional("code", &NativeCodeChallengeResponse::code), deny_unknown_fields};
  return record;
}
const core::JsonRecord<NativeAuthorizationResponse>& authorization_response_record() {
  using namespace core::json;
  static const core::JsonRecord<NativeAuthorizationResponse> record{
      "NativeAuthorizationResponse",
      required("redirectUri", &NativeAuthorizationResponse::redirect_uri), deny_unknown_fields};
  return record;
}
const core::JsonRecord<AccountApiErrorBody>& error_body_record() {
  using namespace core::json;
  static const core::JsonRecord<AccountApiErrorBody> record{
      "AccountApiErrorBody", required("code", &AccountApiErrorBody::code),
      required("message", &AccountApiErrorBody::message),
      required("requestId", &AccountApiErrorBody::request_id), deny_unknown_fields};
  return record;
}
const core::JsonRecord<AccountApiErrorEnvelope>& error_envelope_record() {
  using namespace core::json;
  static const core::JsonRecord<AccountApiErrorEnvelope> record{
      "AccountApiErrorEnvelope", required("error", &AccountApiErrorEnvelope::error),
      deny_unknown_fields};
  return record;
}

namespace {

using K = AccountErrorKind;

std::string random_pkce_token() {
  std::array<std::uint8_t, 32> raw{};
  core::secure_random_fill(raw);
  std::string token = core::base64url_encode_unpadded(raw);
  core::secure_wipe(std::span<std::uint8_t>(raw));
  return token;
}

std::string code_challenge_of(std::string_view verifier) {
  auto digest = core::sha256(verifier);
  return core::base64url_encode_unpadded(digest);
}

bool valid_phone(std::string_view phone) {
  if (phone.size() != 11 || phone[0] != '1') return false;
  for (char c : phone) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool all_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool valid_authorization_code(std::string_view code) {
  if (code.size() < 16 || code.size() > 8192) return false;
  for (char c : code) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b > 0x7E) return false;
  }
  return true;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  unsigned char diff = static_cast<unsigned char>(a.size() ^ b.size());
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0 && a.size() == b.size();
}

void expire_login_flow(AccountRuntime& runtime) {
  auto now = runtime.clock();
  auto& flow = runtime.state.pending_login_flow;
  if (now && flow && *now >= flow->expires_at) flow.reset();
}

std::string authorization_json(const PendingLoginFlow& flow) {
  std::string out = R"({"responseType":"code","clientId":)";
  core::write_json_string(out, kAccountClientId);
  out += R"(,"redirectUri":)";
  core::write_json_string(out, flow.redirect_uri);
  out += R"(,"scope":)";
  core::write_json_string(out, kFullAccountScope);
  out += R"(,"state":)";
  core::write_json_string(out, flow.state);
  out += R"(,"codeChallenge":)";
  core::write_json_string(out, flow.code_challenge);
  out += R"(,"codeChallengeMethod":"S256"})";
  return out;
}

// The look-ups both SMS calls make before they send: configuration, flow, expiry, epoch.
AccountResult<std::pair<AccountClientConfig, PendingLoginFlow>> prepare_sms_call(
    AccountRuntime& runtime, std::string_view flow_id) {
  auto config = ORBEL_TRY(runtime.client_config());
  auto flow = ORBEL_TRY(pending_login_flow(runtime, flow_id));
  auto now = runtime.clock();
  if (!now) return std::unexpected(K::StateUnavailable);
  if (*now >= flow.expires_at) return std::unexpected(K::LoginFlowExpired);
  auto epoch = ORBEL_TRY(read_revocation_epoch(*config.token_gate));
  if (epoch != flow.revocation_epoch) return std::unexpected(K::SessionChanged);
  return std::pair{std::move(config), std::move(flow)};
}

void mark_reauthentication_required(AccountRuntime& runtime, bool storage_none) {
  std::lock_guard lock(runtime.state_mutex);
  auto& state = runtime.state;
  state.credential_status = CredentialStatus::ReauthenticationRequired;
  state.credential_issue = false;
  state.access_expires_at.reset();
  state.refresh_expires_at.reset();
  if (storage_none) state.credential_storage = CredentialStorage::None;
}

}  // namespace

AccountResult<void> ensure_no_pending_logout(AccountRuntime& runtime) {
  std::lock_guard lock(runtime.state_mutex);
  if (runtime.state.logout_pending()) return std::unexpected(K::SessionChanged);
  return {};
}

AccountResult<StartAccountLoginResult> begin_loopback_login(AccountRuntime& runtime,
                                                            bool allow_account_switch) {
  auto config = ORBEL_TRY(runtime.client_config());
  {
    std::unique_lock transition(runtime.transition);
    ORBEL_TRY(ensure_no_pending_logout(runtime));
  }
  std::unique_lock start(runtime.login_start, std::try_to_lock);
  if (!start.owns_lock()) return std::unexpected(K::SessionChanged);
  auto redirect = net::parse_url(kLoginRedirectUri);
  if (!redirect || redirect->scheme != "http" || !redirect->username.empty() ||
      !redirect->password.empty() || redirect->path != "/oauth2/callback" || redirect->query ||
      redirect->fragment || !redirect->port || redirect->host != "127.0.0.1") {
    return std::unexpected(K::NotConfigured);
  }
  PendingLoginFlow flow;
  flow.redirect_uri = std::string(kLoginRedirectUri);
  flow.code_verifier = random_pkce_token();
  flow.state = random_pkce_token();
  flow.code_challenge = code_challenge_of(flow.code_verifier);
  auto now = runtime.clock();
  if (!now || *now > std::numeric_limits<std::uint64_t>::max() - 601) {
    return std::unexpected(K::StateUnavailable);
  }
  flow.expires_at = *now + 600;
  auto id = core::parse_uuid(core::new_uuid_v7_string());
  if (!id) return std::unexpected(K::StateUnavailable);
  flow.flow_id = *id;
  auto epoch = ORBEL_TRY(read_revocation_epoch(*config.token_gate));
  flow.revocation_epoch = epoch;
  std::lock_guard lock(runtime.state_mutex);
  expire_login_flow(runtime);
  if (runtime.state.pending_login_flow) return std::unexpected(K::SessionChanged);
  if (!allow_account_switch && runtime.state.session) {
    flow.expected_account = runtime.state.session->user.id;
  }
  StartAccountLoginResult result{flow.flow_id.to_string(), flow.expires_at};
  runtime.state.pending_login_flow = std::move(flow);
  return result;
}

AccountResult<PendingLoginFlow> pending_login_flow(AccountRuntime& runtime,
                                                   std::string_view flow_id) {
  auto id = core::parse_uuid(flow_id);
  if (!id) return std::unexpected(K::LoginFlowExpired);
  std::lock_guard lock(runtime.state_mutex);
  if (!runtime.clock()) return std::unexpected(K::StateUnavailable);
  expire_login_flow(runtime);
  const auto& flow = runtime.state.pending_login_flow;
  if (!flow || flow->flow_id != *id) return std::unexpected(K::LoginFlowExpired);
  return *flow;
}

bool login_flow_is_pending(AccountRuntime& runtime, std::string_view flow_id) {
  auto id = core::parse_uuid(flow_id);
  if (!id) return false;
  std::lock_guard lock(runtime.state_mutex);
  expire_login_flow(runtime);
  const auto& flow = runtime.state.pending_login_flow;
  return flow && flow->flow_id == *id;
}

AccountResult<void> cancel_login_flow(AccountRuntime& runtime, std::string_view flow_id) {
  auto id = core::parse_uuid(flow_id);
  if (!id) return std::unexpected(K::LoginFlowExpired);
  std::lock_guard lock(runtime.state_mutex);
  auto& flow = runtime.state.pending_login_flow;
  if (!flow || flow->flow_id != *id) return std::unexpected(K::LoginFlowExpired);
  flow.reset();
  return {};
}

AccountResult<std::string> complete_login_from_redirect(AccountRuntime& runtime,
                                                        const PendingLoginFlow& flow,
                                                        std::string_view redirect_url) {
  if (redirect_url.size() > 2048) return std::unexpected(K::InvalidResponse);
  auto url = net::parse_url(redirect_url);
  if (!url) return std::unexpected(K::InvalidResponse);
  auto expected = net::parse_url(flow.redirect_uri);
  if (!expected || url->scheme != expected->scheme || url->host != expected->host ||
      url->port != expected->port || url->path != expected->path ||
      url->username != expected->username || url->password != expected->password ||
      url->fragment) {
    return std::unexpected(K::InvalidCallback);
  }
  std::optional<std::string> code, state;
  for (auto& [key, value] : net::parse_form_urlencoded(url->query.value_or(""))) {
    auto* slot = key == "code" ? &code : key == "state" ? &state : nullptr;
    if (slot == nullptr || slot->has_value()) return std::unexpected(K::InvalidCallback);
    *slot = std::move(value);
  }
  if (!code) return std::unexpected(K::LoginDenied);
  if (!state) return std::unexpected(K::CallbackStateMismatch);
  if (!valid_authorization_code(*code)) return std::unexpected(K::InvalidResponse);
  if (!constant_time_equal(*state, flow.state)) return std::unexpected(K::CallbackStateMismatch);

  auto config_result = ORBEL_TRY(runtime.client_config());
  const AccountClientConfig config = std::move(config_result);
  auto body = encode_form_body({{"grant_type", "authorization_code"},
                                {"client_id", kAccountClientId},
                                {"code", *code},
                                {"redirect_uri", flow.redirect_uri},
                                {"code_verifier", flow.code_verifier}});
  wipe_text(*code);
  if (!body) return std::unexpected(body.error());
  auto reply =
      post_account_form(config, "/api/account/oauth/token", std::move(*body), kAccountApiTimeout);
  if (!reply) {
    return std::unexpected(reply.error() == AccountTransportFailure::ResponseLimitExceeded
                               ? K::ResponseTooLarge
                               : K::Unavailable);
  }
  auto credentials = ORBEL_TRY(accept_token_response(config, *reply));
  // From here on a failure throws the fresh refresh token away at the service.
  auto discard = [&](AccountErrorKind kind) -> AccountResult<std::string> {
    (void)send_revoke_form(config, credentials.refresh_token);
    return std::unexpected(kind);
  };
  if (!scope_set_matches(credentials.scope, kFullAccountScope)) {
    return discard(K::InvalidResponse);
  }
  auto storage = install_new_credentials(config, credentials, flow.revocation_epoch);
  if (!storage) return discard(storage.error());
  if (auto consumed = cancel_login_flow(runtime, flow.flow_id.to_string()); !consumed) {
    (void)revoke_refresh_token(config);
    return std::unexpected(consumed.error());
  }
  auto me = fetch_account_me(config);
  if (!me) {
    (void)revoke_refresh_token(config);
    return std::unexpected(me.error());
  }
  std::unique_lock transition(runtime.transition);
  ORBEL_TRY(ensure_no_pending_logout(runtime));
  if (flow.expected_account && *flow.expected_account != me->user.id) {
    (void)revoke_refresh_token(config);
    mark_reauthentication_required(runtime, false);
    return std::unexpected(K::AccountMismatch);
  }
  CredentialSummary summary{credentials.scope, credentials.access_expires_at,
                            credentials.refresh_expires_at, credentials.refreshable, *storage};
  auto view = install_account_session(runtime, *me, summary);
  if (!view) {
    (void)revoke_refresh_token(config);
    mark_reauthentication_required(runtime, true);
    return std::unexpected(view.error());
  }
  register_gateway_device_or_defer(runtime);
  return view;
}

AccountErrorKind map_login_error_response(const AccountHttpResponse& reply, bool verification) {
  if (reply.status >= 500) return K::Unavailable;
  std::optional<std::string> code;
  if (content_type_begins_with_json(reply.content_type)) {
    if (auto envelope = core::read_json<AccountApiErrorEnvelope>(reply.body)) {
      code = envelope->error.code;
    }
  }
  if (code) {
    if (*code == "ACCOUNT_CODE_INVALID" || *code == "ACCOUNT_CODE_ATTEMPTS_EXCEEDED") {
      return K::CodeInvalid;
    }
    if (*code == "ACCOUNT_RATE_LIMITED") return K::RateLimited;
    if (*code == "ACCOUNT_LOGIN_FLOW_EXPIRED" || *code == "ACCOUNT_LOGIN_REQUEST_MISMATCH") {
      return K::LoginFlowExpired;
    }
  }
  if (reply.status == 429) return K::RateLimited;
  if (code && *code == "ACCOUNT_NATIVE_AUTH_DISABLED") return K::NotConfigured;
  if (code && *code == "ACCOUNT_SIGNUP_NOT_ALLOWED") return K::SignupNotAllowed;
  if (reply.status == 400) return verification ? K::CodeInvalid : K::RequestRejected;
  if (reply.status == 403) return K::SignupNotAllowed;
  if (reply.status == 410) return K::LoginFlowExpired;
  return K::RequestRejected;
}

AccountResult<std::string> request_sms_login_code(AccountRuntime& runtime,
                                                  std::string_view flow_id,
                                                  std::string_view phone) {
  if (!valid_phone(phone)) return std::unexpected(K::RequestRejected);
  auto prepared = ORBEL_TRY(prepare_sms_call(runtime, flow_id));
  auto& [config, flow] = prepared;
  std::string body = R"({"authorization":)" + authorization_json(flow) + R"(,"phone":)";
  core::write_json_string(body, phone);
  body += "}";
  auto reply = ORBEL_TRY(
      post_account_json(config, "/api/account/oauth/native/sms/request", std::move(body)));
  if (reply.status != 200) return std::unexpected(map_login_error_response(reply, false));
  ORBEL_TRY(require_no_store_token_response(reply));
  auto challenge = core::read_json<NativeCodeChallengeResponse>(reply.body);
  if (!challenge || !challenge->ok || challenge->expires_at.size() > 64 ||
      !core::parse_rfc3339(challenge->expires_at) ||
      (challenge->code && challenge->code->size() > 16)) {
    return std::unexpected(K::InvalidResponse);
  }
  return std::move(challenge->expires_at);
}

AccountResult<std::string> complete_sms_login(AccountRuntime& runtime, std::string_view flow_id,
                                              std::string_view phone, std::string_view code) {
  if (!valid_phone(phone)) return std::unexpected(K::RequestRejected);
  if (code.size() < 4 || code.size() > 8 || !all_digits(code)) {
    return std::unexpected(K::CodeInvalid);
  }
  auto prepared = ORBEL_TRY(prepare_sms_call(runtime, flow_id));
  auto& [config, flow] = prepared;
  std::string body = R"({"authorization":)" + authorization_json(flow) + R"(,"phone":)";
  core::write_json_string(body, phone);
  body += R"(,"code":)";
  core::write_json_string(body, code);
  body += R"(,"deviceName":)";
  core::write_json_string(body, kDeviceName);
  body += "}";
  auto reply =
      ORBEL_TRY(post_account_json(config, "/api/account/oauth/native/sms/verify", std::move(body)));
  if (reply.status != 200) return std::unexpected(map_login_error_response(reply, true));
  ORBEL_TRY(require_no_store_token_response(reply));
  auto answer = core::read_json<NativeAuthorizationResponse>(reply.body);
  if (!answer) return std::unexpected(K::InvalidResponse);
  return complete_login_from_redirect(runtime, flow, answer->redirect_uri);
}

std::string_view gateway_device_platform() { return "Windows"; }

AccountResult<void> register_gateway_device(const AccountClientConfig& config,
                                            std::string_view device_id,
                                            std::optional<std::chrono::nanoseconds> limit) {
  if (!is_wire_id(device_id)) return std::unexpected(K::NotConfigured);
  std::optional<Deadline> deadline;
  if (limit) {
    if (*limit <= std::chrono::nanoseconds::zero()) {
      return std::unexpected(K::AgentTimeLimitExceeded);
    }
    deadline = std::chrono::steady_clock::now() + *limit;
  }
  auto grant = ORBEL_TRY(refresh_access_token(config, deadline));
  auto url = net::parse_url("/v1/devices", &config.gateway_origin);
  if (!url) return std::unexpected(K::NotConfigured);
  std::string body = R"({"appVersion":)";
  core::write_json_string(body, KEZ_ORBEL_VERSION);
  body += R"(,"deviceId":)";
  core::write_json_string(body, device_id);
  body += R"(,"name":)";
  core::write_json_string(body, kDeviceName);
  body += R"(,"platform":)";
  core::write_json_string(body, gateway_device_platform());
  body += "}";
  AccountHttpRequest request;
  request.url = url->href();
  request.method = AccountHttpMethod::Post;
  request.headers = {{"authorization", "Bearer " + grant.access_token},
                     {"content-type", "application/json"},
                     {"accept", "application/json"}};
  request.body = std::move(body);
  request.response_limit = kAccountApiResponseLimit;
  request.allow_loopback_http = config.allow_loopback_http;
  bool short_deadline = false;
  if (deadline) {
    const auto left = *deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      return std::unexpected(K::AgentTimeLimitExceeded);
    }
    short_deadline = left <= kAccountApiTimeout;
    request.timeout = std::min<std::chrono::nanoseconds>(left, kAccountApiTimeout);
  }
  auto reply = config.transport->send(std::move(request));
  if (!reply) {
    if (reply.error() == AccountTransportFailure::TimedOut && short_deadline) {
      return std::unexpected(K::AgentTimeLimitExceeded);
    }
    return std::unexpected(reply.error() == AccountTransportFailure::ResponseLimitExceeded
                               ? K::ResponseTooLarge
                               : K::GatewayUnavailable);
  }
  ORBEL_TRY(check_grant_generation(*config.token_gate, grant.generation));
  switch (reply->status) {
    case 200: {
      ORBEL_TRY(require_json_content_type(reply->content_type));
      auto parsed = core::parse_json(reply->body);
      if (!parsed || !parsed->is_object()) return std::unexpected(K::InvalidResponse);
      const auto* device = parsed->as_object().find("device");
      if (device == nullptr || !device->is_object()) return std::unexpected(K::InvalidResponse);
      return {};
    }
    case 401:
      return std::unexpected(K::GatewayRequestRejected);
    case 403:
      return std::unexpected(K::AgentAccessDenied);
    case 429:
      return std::unexpected(K::AgentRateLimited);
    default:
      if (reply->status >= 500 && reply->status <= 599) {
        return std::unexpected(K::GatewayUnavailable);
      }
      return std::unexpected(K::GatewayRequestRejected);
  }
}

void register_gateway_device_or_defer(AccountRuntime& runtime) {
  auto config = runtime.client_config();
  if (!config || !register_gateway_device(*config, runtime.device_id, std::nullopt)) {
    runtime.report("account_gateway", "gateway_device_registration_deferred");
  }
}

}  // namespace orbel::desktop::account
