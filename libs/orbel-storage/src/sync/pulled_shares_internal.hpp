#pragma once
// Private to the sync storage: what a pulled deletion or purge does with the public share of
// the document it removes.

#include <string_view>

#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage::detail {

// Queues a revoke of the document's public share in the share journal when the document still
// has share state (an active share or a journal row) and no revoke is queued yet, so that the
// share recovery revokes it at the service; the share row itself is left as it is until the
// service confirms. Inside the caller's transaction; the document must still be in
// `workspace_id`.
StorageStatus queue_share_revoke_of_removed_document(DocumentRepository& repository,
                                                     std::string_view document_id,
                                                     std::string_view workspace_id);

}  // namespace orbel::storage::detail
