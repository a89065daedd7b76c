#pragma once
// Document and block rows: the one reader that turns a `documents` row and its `blocks` rows
// into a `core::Document`, the one writer of a document's block rows, the insert of a new
// document row, and the rules writers check before they store a document.
//
// Columns, as read and written here:
//   documents  workspace_id, parent_document_id, notebook_id, title, revision,
//              status_json ("\"active\"", quotation marks included), is_favorite (0 or 1),
//              is_inbox, sync_status ('local' on insert), created_at, updated_at
//   blocks     id, document_id, position (0..n-1 in document order), kind_json ("\"todo\""),
//              content, properties_json (compact, keys in byte order), content_hash, version,
//              original_markdown, markdown_source, body_json (tagged body, NULL without one),
//              created_at (set when the row is new), updated_at (set on every write of the
//              document)
// The rewrite of a document's rows touches only what changes (a row already right keeps its
// columns but updated_at, a moved row only changes position, a row whose text stays keeps its
// `content`, so the full-text trigger on it does not fire); the rows and index entries that
// result are those of renumbering and upserting every block.
// Timestamps are written as RFC 3339 UTC with nine fraction digits and a Z; any RFC 3339
// date-time with an offset (T, t or a space between date and time) is read and kept in UTC.
//
// Transactions: nothing here opens one. `insert_document_row` and `write_document_blocks` issue
// several statements and must run inside a transaction or savepoint that the caller holds and
// rolls back when they fail (rows written before the failure stay written until then).
// `load_document` may run inside or outside one.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "orbel/core/base/time.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/database/stored_time.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// Reads the document `document_id` with all its blocks in position order; none when no
// `documents` row has that id. Two statements (the row, then its blocks). Fails, returning
// nothing partial, with: Sqlite for a failed statement or a column of another storage type;
// InvalidData "document {} has invalid favorite state {}" for an is_favorite other than 0/1;
// Serialization for a kind_json, properties_json, body_json or status_json that does not
// decode; InvalidData "invalid timestamp: {}" for an unreadable created_at / updated_at.
// Stored content hashes and versions are taken as they are, unchecked.
StorageResult<std::optional<core::Document>> load_document(Connection& conn,
                                                           std::string_view document_id);

// The documents row `document_id` read as `load_document` reads it, blocks left out; none when
// no row has that id. One statement, whatever the size of the document's body.
StorageResult<std::optional<core::Document>> load_document_head(Connection& conn,
                                                                std::string_view document_id);

// Every documents row of the workspace read as `load_document` reads it, blocks left out, in
// list order: favourites first, then the most recently updated (by the text of updated_at),
// then ascending id. One statement; the first row that does not read fails the call.
StorageResult<std::vector<core::Document>> list_document_heads(Connection& conn,
                                                               std::string_view workspace_id);

// Every document of the workspace read as `load_document` reads it, blocks and all, in the
// order of `list_document_heads`. Two statements whatever the number of documents (a workspace
// read whole, for the guest claim).
StorageResult<std::vector<core::Document>> load_workspace_documents(Connection& conn,
                                                                    std::string_view workspace_id);

// As `load_document`, but no such document is NotFound (entity "document", the id). The
// repository form answers a copy of the document it keeps while neither its connection nor
// another has written since it was kept, and keeps what it reads.
StorageResult<core::Document> require_document(Connection& conn, std::string_view document_id);
StorageResult<core::Document> require_document(DocumentRepository& repository,
                                               std::string_view document_id);

// Loads each id in order with `load_document`; the first load error ends it, and an id without
// a document ends it with NotFound ("document").
StorageResult<std::vector<core::Document>> load_listed_documents(
    Connection& conn, std::span<const std::string> document_ids);

// A document read through a repository without a copy: the repository's kept copy, which
// stands until the repository is next used (a commit, a read of another document), or the
// document itself when it is too large to keep. For a caller that only reads it under the
// "document repository" lock before its change is committed.
class BorrowedDocument {
 public:
  explicit BorrowedDocument(const core::Document* kept) : kept_(kept) {}
  explicit BorrowedDocument(core::Document own) : own_(std::move(own)) {}
  const core::Document& operator*() const { return kept_ != nullptr ? *kept_ : *own_; }
  const core::Document* operator->() const { return &**this; }
  // The document as a value of its own (a copy of a kept one).
  core::Document take() && { return kept_ != nullptr ? *kept_ : std::move(*own_); }

 private:
  const core::Document* kept_ = nullptr;
  std::optional<core::Document> own_;
};

// `require_document` of the repository form, borrowed instead of copied.
StorageResult<BorrowedDocument> borrow_document(DocumentRepository& repository,
                                                std::string_view document_id);

// Hands back the document that a lending commit (`commit_change_set_lending`,
// `append_quick_capture`) answered instead of a copy of its kept one, once the answer is
// written and before the document is changed: the repository keeps it again for the next change
// while nothing has been written or read through it since. Otherwise it is dropped, and the next
// change reads the document from the file.
void give_back_document(DocumentRepository& repository, core::Document document);

// Inserts the `documents` row of a new document (sync_status 'local', `is_inbox` as 0 or 1); it
// writes no blocks: follow it with `write_document_blocks` for the same document. Fails with
// Sqlite when the insert is refused (an id that exists, a missing workspace, a schema check).
// The title is stored as given; callers normalise it first (`normalize_document_title`).
StorageStatus insert_document_row(Connection& conn, const core::Document& document,
                                  bool is_inbox);

// Makes the `blocks` rows of `document.id` exactly `document.blocks`: positions 0..n-1 in list
// order, a new id inserted (created_at = now), a stored id of this document updated in place
// (its created_at kept), rows of ids no longer listed deleted, every remaining row's updated_at
// set to now. The `documents` row is not touched: its revision, title, status and updated_at
// are the caller's to write. No block rule is checked here (see `validate_blocks_for_write`).
//
// Fails with AlreadyExists (entity "block", the id) for an id stored for another document,
// whose row is left as it was; InvalidData "Block position overflow" when the stored positions
// leave no room to renumber; Sqlite for a failed statement. There is no limit on the number of
// blocks. The full-text index follows the rows through the schema's triggers, in the same
// transaction.
StorageStatus write_document_blocks(Connection& conn, const core::Document& document,
                                    const core::Clock& clock);

// The title with Unicode White_Space removed at both ends; inner white space stays. A title
// that is blank fails with InvalidData "document title cannot be empty".
StorageResult<std::string> normalize_document_title(std::string title);

// Checks a block list before it is stored, block by block in list order, each block in this
// order: a blank id (InvalidData "block ID cannot be empty"); an id equal byte for byte to an
// earlier one ("block ID {} appears more than once"); a version below 1 ("block {} has a
// non-positive version"); a content that fails `validate_block_content` (its Domain error,
// unchanged); a contentHash that is not the content's hash, letter case included ("block {}
// content hash does not match its content"). Returns the first failure.
StorageStatus validate_blocks_for_write(std::span<const core::Block> blocks);

// InvalidData "{name} ID cannot be empty" when `value` is empty or only White_Space; the value
// itself is never trimmed for storage.
StorageStatus require_non_blank_field(std::string_view name, std::string_view value);

// `parse_stored_timestamp` and `stored_timestamp_text` are in database/stored_time.hpp.

// A deep copy: the copy shares nothing with `document`.
core::Document document_clone(const core::Document& document);

// Field-by-field equality of two documents, blocks included in list order: texts byte for
// byte, absent equal only to absent, instants to the nanosecond, properties as JSON objects
// (member order does not matter; an integer never equals a floating-point number), bodies as
// the same variant with equal members.
bool document_eq(const core::Document& a, const core::Document& b);

// The same rules over the six fields of two block contents.
bool block_content_eq(const core::BlockContent& a, const core::BlockContent& b);

}  // namespace orbel::storage
