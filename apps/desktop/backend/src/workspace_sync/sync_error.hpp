#pragma once
// SyncError: the one error of everything that talks to the sync service or handles its data
// (client, envelope, push and pull, rounds, claims). It leaves this module either as a background
// diagnostic (`record_sync_error`) or as a command's answer (`map_sync_error`); the service's own
// code text never reaches the user.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "account/errors.hpp"
#include "command/command_error.hpp"
#include "orbel/core/base/try.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::desktop::workspace_sync {

struct SyncError {
  // In their fixed order; each kind fills only its own fields.
  enum class Kind : std::uint8_t {
    Configuration,          // no usable service origin
    AccountUnavailable,     // account_kind
    RemoteRejected,         // remote_code, http_status
    Protocol,               // a reply, record or stored sync state breaks the protocol's rules
    UpgradeRequired,        // version
    Integrity,              // pulled data failed an integrity check
    Decryption,             // an envelope could not be opened
    Encryption,             // a local payload could not be sealed; nothing was uploaded
    Conflict,               // change_id of the pulled change
    ProfileChanged,         // the round's identity no longer holds
    LocalStateUnavailable,  // a poisoned application-state lock
    Storage,                // storage
  };

  Kind kind = Kind::Protocol;
  account::AccountErrorKind account_kind = account::AccountErrorKind::Unavailable;
  std::string remote_code;
  std::uint16_t http_status = 0;
  std::uint32_t version = 0;
  std::string change_id;
  storage::StorageError storage;

  static SyncError configuration() { return SyncError{Kind::Configuration}; }
  static SyncError account_unavailable(account::AccountErrorKind kind);
  static SyncError remote_rejected(std::string code, std::uint16_t http_status);
  static SyncError protocol() { return SyncError{Kind::Protocol}; }
  static SyncError upgrade_required(std::uint32_t version);
  static SyncError integrity() { return SyncError{Kind::Integrity}; }
  static SyncError decryption() { return SyncError{Kind::Decryption}; }
  static SyncError encryption() { return SyncError{Kind::Encryption}; }
  static SyncError conflict(std::string change_id);
  static SyncError profile_changed() { return SyncError{Kind::ProfileChanged}; }
  static SyncError local_state_unavailable() { return SyncError{Kind::LocalStateUnavailable}; }
  // Implicit, so storage results pass up through ORBEL_TRY_AS(expr, SyncError) unchanged.
  SyncError(storage::StorageError error);  // NOLINT(google-explicit-constructor)
  SyncError() = default;
  explicit SyncError(Kind k) : kind(k) {}

  // The variant's name and payload in English, for test output and logs of our own; never shown
  // to the user and never holds secret material.
  std::string to_string() const;
};

template <class T>
using SyncResult = std::expected<T, SyncError>;

// The reason code that background diagnostics carry for `error`.
std::string_view sync_error_reason(const SyncError& error) noexcept;

// Records `error` as a background diagnostic of component "workspace_sync" under its reason.
// Never fails; the diagnostic id is dropped.
void record_sync_error(const SyncError& error);

// The command's answer for `error`: an account failure answers the account error as it is (no
// diagnostic); every other kind records a diagnostic and carries its id.
commands::CommandError map_sync_error(SyncError error);

}  // namespace orbel::desktop::workspace_sync
