// The guest-claim journal: its reads and its writers.

#include "orbel/storage/sync/claim_journal.hpp"

#include "orbel/core/base/text.hpp"
#include "orbel/core/base/try.hpp"

namespace orbel::storage {

// Has three outcomes: the entry, an empty optional when no row has this ID, and an error when the
// read itself failed. Callers can thus treat absence as a normal answer.
StorageResult<std::optional<ClaimJournalEntry>> get_claim_journal_entry(
    DocumentRepository& repository, std::string_view claim_id) {
  auto entry = read_claim_journal_entry(repository.connection(), claim_id);
  if (entry) return std::optional<ClaimJournalEntry>(std::move(*entry));
  // The cause is null when the failure did not come from SQLite, hence the check. It is used
  // before the error is moved out below.
  const SqliteError* cause = sqlite_error_in(entry.error());
  if (cause != nullptr && cause->kind == SqliteErrorKind::NoRows) {
    return std::optional<ClaimJournalEntry>();
  }
  return std::unexpected(std::move(entry).error());
}

// Returns claims in every state before synced, oldest first. Timestamps have millisecond precision
// and can tie, so claim_id settles the order between equal ones.
StorageResult<std::vector<std::string>> list_unsynced_claim_ids(DocumentRepository& repository) {
  auto ids = ORBEL_TRY_AS(
      repository.connection().query_all("SELECT claim_id FROM claim_journal WHERE status <> "
                                        "'synced' ORDER BY created_at, claim_id",
                                        {}, [](const Row& row) { return row.column_text(0); }),
      StorageError);
  return ids;
}

}  // namespace orbel::storage

namespace orbel::storage {
namespace {

constexpr std::string_view kInvalidMetadata = "invalid claim metadata";

// Takes the time from the repository's clock rather than from SQL, so the journal's timestamps
// follow whatever clock the repository was given.
std::string now_text(DocumentRepository& repository) {
  return core::format_rfc3339_millis(repository.clock().now());
}

StorageError claim_missing(std::string_view claim_id) {
  return StorageError::not_found("claim_journal", std::string(claim_id));
}

// The claim, which must exist.
StorageResult<ClaimJournalEntry> require_claim(DocumentRepository& repository,
                                               std::string_view claim_id) {
  // A failed read is passed on as it is; only a successful read that finds no row becomes
  // NotFound.
  auto entry = ORBEL_TRY(get_claim_journal_entry(repository, claim_id));
  if (!entry) return std::unexpected(claim_missing(claim_id));
  return std::move(*entry);
}

// Accepts exactly 64 hexadecimal characters in either case and does not normalize them. The stored
// hash is later compared byte for byte, so the same digest in the other case counts as a different
// manifest.
bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Inside the caller's transaction: replaces a stale claim of the guest workspace (prepared, no
// remote workspace, another claim id), inserts the claim unless its id exists, and requires the
// row under the id to be this claim. Without the replacement a failed first claim would make
// every later claim of this guest fail on the one-claim-per-guest-workspace constraint forever;
// a claim that the service has answered is never replaced.
StorageStatus insert_claim_row(Connection& conn, std::string_view claim_id,
                               std::string_view guest_workspace_id,
                               std::string_view account_user_id, std::string_view manifest_hash,
                               const std::string& now) {
  // Sparing the row with the same claim ID lets a repeated call keep its original row, creation
  // time included.
  ORBEL_TRY_AS(conn.execute("DELETE FROM claim_journal WHERE guest_workspace_id=?1 AND "
                            "claim_id<>?2 AND status='prepared' AND remote_workspace_id IS NULL",
                            {guest_workspace_id, claim_id}),
               StorageError);
  // The conflict clause absorbs only a repeated claim ID. If the guest workspace still has another
  // claim that the service has answered, the delete above leaves that row and this insert fails on
  // the workspace constraint. One bound time fills both timestamps.
  ORBEL_TRY_AS(conn.execute("INSERT INTO claim_journal (claim_id,guest_workspace_id,"
                            "account_user_id,manifest_hash,status,created_at,updated_at) "
                            "VALUES(?1,?2,?3,?4,'prepared',?5,?5) ON CONFLICT(claim_id) DO NOTHING",
                            {claim_id, guest_workspace_id, account_user_id, manifest_hash, now}),
               StorageError);
  struct Stored {
    std::string guest_workspace_id;
    std::string account_user_id;
    std::string manifest_hash;
  };
  // DO NOTHING succeeds whether or not a row was added, so the row is read back to learn whose
  // data it holds. Status is not compared: repeating a claim that has already advanced succeeds
  // and leaves its progress alone.
  auto stored = ORBEL_TRY_AS(
      conn.query_optional(
          "SELECT guest_workspace_id,account_user_id,manifest_hash FROM claim_journal "
          "WHERE claim_id=?1",
          {claim_id},
          [](const Row& row) -> std::expected<Stored, SqliteError> {
            Stored out;
            out.guest_workspace_id = ORBEL_TRY(row.column_text(0));
            out.account_user_id = ORBEL_TRY(row.column_text(1));
            out.manifest_hash = ORBEL_TRY(row.column_text(2));
            return out;
          }),
      StorageError);
  if (!stored) return std::unexpected(claim_missing(claim_id));
  if (stored->guest_workspace_id != guest_workspace_id ||
      stored->account_user_id != account_user_id || stored->manifest_hash != manifest_hash) {
    return std::unexpected(StorageError::change_id_collision(std::string(claim_id)));
  }
  return {};
}

}  // namespace

// Records a claim on the repository's default workspace and leaves the profile a guest. Repeating
// it with the same arguments while the profile is still an unlocked guest adds no second row.
StorageResult<ClaimJournalEntry> begin_guest_claim(DocumentRepository& repository,
                                                   std::string_view claim_id,
                                                   std::string_view account_user_id,
                                                   std::string_view manifest_hash) {
  if (core::is_blank(claim_id) || core::is_blank(account_user_id) ||
      manifest_hash.size() != 64) {
    return std::unexpected(StorageError::invalid_data(std::string(kInvalidMetadata)));
  }
  const ProfileState profile = ORBEL_TRY(ensure_profile_state(repository));
  if (profile.profile_kind != StoredProfileKind::Guest ||
      profile.lock_status != ProfileLockStatus::Unlocked) {
    return std::unexpected(
        StorageError::invalid_data("only an unlocked guest profile can be claimed"));
  }
  const std::string now = now_text(repository);
  ORBEL_TRY(run_write_transaction(repository.connection(), [&](Connection& conn) {
    return insert_claim_row(conn, claim_id, repository.default_workspace_id(), account_user_id,
                            manifest_hash, now);
  }));
  // Reads the stored row instead of building one from the arguments, so a repeated call returns
  // the earlier claim's real status and timestamps.
  return require_claim(repository, claim_id);
}

// Unlike begin_guest_claim, takes the guest workspace from the caller and turns the profile into
// an account profile in the same write transaction that records the claim.
StorageResult<ClaimJournalEntry> begin_merged_guest_claim(DocumentRepository& repository,
                                                          std::string_view claim_id,
                                                          std::string_view guest_workspace_id,
                                                          std::string_view account_user_id,
                                                          std::string_view manifest_hash) {
  if (core::is_blank(claim_id) || core::is_blank(guest_workspace_id) ||
      core::is_blank(account_user_id) || !is_hex_digest(manifest_hash)) {
    return std::unexpected(StorageError::invalid_data(std::string(kInvalidMetadata)));
  }
  const ProfileState profile = ORBEL_TRY(get_profile_state(repository));
  // A guest profile must be unlocked. Any other profile must already name this very account, and
  // its lock status is not looked at; one without an account ID is refused.
  const bool allowed =
      profile.profile_kind == StoredProfileKind::Guest
          ? profile.lock_status == ProfileLockStatus::Unlocked
          : profile.account_user_id && *profile.account_user_id == account_user_id;
  if (!allowed) {
    return std::unexpected(StorageError::invalid_data(
        "only an unlocked guest or the matching account profile can retain a merged guest "
        "claim"));
  }
  const std::string now = now_text(repository);
  ORBEL_TRY(run_write_transaction(repository.connection(), [&](Connection& conn) -> StorageStatus {
    // The condition repeats the ownership check inside the transaction, because the profile above
    // was read before it began. A repeat for the same account matches too and raises the
    // generation again, say from 3 to 4.
    const std::int64_t updated = ORBEL_TRY_AS(
        conn.execute("UPDATE profile_state SET profile_kind='account',account_user_id=?1,"
                     "lock_status='unlocked',generation=generation+1,updated_at=?2 "
                     "WHERE singleton_id=1 AND (profile_kind='guest' OR account_user_id=?1)",
                     {account_user_id, now}),
        StorageError);
    // No changed row means that the profile row is absent or belongs to another account. Returning
    // here keeps the claim from being inserted for it.
    if (updated != 1) {
      return std::unexpected(
          StorageError::invalid_data("account ownership boundary transition was rejected"));
    }
    return insert_claim_row(conn, claim_id, guest_workspace_id, account_user_id, manifest_hash,
                            now);
  }));
  return require_claim(repository, claim_id);
}

// Moves a claim from prepared to remote_claimed and may be repeated with the same remote
// workspace, for example when the caller did not see the first result.
StorageResult<ClaimJournalEntry> mark_claim_journal_remote_claimed(
    DocumentRepository& repository, std::string_view claim_id,
    std::string_view remote_workspace_id) {
  if (core::is_blank(remote_workspace_id)) {
    return std::unexpected(StorageError::invalid_data("invalid remote workspace"));
  }
  // Once set, the remote workspace cannot change: after a call with W1, a call with W2 matches no
  // row and is rejected below.
  const std::int64_t updated = ORBEL_TRY_AS(
      repository.connection().execute(
          "UPDATE claim_journal SET remote_workspace_id=?2,status='remote_claimed',updated_at=?3 "
          "WHERE claim_id=?1 AND status IN ('prepared','remote_claimed') AND "
          "(remote_workspace_id IS NULL OR remote_workspace_id=?2)",
          {claim_id, remote_workspace_id, now_text(repository)}),
      StorageError);
  // No match is not always a failure. A late repeat can find the claim already committed locally
  // or synced; with the same remote workspace it succeeds and the status does not move back. An
  // unknown claim ID is reported here as a rejected transition, not as NotFound.
  if (updated == 0) {
    auto entry = ORBEL_TRY(get_claim_journal_entry(repository, claim_id));
    const bool settled = entry && entry->remote_workspace_id == remote_workspace_id &&
                         (entry->status == ClaimStatus::LocalCommitted ||
                          entry->status == ClaimStatus::Synced);
    if (!settled) return std::unexpected(StorageError::invalid_data("claim transition rejected"));
  }
  return require_claim(repository, claim_id);
}

// Binds the local profile to the claim's account and remote workspace. The claim must have passed
// through mark_claim_journal_remote_claimed first; the profile, the device state and the journal
// are then written in one transaction.
StorageResult<ProfileState> commit_account_binding(DocumentRepository& repository,
                                                   std::string_view claim_id,
                                                   std::optional<std::int64_t> key_version) {
  const ClaimJournalEntry claim = ORBEL_TRY(require_claim(repository, claim_id));
  if (!claim.remote_workspace_id) {
    return std::unexpected(StorageError::invalid_data("claim has no remote workspace"));
  }
  // Only prepared is refused, so a call repeated after the local commit goes through and raises
  // the profile's generation once more.
  if (claim.status == ClaimStatus::Prepared) {
    return std::unexpected(StorageError::invalid_data("claim is not remotely owned"));
  }
  const std::string now = now_text(repository);
  ORBEL_TRY(run_write_transaction(repository.connection(), [&](Connection& conn) -> StorageStatus {
    // COALESCE keeps the stored key version when none is given: with 2 stored, an absent version
    // leaves 2 and a given 3 replaces it. The WHERE clause refuses a profile that belongs to a
    // different account.
    const std::int64_t updated = ORBEL_TRY_AS(
        conn.execute("UPDATE profile_state SET profile_kind='account',account_user_id=?1,"
                     "remote_workspace_id=?2,lock_status='unlocked',generation=generation+1,"
                     "key_version=COALESCE(?3,key_version),updated_at=?4 "
                     "WHERE singleton_id=1 AND (profile_kind='guest' OR account_user_id=?1)",
                     {claim.account_user_id, *claim.remote_workspace_id, key_version, now}),
        StorageError);
    if (updated != 1) {
      return std::unexpected(
          StorageError::invalid_data("claim local profile transition was rejected"));
    }
    // The first binding inserts the single device row; later ones overwrite only these two columns
    // and leave the rest of the row as it was.
    ORBEL_TRY_AS(
        conn.execute("INSERT INTO sync_device_state(singleton_id,remote_workspace_id,updated_at) "
                     "VALUES(1,?1,?2) ON CONFLICT(singleton_id) DO UPDATE SET "
                     "remote_workspace_id=excluded.remote_workspace_id,"
                     "updated_at=excluded.updated_at",
                     {*claim.remote_workspace_id, now}),
        StorageError);
    // Sharing the transaction with the two writes above ties this status to them: the journal says
    // local_committed only together with the profile and device changes. mark_claim_journal_synced
    // relies on that status.
    ORBEL_TRY_AS(conn.execute("UPDATE claim_journal SET status='local_committed',updated_at=?2 "
                              "WHERE claim_id=?1",
                              {claim_id, now}),
                 StorageError);
    return {};
  }));
  return get_profile_state(repository);
}

// Gives no key version, so the one stored in the profile stays.
StorageResult<ProfileState> bind_profile_to_claimed_workspace(DocumentRepository& repository,
                                                              std::string_view claim_id) {
  return commit_account_binding(repository, claim_id, std::nullopt);
}

// The update matches only claims that are committed locally or already synced, and the row count
// is not checked. An earlier claim comes back unchanged, so the caller must read the returned
// status to know whether it is synced; an unknown ID gives NotFound.
StorageResult<ClaimJournalEntry> mark_claim_journal_synced(DocumentRepository& repository,
                                                           std::string_view claim_id) {
  ORBEL_TRY_AS(repository.connection().execute(
                   "UPDATE claim_journal SET status='synced',updated_at=?2 "
                   "WHERE claim_id=?1 AND status IN ('local_committed','synced')",
                   {claim_id, now_text(repository)}),
               StorageError);
  return require_claim(repository, claim_id);
}

}  // namespace orbel::storage
