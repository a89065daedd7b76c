#pragma once
// The two bookkeeping files of the account channel directory: the logout intent (the durable
// marker of a sign-out that has begun) and the recent account profile (the account last signed
// in, rewritten through a recovery record so an interrupted write is undone or completed).
// Every failure here is StateUnavailable, except where SessionChanged is named.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "account/errors.hpp"
#include "account/records.hpp"
#include "orbel/core/base/ids.hpp"

namespace orbel::desktop::account {

enum class LogoutScope : std::uint8_t { CurrentDevice, AllDevices };

struct LogoutIntent {
  core::Uuid intent_id;
  std::uint64_t generation = 0;
  LogoutScope scope = LogoutScope::CurrentDevice;
  friend bool operator==(const LogoutIntent&, const LogoutIntent&) = default;
};

// Reads "account-logout-intent.json": none when missing; a directory, a link, more than 4096
// bytes, bad JSON, schema_version other than 1 or generation 0 is StateUnavailable.
AccountResult<std::optional<LogoutIntent>> read_logout_intent_file(const std::string& path);

using DirectorySyncer = std::function<AccountResult<void>(const std::string& directory)>;

class LogoutIntentStore {
 public:
  LogoutIntentStore(std::string intent_path, std::string lock_path, DirectorySyncer syncer);

  AccountResult<std::optional<LogoutIntent>> load_intent();
  // Answers whether the directory flush is unconfirmed.
  AccountResult<bool> persist_intent(const LogoutIntent& intent);
  AccountResult<void> confirm_intent(const LogoutIntent& expected);
  AccountResult<void> with_matching_intent(const LogoutIntent& expected,
                                           const std::function<AccountResult<void>()>& action);
  AccountResult<void> clear_intent(const LogoutIntent& expected);
  AccountResult<void> quarantine_intent();
  // The file holds `expected` and its directory flush is not in doubt.
  bool is_confirmed(const LogoutIntent& expected);

  const std::string& intent_path() const { return intent_path_; }
  const std::string& lock_path() const { return lock_path_; }

 private:
  std::string directory() const;

  std::string intent_path_;
  std::string lock_path_;
  DirectorySyncer syncer_;
  std::mutex mutex_;
  std::optional<LogoutIntent> unconfirmed_persist_;
  std::optional<LogoutIntent> unconfirmed_clear_;
};

// Opens (creating) the lock file for one operation: refuses a directory or a link there.
AccountResult<int> open_logout_lock_file(const std::string& lock_path);

struct RecentAccountProfile {
  std::uint8_t schema_version = 1;
  AccountMe account;
  std::optional<std::string> active_organization_id;
};

AccountResult<std::optional<std::string>> read_recent_profile_bytes(const std::string& path);
AccountResult<RecentAccountProfile> parse_recent_account_profile(std::string_view bytes);
std::string serialize_recent_account_profile(const RecentAccountProfile& profile);

// Each takes the profile file's path; an empty path does nothing and succeeds.
AccountResult<void> write_recent_account_profile(const std::string& path,
                                                 const RecentAccountProfile& profile);
AccountResult<void> recover_recent_account_profile(const std::string& path);
AccountResult<void> remove_recent_account_profile(const std::string& path);

}  // namespace orbel::desktop::account
