#pragma once
// The account's OAuth credentials over the operating system's credential store. This platform's
// store refuses everything, so a refused `store` keeps the credentials in memory for the rest of
// the run ("memory"): sign-in works, but credentials never outlive the process and never reach
// a file. A refusal is recorded as a diagnostic (its reason only, never a token) when it differs
// from the last one recorded: a store that refuses everything would otherwise record one per
// call, and background work that loads the credentials on every round would fill the outbox
// with copies of one event (and, through the uploader's wake-up, call itself again).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "account/records.hpp"
#include "orbel/shell/credentials.hpp"

namespace orbel::desktop::account {

enum class KeychainError : std::uint8_t {
  RecordNotFound,
  Unavailable,
  AccessDenied,
  InteractionNotAllowed,
  RecordInvalid,
};
// "keychain_unavailable", ...: the diagnostic reason.
std::string_view keychain_error_reason(KeychainError error) noexcept;

enum class CredentialStorage : std::uint8_t { Keychain, Memory, None };
std::string_view credential_storage_name(CredentialStorage storage) noexcept;

class KeychainBackend {
 public:
  virtual ~KeychainBackend();
  virtual std::expected<std::optional<StoredAccountCredentials>, KeychainError> load() = 0;
  virtual std::expected<void, KeychainError> store(const StoredAccountCredentials& record) = 0;
  virtual std::expected<void, KeychainError> remove() = 0;
  // Whether the backend can hold a record at all. One that cannot has nothing to delete.
  virtual bool persists() const { return true; }
};

// The backend over the operating system's credential store (`shell::CredentialStore`): the
// record is one secret, its JSON form, under the credential service name and the entry
// "account-credentials". The store's refusals are this backend's keychain_unavailable; a secret
// that does not read back as a record is keychain_record_invalid. On this platform the store
// refuses everything, so every operation answers keychain_unavailable and nothing is kept; the
// marker path is never touched.
class PlatformKeychainBackend final : public KeychainBackend {
 public:
  PlatformKeychainBackend(std::shared_ptr<shell::CredentialStore> platform,
                          std::string service_name, std::string marker_path);
  std::expected<std::optional<StoredAccountCredentials>, KeychainError> load() override;
  std::expected<void, KeychainError> store(const StoredAccountCredentials& record) override;
  std::expected<void, KeychainError> remove() override;
  bool persists() const override;

 private:
  std::shared_ptr<shell::CredentialStore> platform_;
  std::string service_name_;
  std::string marker_path_;
};

// The secret's entry under the credential service name.
inline constexpr std::string_view kAccountCredentialsEntry = "account-credentials";

// The JSON form a record is kept in, and its reading (nothing for text that is not one).
std::string stored_credentials_json(const StoredAccountCredentials& record);
std::optional<StoredAccountCredentials> read_stored_credentials_json(std::string_view text);

// Records the diagnostic of one refusal; the default records "account_credentials" / reason.
using KeychainRefusalReporter = std::function<void(std::string_view reason)>;
KeychainRefusalReporter default_keychain_refusal_reporter();

class AccountCredentialStore {
 public:
  AccountCredentialStore(std::shared_ptr<KeychainBackend> backend,
                         KeychainRefusalReporter report = default_keychain_refusal_reporter());

  std::expected<std::optional<StoredAccountCredentials>, KeychainError> load();
  // Success also when the backend refused: the record is then held in memory.
  std::expected<void, KeychainError> store(const StoredAccountCredentials& record);
  // Drops the memory copy, then asks the backend. A refusal by a backend that never holds a
  // record is recorded but is not a failure: nothing is left anywhere, and treating it as one
  // would make every sign-out on this platform fail for ever.
  std::expected<void, KeychainError> remove();
  CredentialStorage storage_mode();
  std::expected<void, KeychainError> persist_pending();
  // True when no record is held anywhere: none in memory and a backend that never holds one.
  // Credentials kept in memory end with their process, so after a restart there is nothing to
  // read, revoke or delete, which is not an unavailable store.
  bool holds_nothing();

 private:
  std::shared_ptr<KeychainBackend> backend_;
  KeychainRefusalReporter report_;
  std::mutex mutex_;
  // Which backend call a refusal came from; a retried persist counts apart from a first store.
  enum class Operation : std::uint8_t { Load, Store, Persist, Remove };
  // Records the refusal unless it repeats the last one recorded with no success in between.
  void refused(Operation operation, KeychainError error);

  std::optional<StoredAccountCredentials> memory_;
  CredentialStorage mode_ = CredentialStorage::None;
  struct Refusal {
    Operation operation;
    KeychainError error;
  };
  std::optional<Refusal> last_refusal_;
};

}  // namespace orbel::desktop::account
