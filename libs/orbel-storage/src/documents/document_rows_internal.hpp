#pragma once
// Private to the storage library: the document loader that also hands back the stored column
// texts of its block rows, and the block writer that compares against them, so that storing a
// change set rewrites only the rows that change.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "orbel/core/document/model.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/change_sets.hpp"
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

// What a caller of `write_document_blocks_over` knows of the stored rows, each index-aligned
// with them (all optional).
struct KnownRows {
  // The decoded block of each row, whose texts are the writer's own for it: a listed block
  // equal to it is known to be stored as it must be without being written out again.
  const std::vector<core::Block>* blocks = nullptr;
  // Per row, non-zero when the listed block of its id is known to be the one the row holds, in
  // the writer's own texts (a block that a change did not touch, over a copy from a write).
  std::span<const std::uint8_t> unchanged;
  // Per row, its side texts, moved rather than copied into `written` for a row that keeps them.
  std::span<StoredBlockSide* const> sides;
  // Per block of the document (index-aligned with its blocks), the index of the row holding its
  // id, or -1 when none does: spares looking every id up.
  std::span<const std::int64_t> row_of_block;
};

// `write_document_blocks` for a caller that holds the document's stored rows as they are now,
// in this transaction (`stored` must be all of them, in any order). `now` is the timestamp text
// of this write. `written`, when given, receives the side texts of every block as its row now
// holds them, index-aligned with `document.blocks` (none when the list names an id twice: its
// rows are then not its blocks).
StorageStatus write_document_blocks_over(Connection& conn, const core::Document& document,
                                         std::span<const StoredBlockView> stored,
                                         const std::string& now, const KnownRows& known = {},
                                         std::vector<StoredBlockSide>* written = nullptr);

// The rows of a loaded document that a change set's block operations name, set aside before
// the change is applied to the document in place (which rewrites, moves or drops their blocks),
// and the order of the rows of the blocks it leaves alone.
struct RowsBeforeChange {
  std::unordered_set<std::string> target_ids;
  std::vector<core::Block> target_blocks;  // as they stood, with their rows' side texts
  std::vector<StoredBlockSide> target_sides;
  std::vector<std::size_t> others;  // rows of the other blocks, in document order
};

RowsBeforeChange set_aside_targets(const LoadedDocument& loaded, const core::ChangeSet& change);

// Writes the blocks of `changed`, whose document the change of `before` was applied to in place
// (its `rows` still those of the document as loaded), as `write_document_blocks_over` over those
// rows. The untouched blocks keep their places in order, so each is paired with its row; a row
// of a copy from a write then holds it as it must. `written` as for that writer; the side texts
// of `changed.rows` are moved out into it.
StorageStatus write_changed_blocks(Connection& conn, LoadedDocument& changed,
                                   RowsBeforeChange& before, const std::string& now,
                                   std::vector<StoredBlockSide>* written);

// The last document read or stored through a repository, with the database state it was taken
// in: the rows this connection had changed (sqlite3_total_changes64) and the commits of other
// connections (PRAGMA data_version). While both stand, nothing can have changed the document, so
// it stands for a fresh read.
// `lent`: the entry's document is out in the answer of the change that stored it (see
// `commit_change_set_lending`); the entry holds its rows and its id and revision only, and
// stands for nothing until it is given back.
struct DocumentCache {
  std::optional<LoadedDocument> entry;
  std::int64_t total_changes = 0;
  std::int64_t data_version = 0;
  bool lent = false;
};

// Documents of more blocks than this are not kept (a copy costs memory and time to match). An
// edit of a document not kept reads and decodes it whole, which costs more than the edit's
// writes: the bound stays above the largest documents an import makes.
inline constexpr std::size_t kMaxCachedBlocks = 200000;

// The cached document `id` while the database is as it was when it was kept, else null (and the
// cache is emptied). Builds without NDEBUG read the document again on each hit and panic when
// the two differ.
StorageResult<LoadedDocument*> cached_document(DocumentRepository& repository, std::string_view id);

// Keeps `loaded` as of the database's state now (nothing when it is too large); `lent` as for
// `DocumentCache`.
StorageStatus keep_document(DocumentRepository& repository, LoadedDocument loaded,
                            bool lent = false);

// `loaded.document` after a change stored over it: the rows the block writer left.
LoadedDocument loaded_as_written(core::Document document);

// The same from the side texts the writer reported (`write_document_blocks_over`'s `written`).
LoadedDocument loaded_as_written(core::Document document, std::vector<StoredBlockSide> rows);

// `store_change_set` for a caller that has just read the change set's document, with its
// rows, in this transaction (or holds the repository's kept copy of it): the document is not
// read again, and the change is applied to it in place. `after`, when given, receives the new
// document with the side texts of its rows, as a copy to keep for the next change; it is left
// empty for a replayed change, or when the rows cannot be described by the document. With
// `lend`, the answer carries that very document and `after` only its id, revision and rows, to
// be kept as lent.
StorageResult<CommittedChange> store_change_set_over(Connection& conn,
                                                     const core::ChangeSet& change_set,
                                                     LoadedDocument document,
                                                     const core::Clock& clock,
                                                     std::optional<LoadedDocument>* after,
                                                     bool lend = false);

// `store_pulled_change_set` over the document as `store_change_set_over` takes it, when the
// caller holds it (else it is read), with `after` as there.
StorageResult<CommittedChange> store_pulled_change_set_over(Connection& conn,
                                                            const core::ChangeSet& change_set,
                                                            std::optional<LoadedDocument> document,
                                                            const core::Clock& clock,
                                                            std::optional<LoadedDocument>* after);

}  // namespace orbel::storage::detail
