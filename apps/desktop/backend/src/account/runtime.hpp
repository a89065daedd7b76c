#pragma once
// The account runtime: the one object through which every account feature reaches the maker's
// account service and model gateway. Built once at start-up and never rebuilt; construction never
// fails (an unusable configuration becomes the error kind every operation answers).

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "account/account_files_internal.hpp"
#include "account/config.hpp"
#include "account/credential_store_internal.hpp"
#include "account/records.hpp"
#include "account/tokens.hpp"
#include "orbel/net/http_client.hpp"

namespace orbel::desktop::account {

enum class CredentialStatus : std::uint8_t { Active, Offline, ReauthenticationRequired };

struct PendingLoginFlow {
  core::Uuid flow_id;
  std::string redirect_uri;
  std::string state;
  std::string code_verifier;
  std::string code_challenge;
  std::uint64_t revocation_epoch = 0;
  std::uint64_t expires_at = 0;
  std::optional<std::string> expected_account;
};

struct Binding {
  std::string user_id;
  std::uint64_t generation = 0;
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct AccountState {
  std::optional<std::uint64_t> access_expires_at;
  std::optional<std::uint64_t> refresh_expires_at;
  std::optional<AccountMe> session;
  std::optional<std::string> active_organization_id;
  std::optional<Binding> pending_binding;
  std::optional<Binding> committed_binding;
  std::string recent_profile_path;
  std::optional<PendingLoginFlow> pending_login_flow;
  std::optional<LogoutIntent> pending_logout_intent;
  std::uint64_t generation = 0;
  bool logout_intent_present = false;
  bool logout_cleanup_pending = false;
  bool credential_issue = false;  // credentialStoreUnavailable
  CredentialStatus credential_status = CredentialStatus::ReauthenticationRequired;
  CredentialStorage credential_storage = CredentialStorage::None;

  bool binding_valid() const;
  bool logout_pending() const { return pending_logout_intent.has_value() || logout_cleanup_pending; }
};

// What tests and the set-up hook may choose; the defaults are the application's.
struct AccountRuntimeOptions {
  // A PEM file of authorities the HTTP client trusts instead of the system's (tests only).
  std::string ca_file;
  UnixClock clock = system_unix_clock();
  // Replaces the keychain backend (tests that need a working one).
  std::shared_ptr<KeychainBackend> keychain;
  KeychainRefusalReporter keychain_report = default_keychain_refusal_reporter();
  // Records "account_gateway" / "account_logout" diagnostics; the default records them.
  std::function<void(std::string_view component, std::string_view reason)> report;
};

// A list of daily usage report keys: at most 64, the oldest idle one evicted for a new one.
class UsageReportKeyList {
 public:
  // Whether the key was added (not when present, nor when all 64 are in progress).
  bool claim(const std::string& key);
  void finish(const std::string& key);  // clears the in-progress flag, keeps the key
  void drop(const std::string& key);

 private:
  struct Entry {
    std::string key;
    bool in_progress = true;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

class AccountRuntime {
 public:
  std::string device_id;
  std::optional<AccountClientConfig> client;
  std::shared_ptr<LogoutIntentStore> logout_intents;
  std::shared_ptr<AccountCredentialStore> credential_store;
  std::mutex state_mutex;
  AccountState state;  // guarded by `state_mutex`
  std::shared_mutex transition;
  std::mutex login_start;
  std::optional<AccountErrorKind> configuration_error;
  UsageReportKeyList usage_reports_queued;
  UsageReportKeyList usage_reports_sending;
  UnixClock clock;
  std::function<void(std::string_view component, std::string_view reason)> report;

  AccountResult<AccountClientConfig> client_config() const;
  bool configured() const { return client.has_value(); }
};

std::shared_ptr<AccountRuntime> build_account_runtime(const std::string& device_id,
                                                      const std::string& app_data_dir,
                                                      std::string_view service_name,
                                                      AccountRuntimeOptions options = {});
// The application's runtime: this build's credential service name; `options` as tests choose.
std::shared_ptr<AccountRuntime> init_account_runtime(const std::string& device_id,
                                                     const std::string& app_data_dir,
                                                     AccountRuntimeOptions options = {});

struct CredentialSummary {
  std::string scope;
  std::uint64_t access_expires_at = 0;
  std::uint64_t refresh_expires_at = 0;
  bool refreshable = false;
  CredentialStorage storage = CredentialStorage::None;
};

// The JSON answer of the account commands, built under the state lock.
std::string build_account_session_view(const AccountState& state, bool configured);
std::string signed_out_view(bool configured, bool logout_cleanup_pending);

// Installs `me` as the session under a new generation. The workspace binding carries over only
// for the same user with a valid binding, and not when refreshable credentials arrive for a
// session that had none usable: that binding's switch could not sync.
AccountResult<std::string> install_account_session(AccountRuntime& runtime, const AccountMe& me,
                                                   const std::optional<CredentialSummary>& summary);
AccountResult<std::string> select_account_organization(AccountRuntime& runtime,
                                                       const std::string& organization_id);
bool session_matches_account_user(AccountRuntime& runtime, const std::string& user_id);
std::optional<std::string> current_session_identity(AccountRuntime& runtime);

struct AccountSyncContext {
  AccountClientConfig config;
  std::string account_user_id;
  std::string sync_device_id;
};
std::string sync_device_id(std::string_view device_id, std::string_view user_id);
AccountResult<AccountSyncContext> account_sync_context(AccountRuntime& runtime,
                                                       const std::string& expected_user_id);

// Holds the transition lock for writing while the workspace is aligned with a new sign-in.
class AccountWorkspaceBinding {
 public:
  AccountWorkspaceBinding(AccountRuntime& runtime, std::unique_lock<std::shared_mutex> lock,
                          Binding binding);
  AccountWorkspaceBinding(AccountWorkspaceBinding&&) = default;
  ~AccountWorkspaceBinding();
  // Turns the pending binding into the committed one.
  AccountResult<void> commit();
  const Binding& binding() const noexcept { return binding_; }

 private:
  AccountRuntime* runtime_;
  std::unique_lock<std::shared_mutex> lock_;
  Binding binding_;
  bool committed_ = false;
};
AccountResult<AccountWorkspaceBinding> confirm_account_workspace_binding(
    AccountRuntime& runtime, const std::string& user_id);

// Resets the session fields after a sign-out (state lock held).
void clear_account_session(AccountState& state);

}  // namespace orbel::desktop::account
