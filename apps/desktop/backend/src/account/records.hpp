#pragma once
// The records the account service sends and the client keeps: the account with its
// organisations, the stored OAuth credentials, and the client's OAuth scopes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/errors.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::desktop::account {

struct AccountUser {
  std::string id;
  std::string display_name;
  std::string avatar_url;
  friend bool operator==(const AccountUser&, const AccountUser&) = default;
};

struct AccountOrganization {
  std::string id;
  std::string name;
  std::string status;
  std::string role;
  std::string member_status;
  friend bool operator==(const AccountOrganization&, const AccountOrganization&) = default;
};

// The reply of "/api/account/me" and the account of the recent account profile.
struct AccountMe {
  AccountUser user;
  std::vector<AccountOrganization> organizations;
  friend bool operator==(const AccountMe&, const AccountMe&) = default;
};

const core::JsonRecord<AccountUser>& account_user_record();
const core::JsonRecord<AccountOrganization>& account_organization_record();
const core::JsonRecord<AccountMe>& account_me_record();

// Every account record received from the service passes this before it is used.
AccountResult<void> validate_account_me(const AccountMe& me);

// A wire id: 1 to 128 ASCII letters, digits, "_" or "-".
bool is_wire_id(std::string_view text);

// The account's OAuth credentials, as the credential store keeps them.
struct StoredAccountCredentials {
  std::string access_token;
  std::string refresh_token;
  std::string scope;
  std::optional<std::string> refresh_attempt_id;
  std::uint64_t access_expires_at = 0;
  std::uint64_t refresh_expires_at = 0;
  bool refreshable = true;

  StoredAccountCredentials() = default;
  StoredAccountCredentials(const StoredAccountCredentials&) = default;
  StoredAccountCredentials& operator=(const StoredAccountCredentials&) = default;
  StoredAccountCredentials(StoredAccountCredentials&&) = default;
  StoredAccountCredentials& operator=(StoredAccountCredentials&&) = default;
  // The tokens are wiped before their memory goes.
  ~StoredAccountCredentials();
};

// Same refresh token, refresh expiry, scope, refreshable flag and refresh attempt id.
bool same_session(const StoredAccountCredentials& a, const StoredAccountCredentials& b);

inline constexpr std::string_view kAccountClientId = "poq-jlfpk-swavqpt";
inline constexpr std::string_view kFullAccountScope =
    "account.read account.profile.write organizations.read organizations.create "
    "account.sessions.revoke orbel.control-plane orbel.sync murlo.import";
inline constexpr std::string_view kBaseAccountScope =
    "account.read organizations.read organizations.create account.sessions.revoke "
    "orbel.control-plane orbel.sync murlo.import";

// The scope words of `text`, split at runs of space, tab, line feed, form feed, carriage return.
std::vector<std::string_view> scope_words(std::string_view text);
// `granted` names every word of `expected` once and nothing else, in any order.
bool scope_set_matches(std::string_view granted, std::string_view expected);

// Overwrites a text's bytes, spare capacity included, before it is released.
void wipe_text(std::string& text) noexcept;

}  // namespace orbel::desktop::account

namespace orbel::core {
template <>
struct JsonCodec<desktop::account::AccountUser>
    : JsonRecordCodec<desktop::account::AccountUser, &desktop::account::account_user_record> {};
template <>
struct JsonCodec<desktop::account::AccountOrganization>
    : JsonRecordCodec<desktop::account::AccountOrganization,
                      &desktop::account::account_organization_record> {};
template <>
struct JsonCodec<desktop::account::AccountMe>
    : JsonRecordCodec<desktop::account::AccountMe, &desktop::account::account_me_record> {};
}  // namespace orbel::core
