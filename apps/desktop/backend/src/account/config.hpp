#pragma once
// Where the account subsystem finds the maker's services and keeps its files: the client
// configuration every call takes, the two origins and their environment variables, the URL
// policy every origin and request URL passes, and the account channel directory.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "account/errors.hpp"
#include "orbel/net/url.hpp"

namespace orbel::desktop::account {

class AccountCredentialStore;
class AccountHttpTransport;
class AccountTokenGate;

// Whole seconds since the Unix epoch; nothing for a clock set before 1970.
using UnixClock = std::function<std::optional<std::uint64_t>()>;
UnixClock system_unix_clock();

struct AccountClientConfig {
  net::Url account_origin;  // its path is always "/"
  net::Url gateway_origin;
  bool allow_loopback_http = false;
  std::shared_ptr<AccountCredentialStore> credential_store;
  std::shared_ptr<AccountHttpTransport> transport;
  std::shared_ptr<AccountTokenGate> token_gate;
  UnixClock clock;
};

inline constexpr std::string_view kAccountOriginVariable = "KEZ_ORBEL_ACCOUNT_ORIGIN";
inline constexpr std::string_view kGatewayUrlVariable = "KEZ_ORBEL_GATEWAY_URL";
inline constexpr std::string_view kBuiltInAccountOrigin = "https://account.kezorbel.com/";
inline constexpr std::string_view kBuiltInGatewayOrigin = "https://gateway.kezorbel.com/";
inline constexpr std::string_view kDefaultAccountServiceName = "com.kez.orbel.account";
// This build's credential service name.
inline constexpr std::string_view kAccountServiceName = "com.kez.orbel.account.beta";

// The variable's value when set, valid UTF-8 and not blank after trimming Unicode blanks, taken
// exactly as set; otherwise `built_in`.
std::string read_service_origin(std::string_view variable, std::string_view built_in);

// No user info, no query unless allowed, no fragment, a host, the root path when required, and
// https (or plain http to 127.0.0.0/8 or ::1 when loopback http is allowed).
bool check_service_url(const net::Url& url, bool allow_loopback_http, bool require_root_path,
                       bool allow_query);

// The app data directory for the default service name; else app data, "account-channels" and
// the SHA-256 of the name in lower-case hex.
std::string account_channel_directory(const std::string& app_data_dir,
                                      std::string_view service_name);

// Flushes a directory so that renames and deletions inside it are durable.
AccountResult<void> sync_directory(const std::string& directory);

// Whether `text` is blank after trimming the Unicode blanks (U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_unicode_blanks(std::string_view text);

}  // namespace orbel::desktop::account
