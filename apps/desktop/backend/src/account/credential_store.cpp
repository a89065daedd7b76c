#include "account/credential_store.hpp"

#include <utility>

#include "diagnostics/recording.hpp"

namespace orbel::desktop::account {

std::string_view keychain_error_reason(KeychainError error) noexcept {
  switch (error) {
    case KeychainError::RecordNotFound:
      return "keychain_record_not_found";
    case KeychainError::Unavailable:
      return "keychain_unavailable";
    case KeychainError::AccessDenied:
      return "keychain_access_denied";
    case KeychainError::InteractionNotAllowed:
      return "keychain_interaction_not_allowed";
    case KeychainError::RecordInvalid:
      return "keychain_record_invalid";
  }
  return "keychain_unavailable";
}

std::string_view credential_storage_name(CredentialStorage storage) noexcept {
  switch (storage) {
    case CredentialStorage::Keychain:
      return "keychain";
    case CredentialStorage::Memory:
      return "memory";
    case CredentialStorage::None:
      break;
  }
  return "none";
}

KeychainBackend::~KeychainBackend() = default;

UnavailableKeychainBackend::UnavailableKeychainBackend(std::string service_name,
                                                       std::string marker_path)
    : service_name_(std::move(service_name)), marker_path_(std::move(marker_path)) {}

std::expected<std::optional<StoredAccountCredentials>, KeychainError>
UnavailableKeychainBackend::load() {
  return std::unexpected(KeychainError::Unavailable);
}
std::expected<void, KeychainError> UnavailableKeychainBackend::store(
    const StoredAccountCredentials&) {
  return std::unexpected(KeychainError::Unavailable);
}
std::expected<void, KeychainError> UnavailableKeychainBackend::remove() {
  return std::unexpected(KeychainError::Unavailable);
}

KeychainRefusalReporter default_keychain_refusal_reporter() {
  return [](std::string_view reason) {
    (void)diagnostics::record_background_diagnostic("account_credentials", reason);
  };
}

AccountCredentialStore::AccountCredentialStore(std::shared_ptr<KeychainBackend> backend,
                                               KeychainRefusalReporter report)
    : backend_(std::move(backend)), report_(std::move(report)) {}

void AccountCredentialStore::refused(Operation operation, KeychainError error) {
  if (last_refusal_ && last_refusal_->operation == operation && last_refusal_->error == error) {
    return;
  }
  last_refusal_ = Refusal{operation, error};
  report_(keychain_error_reason(error));
}

std::expected<std::optional<StoredAccountCredentials>, KeychainError>
AccountCredentialStore::load() {
  std::lock_guard lock(mutex_);
  if (memory_) return memory_;
  auto loaded = backend_->load();
  if (!loaded) {
    refused(Operation::Load, loaded.error());
    return std::unexpected(loaded.error());
  }
  last_refusal_.reset();
  mode_ = *loaded ? CredentialStorage::Keychain : CredentialStorage::None;
  return loaded;
}

std::expected<void, KeychainError> AccountCredentialStore::store(
    const StoredAccountCredentials& record) {
  std::lock_guard lock(mutex_);
  auto stored = backend_->store(record);
  if (stored) {
    last_refusal_.reset();
    memory_.reset();
    mode_ = CredentialStorage::Keychain;
    return {};
  }
  memory_ = record;
  mode_ = CredentialStorage::Memory;
  refused(Operation::Store, stored.error());
  return {};
}

std::expected<void, KeychainError> AccountCredentialStore::remove() {
  std::lock_guard lock(mutex_);
  memory_.reset();
  mode_ = CredentialStorage::None;
  auto removed = backend_->remove();
  if (!removed) {
    refused(Operation::Remove, removed.error());
    if (!backend_->persists()) return {};
    return std::unexpected(removed.error());
  }
  last_refusal_.reset();
  return {};
}

CredentialStorage AccountCredentialStore::storage_mode() {
  std::lock_guard lock(mutex_);
  return mode_;
}

std::expected<void, KeychainError> AccountCredentialStore::persist_pending() {
  std::lock_guard lock(mutex_);
  if (!memory_) return {};
  auto stored = backend_->store(*memory_);
  if (!stored) {
    refused(Operation::Persist, stored.error());
    return std::unexpected(stored.error());
  }
  last_refusal_.reset();
  memory_.reset();
  mode_ = CredentialStorage::Keychain;
  return {};
}

}  // namespace orbel::desktop::account
