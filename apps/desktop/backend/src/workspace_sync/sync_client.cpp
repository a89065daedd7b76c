/*
 * Builds the connection to the sync service and carries its requests and replies. The service
 * origin and both ids are checked before a `SyncServiceConnection` is handed out; `send` then
 * resolves each path against that origin and passes the request to the account's authorized
 * transport. `check_json_reply` sorts replies by status and content type, and `sync_remote_error`
 * turns a refused one into a `SyncError` from its JSON code.
 */
#include "workspace_sync/sync_client.hpp"

#include <algorithm>
#include <utility>

#include "account/records.hpp"
#include "orbel/core/json/json_record.hpp"
#include "workspace_sync/sync_client_internal.hpp"

namespace orbel::desktop::workspace_sync {

// The service's error replies: {"error":{"code":C}}; other members are skipped.
struct RemoteError {
  std::string code;
};
struct ErrorBody {
  RemoteError error;
};

namespace {

// The record is a function-local static, built on first use and shared by all threads afterwards.
const core::JsonRecord<RemoteError>& remote_error_record() {
  using namespace core::json;
  static const core::JsonRecord<RemoteError> record{"RemoteError",
                                                    required("code", &RemoteError::code)};
  return record;
}

// Declared ahead of its definition because the codec below names it as a template argument, while
// the definition in turn needs the codec of `RemoteError`.
const core::JsonRecord<ErrorBody>& error_body_record();

}  // namespace
}  // namespace orbel::desktop::workspace_sync

namespace orbel::core {
template <>
struct JsonCodec<desktop::workspace_sync::RemoteError>
    : JsonRecordCodec<desktop::workspace_sync::RemoteError,
                      &desktop::workspace_sync::remote_error_record> {};
template <>
struct JsonCodec<desktop::workspace_sync::ErrorBody>
    : JsonRecordCodec<desktop::workspace_sync::ErrorBody,
                      &desktop::workspace_sync::error_body_record> {};
}  // namespace orbel::core

namespace orbel::desktop::workspace_sync {
namespace {

// Must follow the codec specializations: the "error" member is itself a `RemoteError` and is read
// through its codec.
const core::JsonRecord<ErrorBody>& error_body_record() {
  using namespace core::json;
  static const core::JsonRecord<ErrorBody> record{"ErrorBody",
                                                  required("error", &ErrorBody::error)};
  return record;
}

constexpr std::uint32_t kUpgradeVersion = 4;  // one above the highest envelope version we read

// Limits what a reply can put into an error: "QUOTA_2" passes, while "quota", "A-B" or 81 letters
// are dropped in favour of the general code.
bool is_remote_code(std::string_view code) {
  if (code.empty() || code.size() > 80) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string_view trim_ascii_blanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The origin's checks, in their order: no user name, no password, no query, no fragment, a
// host, the root path, https (plain http is refused, loopback too).
bool is_service_origin(const net::Url& url) {
  return url.username.empty() && url.password.empty() && !url.query && !url.fragment &&
         !url.host.empty() && url.path == "/" && url.scheme == "https";
}

}  // namespace

// `max` is inclusive. The ranges are spelled out so that the result does not depend on the locale
// and bytes above ASCII are refused.
bool is_sync_id(std::string_view text, std::size_t max) noexcept {
  if (text.empty() || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
  });
}

SyncHeaderList public_share_version_header() { return {{"x-kez-public-share-version", "2"}}; }

SyncHeaderList murlo_preference_version_header() {
  return {{"x-kez-murlo-preference-version", "1"}};
}

SyncServiceClient::~SyncServiceClient() = default;

// The origin is judged before the ids, so a bad origin gives a configuration error even when an id
// is bad too.
SyncResult<std::optional<SyncServiceConnection>> new_sync_service_client_with_origin(
    account::AccountClientConfig transport, std::string user_id, std::string device_id,
    std::string_view built_in_origin) {
  // A set variable is taken as it is; only unset, non-UTF-8 or blank falls back.
  const std::string text = account::read_service_origin(kSyncUrlVariable, built_in_origin);
  // Trimming serves this test only; the text is parsed below as it was read.
  if (account::trim_unicode_blanks(text).empty()) {
    return std::optional<SyncServiceConnection>{};  // the built-in origin is blank
  }
  auto origin = net::parse_url(text);
  if (!origin || !is_service_origin(*origin)) return std::unexpected(SyncError::configuration());
  auto client = std::make_shared<HttpSyncServiceClient>(std::move(transport), std::move(*origin));
  // The user id may have up to 256 bytes, the device id the default 160.
  if (!is_sync_id(user_id, 256) || !is_sync_id(device_id)) {
    return std::unexpected(SyncError::protocol());
  }
  return SyncServiceConnection{std::move(user_id), std::move(device_id), std::move(client)};
}

SyncResult<std::optional<SyncServiceConnection>> new_sync_service_client(
    account::AccountClientConfig transport, std::string user_id, std::string device_id) {
  return new_sync_service_client_with_origin(std::move(transport), std::move(user_id),
                                             std::move(device_id), kBuiltInSyncOrigin);
}

// A body that cannot be read is no failure of its own: an HTML page with status 502 becomes
// RemoteRejected("REMOTE_REJECTED", 502).
SyncError sync_remote_error(std::uint16_t status, std::string_view body) {
  std::string code = "REMOTE_REJECTED";
  if (auto decoded = core::read_json<ErrorBody>(body);
      decoded && is_remote_code(decoded->error.code)) {
    code = std::move(decoded->error.code);
  }
  // Both must agree: 426 with another code, or this code with another status, stays an ordinary
  // rejection.
  if (status == 426 && code == "CLIENT_UPGRADE_REQUIRED") {
    return SyncError::upgrade_required(kUpgradeVersion);
  }
  return SyncError::remote_rejected(std::move(code), status);
}

// Wiping in the destructor covers early returns as well as the normal end of the scope holding the
// body.
WipedBody::~WipedBody() { account::wipe_text(body_); }

// Status comes first, so an error reply is reported by its code whatever its content type; the
// type matters only for a success.
SyncResult<void> check_json_reply(const account::AuthorizedResponse& reply,
                                  std::initializer_list<std::uint16_t> success) {
  if (std::find(success.begin(), success.end(), reply.status) == success.end()) {
    return std::unexpected(sync_remote_error(reply.status, reply.body));
  }
  if (!reply.content_type) return std::unexpected(SyncError::protocol());
  const std::string_view type = *reply.content_type;
  // Parameters are cut off before comparing: "application/json ; charset=utf-8" leaves
  // "application/json " and then matches. Without a ";" `find` gives npos and the whole value is
  // used.
  if (trim_ascii_blanks(type.substr(0, type.find(';'))) != "application/json") {
    return std::unexpected(SyncError::protocol());
  }
  return {};
}

// Takes the request over and returns the reply without judging its status, which is left to
// `check_json_reply`.
SyncResult<account::AuthorizedResponse> HttpSyncServiceClient::send(SyncRequest request) const {
  auto url = net::parse_url(request.path, &origin_);
  if (!url) {
    // The body never reaches the transport on this path, so it has to be wiped here.
    if (request.json_body) account::wipe_text(*request.json_body);
    return std::unexpected(SyncError::configuration());
  }
  // An empty list leaves a query already in the path as it is; a filled one replaces it.
  if (!request.query.empty()) url->query = net::serialize_form_urlencoded(request.query);
  std::string body;
  if (request.json_body) {
    body = std::move(*request.json_body);
    // Added only along with a body, so requests without one carry no content type from here.
    request.headers.push_back({"content-type", "application/json"});
  }
  auto reply =
      ORBEL_TRY_AS(account::send_authorized_request(transport_, request.method, url->href(),
                                                    std::move(body), std::move(request.headers)),
                   SyncError::account_unavailable);
  return reply;
}

}  // namespace orbel::desktop::workspace_sync
