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

#include "orbel/core/base/time.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/workspace/repository.hpp"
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

}  // namespace orbel::storage
