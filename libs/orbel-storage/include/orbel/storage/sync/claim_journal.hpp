#pragma once
// The guest-claim journal of a workspace database (table claim_journal): one row per claim of
// the guest workspace by an account, written before each step of the claim so that an
// interrupted claim can be resumed from its recorded status. The row itself is
// `ClaimJournalEntry` (sync_storage.hpp, with its reader).
//
// The operations here are single statements on the repository's connection; they open no
// transaction and may run inside the caller's.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/storage_error.hpp"
#include "orbel/storage/sync/sync_storage.hpp"

namespace orbel::storage {

// The claim `claim_id`, or none when no row has that id. Fails with the errors of
// `read_claim_journal_entry` other than a missing row (Sqlite, "unknown claim status",
// "invalid timestamp").
StorageResult<std::optional<ClaimJournalEntry>> get_claim_journal_entry(
    DocumentRepository& repository, std::string_view claim_id);

// The ids of every claim whose status is not synced, oldest first (created_at, then claim id
// in byte order). The first row that cannot be read ends the list with its error.
StorageResult<std::vector<std::string>> list_unsynced_claim_ids(DocumentRepository& repository);

}  // namespace orbel::storage
