#pragma once
// A document's public share as the front end sees it, read from the local share row, and the
// capability token that a republish of an active share presents.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/core/base/time.hpp"

namespace orbel::storage {
struct DocumentShareRecord;
}

namespace orbel::desktop::sharing {

struct DocumentShareStatus {
  std::string document_id;
  std::string status;              // the row's status text
  std::optional<std::string> url;  // only while the row is active
  std::int64_t published_revision = 0;
  core::Timestamp published_at;
  bool has_unpublished_changes = false;
  friend bool operator==(const DocumentShareStatus&, const DocumentShareStatus&) = default;
};

// Active exactly when the status text is the six bytes "active".
bool is_active_share_status(const storage::DocumentShareRecord& record);

// The row as a status at the document's current revision: the url only while active; unpublished
// changes when the revision is above the published one.
DocumentShareStatus document_share_status(const storage::DocumentShareRecord& record,
                                          std::int64_t current_revision);

// The last path segment of a share URL when it is exactly 43 characters of A-Z, a-z, 0-9, "_"
// and "-"; none otherwise.
std::optional<std::string> share_capability_token(std::string_view share_url);

// {"documentId","status","url"?,"publishedRevision","publishedAt","hasUnpublishedChanges"},
// publishedAt in UTC with the fewest of 0, 3, 6 or 9 fraction digits that hold it.
void write_document_share_status(std::string& out, const DocumentShareStatus& status);

}  // namespace orbel::desktop::sharing
