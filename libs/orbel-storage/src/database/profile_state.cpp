/*
 * Reads and changes the single profile row, which says whether a database belongs to a guest or an
 * account and whether it is locked. Each public operation that succeeds ends in
 * `get_profile_state`, so callers receive the row as stored, not a copy built in memory. Binding
 * first makes sure the row exists, then checks it against the requested account, and only then
 * writes inside its own transaction. Binding and lock changes raise the generation in SQL, so a
 * reader holding an older number can tell that the state has moved on.
 */
#include "orbel/storage/database/profile_state.hpp"

#include <utility>

#include "orbel/core/base/text.hpp"

namespace orbel::storage {
namespace {

// The column order is fixed by `read_profile_state_row`, which reads by index 0 to 5; a column
// added or moved here must be matched there.
constexpr std::string_view kSelectProfileState =
    "SELECT profile_kind,account_user_id,remote_workspace_id,lock_status,generation,key_version "
    "FROM profile_state WHERE singleton_id=1";

// One row of kSelectProfileState; the kind text is checked by the caller, which owns the
// message for an unknown kind.
struct RawProfileState {
  std::string kind;
  // Its `profile_kind` stays at the default Guest until `get_profile_state` has checked `kind`, so
  // it means nothing before that.
  ProfileState state;
};

std::expected<RawProfileState, SqliteError> read_profile_state_row(const Row& row) {
  RawProfileState out;
  auto kind = ORBEL_TRY(row.column_text(0));
  out.kind = std::move(kind);
  auto user = ORBEL_TRY(row.column_optional_text(1));
  out.state.account_user_id = std::move(user);
  auto remote = ORBEL_TRY(row.column_optional_text(2));
  out.state.remote_workspace_id = std::move(remote);
  auto lock = ORBEL_TRY(row.column_text(3));
  out.state.lock_status =
      lock == "locked" ? ProfileLockStatus::Locked : ProfileLockStatus::Unlocked;
  auto generation = ORBEL_TRY(row.column_i64(4));
  out.state.generation = generation;
  auto key_version = ORBEL_TRY(row.column_optional_i64(5));
  out.state.key_version = key_version;
  return out;
}

std::string now_text(const core::Clock& clock) { return core::format_rfc3339_millis(clock.now()); }

// Begins its own transaction, and SQLite refuses a BEGIN inside another, so the connection must
// have none open. The guest row is ensured before that BEGIN and therefore remains even when the
// binding fails.
StorageResult<ProfileState> bind_account_profile(DocumentRepository& repository,
                                                 std::string_view user_id,
                                                 std::string_view remote_workspace_id,
                                                 std::optional<std::int64_t> key_version) {
  // An absent key version passes, while a given one must be at least 1: 0 is refused here and
  // never reaches the row.
  if (core::is_blank(user_id) || core::is_blank(remote_workspace_id) ||
      (key_version && *key_version <= 0)) {
    return std::unexpected(StorageError::invalid_data("invalid account profile binding"));
  }
  auto current = ORBEL_TRY(ensure_profile_state(repository));
  // The update below has no guard on the old kind: this is the guard.
  if (current.profile_kind == StoredProfileKind::Account &&
      (current.account_user_id != user_id || !current.remote_workspace_id ||
       *current.remote_workspace_id != remote_workspace_id)) {
    return std::unexpected(StorageError::invalid_data("account profile binding mismatch"));
  }
  Connection& conn = repository.connection();
  const std::string now = now_text(repository.clock());
  ORBEL_TRY_AS(conn.exec("BEGIN IMMEDIATE"), StorageError);
  // The lambda catches the early returns of the TRY macros, so a failed statement reaches the
  // rollback below instead of leaving the function with the transaction open.
  auto written = [&]() -> StorageStatus {
    // Binding the same account again still unlocks it and raises the generation. With generation 4
    // and key version 3 stored, a call without a key version gives generation 5 and keeps 3,
    // through COALESCE.
    auto updated = ORBEL_TRY_AS(
        conn.execute("UPDATE profile_state SET profile_kind='account',account_user_id=?1,"
                     "remote_workspace_id=?2,lock_status='unlocked',generation=generation+1,"
                     "key_version=COALESCE(?3,key_version),updated_at=?4 WHERE singleton_id=1",
                     {std::string(user_id), std::string(remote_workspace_id),
                      key_version ? Param(*key_version) : Param(nullptr), now}),
        StorageError);
    if (updated != 1) {
      return std::unexpected(
          StorageError::invalid_data("account profile binding state is missing"));
    }
    // Written in the same transaction, so the sync state never names another remote workspace than
    // the profile after a binding.
    ORBEL_TRY_AS(
        conn.execute(
            "INSERT INTO sync_device_state(singleton_id,remote_workspace_id,updated_at) "
            "VALUES(1,?1,?2) ON CONFLICT(singleton_id) DO UPDATE SET "
            "remote_workspace_id=excluded.remote_workspace_id,updated_at=excluded.updated_at",
            {std::string(remote_workspace_id), now}),
        StorageError);
    return {};
  }();
  if (!written) {
    // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail. The
    // first error is the one returned either way.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    return std::unexpected(std::move(written.error()));
  }
  ORBEL_TRY(commit_transaction(conn));
  return get_profile_state(repository);
}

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
  ORBEL_TRY_AS(
      repository.connection().execute(
          "INSERT INTO profile_state(singleton_id,profile_kind,lock_status,generation,updated_at) "
          "VALUES(1,'guest','unlocked',1,?1) ON CONFLICT(singleton_id) DO NOTHING",
          {now_text(clock)}),
      StorageError);
  return get_profile_state(repository);
}

StorageResult<ProfileState> set_profile_lock_status(DocumentRepository& repository, bool locked) {
  const core::Clock& clock = repository.clock();
  // Unlike binding, this does not create a missing row: the NotFound is passed on.
  auto current = ORBEL_TRY(get_profile_state(repository));
  if (current.profile_kind == StoredProfileKind::Guest) {
    return std::unexpected(
        StorageError::invalid_data("guest profile cannot be locked as an account"));
  }
  ORBEL_TRY_AS(repository.connection().execute(
                   "UPDATE profile_state SET lock_status=?1,generation=generation+1,updated_at=?2 "
                   "WHERE singleton_id=1",
                   {std::string(locked ? "locked" : "unlocked"), now_text(clock)}),
               StorageError);
  return get_profile_state(repository);
}

}  // namespace orbel::storage

namespace orbel::storage {

// The number always arrives as a present value, so 0 or less is refused as invalid rather than
// taken as absent.
StorageResult<ProfileState> bind_account_profile_with_key_version(
    DocumentRepository& repository, std::string_view account_user_id,
    std::string_view remote_workspace_id, std::int64_t key_version) {
  return bind_account_profile(repository, account_user_id, remote_workspace_id, key_version);
}

StorageResult<ProfileState> bind_account_profile_without_key_version(
    DocumentRepository& repository, std::string_view account_user_id,
    std::string_view remote_workspace_id) {
  return bind_account_profile(repository, account_user_id, remote_workspace_id, std::nullopt);
}

}  // namespace orbel::storage
