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

#include "orbel/core/model.hpp"
#include "orbel/storage/change_sets.hpp"
#include "orbel/storage/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage::detail {

// The column texts of one stored block row that a decoded `core::Block` does not keep verbatim.
struct StoredBlockSide {
  std::int64_t position = 0;
  std::string kind_json;
  std::string properties_json;
  std::optional<std::string> body_json;
};

// A document as loaded, with the side texts of its rows, index-aligned with `document.blocks`.
struct LoadedDocument {
  core::Document document;
  std::vector<StoredBlockSide> rows;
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

// `store_change_set` for a caller that has just read the change set's document, with its
// rows, in this transaction: the document is not read again.
StorageResult<CommittedChange> store_change_set_over(Connection& conn,
                                                     const core::ChangeSet& change_set,
                                                     LoadedDocument document,
                                                     const core::Clock& clock);

}  // namespace orbel::storage::detail
