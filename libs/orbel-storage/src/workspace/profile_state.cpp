/*
 * Reads and changes the single profile_state row, the one with singleton_id 1. Both writers end by
 * reading the row again through the same getter, so callers get what the database holds and not
 * what was asked for. The row has to exist before a lock change, which reports not found without
 * it.
 */
#include "orbel/storage/workspace/profile_state.hpp"

#include <utility>

namespace orbel::storage {
namespace {

constexpr std::string_view kSelectProfileState =
    "SELECT profile_kind,account_user_id,remote_workspace_id,lock_status,generation,key_version "
    "FROM profile_state WHERE singleton_id=1";

// One row of kSelectProfileState; the kind text is checked by the caller, which owns the
// message for an unknown kind.
struct RawProfileState {
  std::string kind;
  ProfileState state;
};

// The indexes 0 to 5 follow the column order of kSelectProfileState, so the two must change
// together. The first column that fails to read ends the mapping with its error, and profile_kind
// is left for get_profile_state to set.
std::expected<RawProfileState, SqliteError> read_profile_state_row(const Row& row) {
  RawProfileState out;
  auto kind = row.column_text(0);
  if (!kind) return std::unexpected(std::move(kind.error()));
  out.kind = std::move(*kind);
  auto user = row.column_optional_text(1);
  if (!user) return std::unexpected(std::move(user.error()));
  out.state.account_user_id = std::move(*user);
  auto remote = row.column_optional_text(2);
  if (!remote) return std::unexpected(std::move(remote.error()));
  out.state.remote_workspace_id = std::move(*remote);
  auto lock = row.column_text(3);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Any text other than "locked" reads as Unlocked; the table's CHECK admits only the two words.
  out.state.lock_status =
      *lock == "locked" ? ProfileLockStatus::Locked : ProfileLockStatus::Unlocked;
  auto generation = row.column_i64(4);
  if (!generation) return std::unexpected(std::move(generation.error()));
  out.state.generation = *generation;
  auto key_version = row.column_optional_i64(5);
  if (!key_version) return std::unexpected(std::move(key_version.error()));
  out.state.key_version = *key_version;
  return out;
}

std::string now_text(const core::Clock& clock) { return core::format_rfc3339_millis(clock.now()); }

}  // namespace

StorageResult<ProfileState> get_profile_state(DocumentRepository& repository) {
  auto row = repository.connection().query_one(kSelectProfileState, {}, read_profile_state_row);
  if (!row) {
    if (row.error().kind == SqliteErrorKind::NoRows) {
      return std::unexpected(StorageError::not_found("profile_state", "default"));
    }
    return std::unexpected(StorageError(std::move(row.error())));
  }
  if (row->kind == "guest") {
    row->state.profile_kind = StoredProfileKind::Guest;
  } else if (row->kind == "account") {
    row->state.profile_kind = StoredProfileKind::Account;
  } else {
    return std::unexpected(StorageError::invalid_data("unknown profile kind"));
  }
  return std::move(row->state);
}

StorageResult<ProfileState> ensure_profile_state(DocumentRepository& repository) {
  const core::Clock& clock = repository.clock();
  // On conflict nothing is written, so an existing row keeps its kind, lock status and generation,
  // and repeated calls are harmless. A new row starts as an unlocked guest at generation 1.
  auto inserted = repository.connection().execute(
      "INSERT INTO profile_state(singleton_id,profile_kind,lock_status,generation,updated_at) "
      "VALUES(1,'guest','unlocked',1,?1) ON CONFLICT(singleton_id) DO NOTHING",
      {now_text(clock)});
  if (!inserted) return std::unexpected(StorageError(std::move(inserted.error())));
  return get_profile_state(repository);
}

StorageResult<ProfileState> set_profile_lock_status(DocumentRepository& repository, bool locked) {
  const core::Clock& clock = repository.clock();
  auto current = get_profile_state(repository);
  if (!current) return current;
  // This refuses a guest for unlocking as well as for locking.
  if (current->profile_kind == StoredProfileKind::Guest) {
    return std::unexpected(
        StorageError::invalid_data("guest profile cannot be locked as an account"));
  }
  // The generation is raised inside the UPDATE, not from the value read above, and it rises even
  // when the status stays the same: locking a locked profile at generation 4 gives 5.
  auto updated = repository.connection().execute(
      "UPDATE profile_state SET lock_status=?1,generation=generation+1,updated_at=?2 "
      "WHERE singleton_id=1",
      {std::string(locked ? "locked" : "unlocked"), now_text(clock)});
  if (!updated) return std::unexpected(StorageError(std::move(updated.error())));
  return get_profile_state(repository);
}

}  // namespace orbel::storage
