#pragma once
// Private to the storage library: the document loader that also hands back the stored column
// texts of its block rows, and the block writer that compares against them, so that storing a
// change set rewrites only the rows that change.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/document/model.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/workspace/repository.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage::detail {

// The column texts of one stored block row that a decoded `core::Block` does not keep verbatim.
struct StoredBlockSide {
  std::int64_t position = 0;
  std::string kind_json;
  std::string properties_json;
  std::optional<std::string> body_json;
  friend bool operator==(const StoredBlockSide&, const StoredBlockSide&) = default;
};

// A document as loaded, with the side texts of its rows, index-aligned with `document.blocks`.
struct LoadedDocument {
  core::Document document;
  std::vector<StoredBlockSide> rows;
  friend bool operator==(const LoadedDocument&, const LoadedDocument&) = default;
};

// `load_document`, keeping the side texts.
StorageResult<std::optional<LoadedDocument>> load_document_with_rows(Connection& conn,
                                                                     std::string_view id);

// One stored block row as the writer compares it: every column it writes, as stored. Views
// into the strings of a `LoadedDocument` (or of a plain row read) that must outlive it.
struct StoredBlockView {
  std::string_view id;
  std::int64_t position = 0;
  std::string_view kind_json;
  std::string_view content;
  std::string_view properties_json;
  std::string_view content_hash;
  std::int64_t version = 0;
  std::optional<std::string_view> original_markdown;
  std::optional<std::string_view> markdown_source;
  std::optional<std::string_view> body_json;
};

std::vector<StoredBlockView> stored_block_views(const LoadedDocument& loaded);

// `write_document_blocks` for a caller that holds the document's stored rows as they are now,
// in this transaction (`stored` must be all of them, in any order). `now` is the timestamp text
// of this write.
StorageStatus write_document_blocks_over(Connection& conn, const core::Document& document,
                                         std::span<const StoredBlockView> stored,
                                         const std::string& now);

// The last document read or stored through a repository, with the database state it was taken
// in: the rows this connection had changed (sqlite3_total_changes64) and the commits of other
// connections (PRAGMA data_version). While both stand, nothing can have changed the document, so
// it stands for a fresh read.
struct DocumentCache {
  std::optional<LoadedDocument> entry;
  std::int64_t total_changes = 0;
  std::int64_t data_version = 0;
};

// Documents of more blocks than this are not kept (a copy costs memory and time to match).
inline constexpr std::size_t kMaxCachedBlocks = 20000;

// The cached document `id` while the database is as it was when it was kept, else null (and the
// cache is emptied). Builds without NDEBUG read the document again on each hit and panic when
// the two differ.
StorageResult<LoadedDocument*> cached_document(DocumentRepository& repository, std::string_view id);

// Keeps `loaded` as of the database's state now (nothing when it is too large).
StorageStatus keep_document(DocumentRepository& repository, LoadedDocument loaded);

// `loaded.document` after a change stored over it: the rows the block writer left.
LoadedDocument loaded_as_written(core::Document document);

// `store_change_set` for a caller that has just read the change set's document, with its
// rows, in this transaction: the document is not read again.
StorageResult<CommittedChange> store_change_set_over(Connection& conn,
                                                     const core::ChangeSet& change_set,
                                                     LoadedDocument document,
                                                     const core::Clock& clock);

}  // namespace orbel::storage::detail
