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
// `canonical`: every row holds the texts the block writer would write for its block (true for a
// copy made from a write; a read from the file does not know). Not part of the value.
struct LoadedDocument {
  core::Document document;
  std::vector<StoredBlockSide> rows;
  bool canonical = false;
  friend bool operator==(const LoadedDocument& a, const LoadedDocument& b) {
    return a.document == b.document && a.rows == b.rows;
  }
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
// of this write. `stored_blocks`, when given, holds the decoded block of each of `stored`
// (index-aligned) whose texts are the writer's own for it: a block equal to its stored one is
// then known to be stored as it must be without being written out again. `written`, when given,
// receives the side texts of every block as its row now holds them, index-aligned with
// `document.blocks` (none when the list names an id twice: its rows are then not its blocks).
StorageStatus write_document_blocks_over(Connection& conn, const core::Document& document,
                                         std::span<const StoredBlockView> stored,
                                         const std::string& now,
                                         const std::vector<core::Block>* stored_blocks = nullptr,
                                         std::vector<StoredBlockSide>* written = nullptr);

// The last document read or stored through a repository, with the database state it was taken
// in: the rows this connection had changed (sqlite3_total_changes64) and the commits of other
// connections (PRAGMA data_version). While both stand, nothing can have changed the document, so
// it stands for a fresh read.
struct DocumentCache {
  std::optional<LoadedDocument> entry;
  std::int64_t total_changes = 0;
  std::int64_t data_version = 0;
};

// Documents of more blocks than this are not kept (a copy costs memory and time to match). An
// edit of a document not kept reads and decodes it whole, which costs more than the edit's
// writes: the bound stays above the largest documents an import makes.
inline constexpr std::size_t kMaxCachedBlocks = 200000;

// The cached document `id` while the database is as it was when it was kept, else null (and the
// cache is emptied). Builds without NDEBUG read the document again on each hit and panic when
// the two differ.
StorageResult<LoadedDocument*> cached_document(DocumentRepository& repository, std::string_view id);

// Keeps `loaded` as of the database's state now (nothing when it is too large).
StorageStatus keep_document(DocumentRepository& repository, LoadedDocument loaded);

// `loaded.document` after a change stored over it: the rows the block writer left.
LoadedDocument loaded_as_written(core::Document document);

// The same from the side texts the writer reported (`write_document_blocks_over`'s `written`).
LoadedDocument loaded_as_written(core::Document document, std::vector<StoredBlockSide> rows);

// `store_change_set` for a caller that has just read the change set's document, with its
// rows, in this transaction (or holds the repository's kept copy of it): the document is not
// read again. `written`, when given, receives the side texts of the new document's rows (see
// `write_document_blocks_over`); it is left empty for a replayed change.
StorageResult<CommittedChange> store_change_set_over(
    Connection& conn, const core::ChangeSet& change_set, LoadedDocument document,
    const core::Clock& clock, std::vector<StoredBlockSide>* written = nullptr);

}  // namespace orbel::storage::detail
