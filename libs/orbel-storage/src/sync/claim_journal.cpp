// Reads of the guest-claim journal.

#include "orbel/storage/sync/claim_journal.hpp"

namespace orbel::storage {

StorageResult<std::optional<ClaimJournalEntry>> get_claim_journal_entry(
    DocumentRepository& repository, std::string_view claim_id) {
  auto entry = read_claim_journal_entry(repository.connection(), claim_id);
  if (entry) return std::optional<ClaimJournalEntry>(std::move(*entry));
  const SqliteError* cause = sqlite_error_in(entry.error());
  if (cause != nullptr && cause->kind == SqliteErrorKind::NoRows) {
    return std::optional<ClaimJournalEntry>();
  }
  return std::unexpected(std::move(entry).error());
}

StorageResult<std::vector<std::string>> list_unsynced_claim_ids(DocumentRepository& repository) {
  auto ids = repository.connection().query_all(
      "SELECT claim_id FROM claim_journal WHERE status <> 'synced' ORDER BY created_at, claim_id",
      {}, [](const Row& row) { return row.column_text(0); });
  if (!ids) return std::unexpected(StorageError(std::move(ids).error()));
  return std::move(*ids);
}

}  // namespace orbel::storage
