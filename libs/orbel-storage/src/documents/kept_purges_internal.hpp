#pragma once
// The rows of a document this device purged, kept out of every reader's sight until the purge
// comes back in a pull (every change the service ordered ahead of it has then been met): a change
// of another device ordered ahead of the purge is met on the document as its peers hold it (the
// rows brought back, this device's later changes and the purge taken back and redone after it), as
// a peer meets them.

#include <optional>
#include <string>
#include <string_view>

#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage::detail {

// Inner. Keeps the document's row, blocks and change sets as they stand, with the purge's
// record (replacing what was kept of it before); the caller deletes the rows next.
StorageStatus keep_purged_document_rows(Connection& conn, std::string_view document_id,
                                        std::string_view purge_json);

// Inner. The purge record kept with the document's rows, or none.
StorageResult<std::optional<std::string>> kept_purge_of(Connection& conn,
                                                        std::string_view document_id);

// Inner. Puts the kept rows of the document back where they were and forgets them (nothing when
// none are kept); a change set whose receipt arrived meanwhile comes back 'synced', a parent or
// notebook gone meanwhile is left out.
StorageStatus bring_back_purged_document_rows(Connection& conn, std::string_view document_id);

// Inner. Forgets the kept rows of the document, once its purge is back.
StorageStatus forget_purged_document_rows(Connection& conn, std::string_view document_id);

}  // namespace orbel::storage::detail
