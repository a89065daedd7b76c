#pragma once
// Keeps the account's access token usable and decides when a session is over: single-flight
// refresh behind the token gate, the checks of token replies, the account read and revocation.
// Every grant carries the gate's generation; a reply is used only while it is still current.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "account/config.hpp"
#include "account/credential_store_internal.hpp"
#include "account/records.hpp"
#include "account/transport.hpp"

namespace orbel::desktop::account {

class AccountTokenGate {
 public:
  struct Fields {
    std::uint64_t generation = 0;
    std::uint64_t revocation_epoch = 0;
    bool refresh_in_flight = false;
    bool reauthentication_required = false;
    bool revocation_in_progress = false;
  };

  std::mutex mutex;
  std::condition_variable changed;
  Fields fields;  // guarded by `mutex`
};

struct AccountAccessGrant {
  std::string access_token;
  std::string scope;
  std::uint64_t generation = 0;
  ~AccountAccessGrant() { wipe_text(access_token); }
  AccountAccessGrant() = default;
  AccountAccessGrant(AccountAccessGrant&&) = default;
  AccountAccessGrant& operator=(AccountAccessGrant&&) = default;
};

struct SessionInvalidation {
  std::optional<StoredAccountCredentials> loaded;
  std::uint64_t generation = 0;
  bool revocation = false;
};

using Deadline = std::chrono::steady_clock::time_point;

AccountResult<AccountAccessGrant> refresh_access_token(const AccountClientConfig& config,
                                                       std::optional<Deadline> deadline);
AccountResult<void> check_grant_generation(AccountTokenGate& gate, std::uint64_t generation);
AccountResult<SessionInvalidation> begin_session_invalidation(
    const AccountClientConfig& config, bool load, std::optional<std::uint64_t> expected,
    bool revocation);
// Whether the stored credentials were deleted.
AccountResult<bool> finish_session_invalidation(const AccountClientConfig& config,
                                                const SessionInvalidation& invalidation);
AccountResult<std::uint64_t> read_revocation_epoch(AccountTokenGate& gate);

AccountResult<StoredAccountCredentials> accept_token_response(const AccountClientConfig& config,
                                                              const AccountHttpResponse& response);
AccountResult<AccountMe> fetch_account_me(const AccountClientConfig& config);
AccountResult<void> revoke_refresh_token(const AccountClientConfig& config);

// Stores freshly issued credentials under the gate unless a revocation ran since
// `revocation_epoch` was read; answers where the store now holds them.
AccountResult<CredentialStorage> install_new_credentials(
    const AccountClientConfig& config, const StoredAccountCredentials& credentials,
    std::uint64_t revocation_epoch);

// The revoke form for a refresh token, sent with the caller's outcome ignored or kept.
TransportResult send_revoke_form(const AccountClientConfig& config,
                                 std::string_view refresh_token);

// A 401 from the account service: the session is over unless it already moved on.
AccountErrorKind end_session_after_unauthorized(const AccountClientConfig& config,
                                                std::uint64_t generation);

}  // namespace orbel::desktop::account
