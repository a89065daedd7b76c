#pragma once
// This device's purge met again after a change the service ordered ahead of it, on the rows kept
// for it (documents/kept_purges_internal.hpp).

#include "documents/kept_purges_internal.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/documents/purges.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage::detail {

// Inner. This device's purge met again after a change ordered ahead of it, as a peer meets it
// (the copy it leaves of a live document pending until the purge comes back), and the rows
// kept and removed again. Nothing when the document is gone meanwhile.
StorageStatus redo_own_purge(Connection& conn, const PurgeDocument& purge,
                             const core::Clock& clock);

}  // namespace orbel::storage::detail
