#pragma once
// Applying a permanent deletion that another device made: the document's rows go as in a local
// purge, and a synced purged_documents record remains, in one write transaction of its own with
// the purge's receipt and the pull cursor.
//
// Never an overwrite: when the document is live here (not in the deleted state) or has change
// sets this device has not pushed, it is first kept as a conflict copy (conflict_copies.hpp,
// reason "remote_purge_conflict"). A public share of the document is not forgotten: its row and
// journal stay, and a revoke is queued for the share recovery (pending sync work) unless one is
// queued already. Stored attachment files are left on disk; the attachment rows go, so the
// start-up clean-up of unreferenced profile files removes them.
//
// REQUIRES: the caller holds the repository exclusively and no transaction is open on its
// connection.

#include <cstdint>
#include <string_view>

#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/purges.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// Refused before any transaction with the errors of `validate_purge_document`, "sync source
// device ID cannot be empty" or InvalidData "invalid purge receipt" (a server sequence below 1).
// In the transaction: "sync receipt collision" for a receipt of other values, "pulled sync
// sequence contains a gap", database errors. A purged_documents row already there (this device
// purged the document too) keeps its purge id and time and takes the larger server sequence and
// the synced status; this device's tombstones of the document leave the outbox. Applying the
// same purge twice changes nothing the second time.
StorageStatus apply_pulled_purge(DocumentRepository& repository, const PurgeDocument& purge,
                                 std::int64_t server_seq, std::string_view source_device_id);

}  // namespace orbel::storage
