#pragma once
// The profile state of a workspace database: its one `profile_state` row says whether the
// workspace is a guest's or an account's, whether that account's data is locked (kept on disk
// for an account that is not signed in), and a generation that changes with every binding or
// lock change.
//
// Every operation runs on the repository's connection, inside the caller's transaction when one
// is open, and opens none of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/core/base/time.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

enum class StoredProfileKind : std::uint8_t { Guest, Account };
enum class ProfileLockStatus : std::uint8_t { Unlocked, Locked };

// The row as the rest of the system reads it (updated_at is not read).
struct ProfileState {
  StoredProfileKind profile_kind = StoredProfileKind::Guest;
  std::optional<std::string> account_user_id;
  std::optional<std::string> remote_workspace_id;
  ProfileLockStatus lock_status = ProfileLockStatus::Unlocked;
  std::int64_t generation = 1;
  std::optional<std::int64_t> key_version;
  friend bool operator==(const ProfileState&, const ProfileState&) = default;
};

// Reads the row. No row: NotFound entity "profile_state", id "default"; a kind other than
// exactly "guest" or "account": InvalidData "unknown profile kind"; database failures Sqlite.
StorageResult<ProfileState> get_profile_state(DocumentRepository& repository);

// Inserts the row as guest, unlocked, generation 1 when it is missing (an existing row is never
// changed), then answers `get_profile_state`. `clock` stamps updated_at.
StorageResult<ProfileState> ensure_profile_state(DocumentRepository& repository);

// Sets the lock status of an account profile and raises its generation by one (also when the
// status does not change), then answers the row as read again. A guest profile is refused with
// InvalidData "guest profile cannot be locked as an account" and nothing is written.
StorageResult<ProfileState> set_profile_lock_status(DocumentRepository& repository, bool locked);

// Binds the workspace to `account_user_id`'s remote workspace: the row becomes an unlocked account
// row of that user and remote workspace with its generation raised by one (a given key version
// replaces the stored one, an absent one keeps it), and the sync device state names the remote
// workspace, both in one transaction of its own. Answers the row as read after the commit.
// - a blank user or remote workspace id, or a key version below 1: InvalidData "invalid account
//   profile binding", before anything is read or written (the row is not even created);
// - the row is created as guest when missing; a guest row may be bound, an account row only to
//   its own user and remote workspace (one without a remote workspace never): InvalidData
//   "account profile binding mismatch";
// - the update finding no row: InvalidData "account profile binding state is missing".
// On failure nothing of the binding remains.
StorageResult<ProfileState> bind_account_profile_with_key_version(
    DocumentRepository& repository, std::string_view account_user_id,
    std::string_view remote_workspace_id, std::int64_t key_version);
StorageResult<ProfileState> bind_account_profile_without_key_version(
    DocumentRepository& repository, std::string_view account_user_id,
    std::string_view remote_workspace_id);

}  // namespace orbel::storage
