/*
 * Keeps one account credential record, in the platform's credential store when that accepts it and
 * in process memory when it does not. AccountCredentialStore is the locked front: it calls a
 * KeychainBackend, tracks where the record now lives and reports refusals, while
 * PlatformKeychainBackend turns the record into JSON and platform errors into KeychainError. A
 * record held in memory answers later loads until persist_pending or a new store gets it into the
 * backend, or remove drops it.
 */
#include "account/credential_store_internal.hpp"

#include <utility>

#include "diagnostics/recording.hpp"
#include "orbel/core/json/json_record.hpp"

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

namespace {

// Built once on first use and shared by writing and reading, so the two cannot drift apart.
// Because unknown fields are denied, a stored record with an extra field does not read back, and
// the backend's load then reports RecordInvalid; refresh_attempt_id is the only field that may be
// missing.
const core::JsonRecord<StoredAccountCredentials>& stored_credentials_record() {
  using namespace core::json;
  using R = StoredAccountCredentials;
  static const core::JsonRecord<R> record{
      "StoredAccountCredentials",
      required("access_token", &R::access_token),
      required("refresh_token", &R::refresh_token),
      required("scope", &R::scope),
      optional("refresh_attempt_id", &R::refresh_attempt_id),
      required("access_expires_at", &R::access_expires_at),
      required("refresh_expires_at", &R::refresh_expires_at),
      required("refreshable", &R::refreshable),
      deny_unknown_fields};
  return record;
}

KeychainError keychain_error_of(const shell::CredentialError& error) {
  // The platform tells only whether it has a store; any other failure is as good as none.
  return error.kind == shell::CredentialError::Kind::NotFound ? KeychainError::RecordNotFound
                                                               : KeychainError::Unavailable;
}

}  // namespace

std::string stored_credentials_json(const StoredAccountCredentials& record) {
  std::string out;
  stored_credentials_record().write(out, record);
  return out;
}

std::optional<StoredAccountCredentials> read_stored_credentials_json(std::string_view text) {
  StoredAccountCredentials record;
  // The reader is called through an untyped target pointer, so the cast in the lambda must name
  // the type of `record`.
  auto status = core::read_json_text(
      text, {},
      [](core::JsonIn& in, void* target) {
        return stored_credentials_record().read(in,
                                                *static_cast<StoredAccountCredentials*>(target));
      },
      &record);
  if (!status) return std::nullopt;
  return record;
}

PlatformKeychainBackend::PlatformKeychainBackend(std::shared_ptr<shell::CredentialStore> platform,
                                                 std::string service_name,
                                                 std::string marker_path)
    : platform_(std::move(platform)),
      service_name_(std::move(service_name)),
      marker_path_(std::move(marker_path)) {}

std::expected<std::optional<StoredAccountCredentials>, KeychainError>
PlatformKeychainBackend::load() {
  auto secret = platform_->load(service_name_, kAccountCredentialsEntry);
  if (!secret) {
    // No entry is a normal answer, not a refusal: success with an empty optional.
    if (secret.error().kind == shell::CredentialError::Kind::NotFound) return std::nullopt;
    return std::unexpected(keychain_error_of(secret.error()));
  }
  auto record = read_stored_credentials_json(*secret);
  // The JSON text holds both tokens, so it is wiped once parsed, before the early return for an
  // unreadable record.
  wipe_text(*secret);
  if (!record) return std::unexpected(KeychainError::RecordInvalid);
  return record;
}

std::expected<void, KeychainError> PlatformKeychainBackend::store(
    const StoredAccountCredentials& record) {
  std::string secret = stored_credentials_json(record);
  auto stored = platform_->store(service_name_, kAccountCredentialsEntry, secret);
  // Wiped before the result is examined, so the failure path does not skip it.
  wipe_text(secret);
  if (!stored) return std::unexpected(keychain_error_of(stored.error()));
  return {};
}

std::expected<void, KeychainError> PlatformKeychainBackend::remove() {
  auto removed = platform_->remove(service_name_, kAccountCredentialsEntry);
  // Nothing stored is nothing to delete.
  if (!removed && removed.error().kind != shell::CredentialError::Kind::NotFound) {
    return std::unexpected(keychain_error_of(removed.error()));
  }
  return {};
}

bool PlatformKeychainBackend::persists() const { return platform_->persists(); }

KeychainRefusalReporter default_keychain_refusal_reporter() {
  return [](std::string_view reason) {
    (void)diagnostics::record_background_diagnostic("account_credentials", reason);
  };
}

AccountCredentialStore::AccountCredentialStore(std::shared_ptr<KeychainBackend> backend,
                                               KeychainRefusalReporter report)
    : backend_(std::move(backend)), report_(std::move(report)) {}

// Callers hold mutex_ and the reporter runs under it, so a reporter that calls back into this
// store would deadlock. A load refused three times in a row with the same error is reported once;
// refusals of load, store and load again are reported three times, as only the last one is
// remembered.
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
  // The memory copy wins over the backend: it is the newer record, kept because the backend
  // refused it.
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
    // The backend now holds the newest record; a memory copy left here would hide it from load.
    memory_.reset();
    mode_ = CredentialStorage::Keychain;
    return {};
  }
  // The copy is made before the refusal is reported. As success is returned, a caller learns of
  // the fallback from storage_mode, not from the result.
  memory_ = record;
  mode_ = CredentialStorage::Memory;
  refused(Operation::Store, stored.error());
  return {};
}

std::expected<void, KeychainError> AccountCredentialStore::remove() {
  std::lock_guard lock(mutex_);
  // Memory and mode are cleared first, so the copy is gone even when the backend refuses the
  // deletion.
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

bool AccountCredentialStore::holds_nothing() {
  std::lock_guard lock(mutex_);
  return !memory_ && !backend_->persists();
}

std::expected<void, KeychainError> AccountCredentialStore::persist_pending() {
  std::lock_guard lock(mutex_);
  if (!memory_) return {};
  // Unlike in store, a refusal here is an error; the memory copy stays, so the call can be
  // repeated.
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
