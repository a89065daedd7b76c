#pragma once
// Notebooks: named, flat folders of documents inside one workspace. A document is in at most one
// notebook (documents.notebook_id; NULL: none).
//
// Rules kept here:
// - A notebook row is never removed: deleting leaves a tombstone (deleted_at = updated_at = the
//   deletion instant) that is never revived, renamed or deleted again.
// - A document's notebook, when set, is a live notebook of the document's own workspace (checked
//   before writing; the schema's triggers refuse anything else with "document notebook is
//   unavailable").
// - Names need not be unique. A name entered here is stored trimmed: not blank, at most 200
//   characters (scalar values), no U+0000.
// - Moving or detaching documents changes neither the documents' updated_at, revision or
//   history nor the notebook's updated_at.
// - Every local change (create, rename, delete, move) is logged in the same transaction as one
//   notebook mutation (notebook_mutations.hpp) under the repository's default device.
//
// Timestamps are written with nine fraction digits and read in any RFC 3339 form; an unreadable
// one is InvalidData "invalid timestamp: {description}". Blank ids are InvalidData
// "{what} ID cannot be empty"; ids are otherwise used exactly as given (not trimmed).
//
// Operations named *_tx run in a write transaction of their own ("BEGIN IMMEDIATE", retried
// while another connection holds the write lock) and leave nothing behind on failure; they
// require the connection to be outside any transaction. The others are inner: they open no
// transaction and run inside the caller's when it has one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/database/workspace_records.hpp"
#include "orbel/storage/documents/notebook_record.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

inline constexpr std::size_t kMaxNotebookNameChars = 200;
inline constexpr std::size_t kMaxNotebookMoveDocuments = 1000;

// The result of deleting a notebook: the tombstone, and how many of the workspace's documents
// (of any status) were detached from it.
struct NotebookDeletion {
  Notebook notebook;
  std::uint64_t affected_document_count = 0;
  friend bool operator==(const NotebookDeletion&, const NotebookDeletion&) = default;
};

// `name` without surrounding White_Space. InvalidData "notebook name cannot be empty" when
// nothing remains; "notebook name exceeds the supported limit" when more than 200 characters
// remain or the name holds U+0000. No database access.
StorageResult<std::string> validate_notebook_name(std::string_view name);

// The notebook with exactly this id (deleted or not), or none. Inner.
StorageResult<std::optional<Notebook>> load_notebook(Connection& conn, std::string_view id);

// The live notebooks of `workspace_id`, ordered by name under SQLite's NOCASE collation (ASCII
// letters folded only), then by id. One read.
StorageResult<std::vector<Notebook>> list_notebooks(DocumentRepository& repository,
                                                    std::string_view workspace_id);

// Inserts the notebook's row as it is. A duplicate id or a missing workspace fails as Sqlite.
// Inner.
StorageStatus insert_notebook_row(Connection& conn, const Notebook& notebook);

// Merges a notebook that arrived from elsewhere (another device, a claimed guest workspace):
// inserted as it is when its id is new; a live row takes the incoming name, updated_at and
// deleted_at (so an incoming deletion deletes it); a deleted row keeps everything (the first
// deletion wins). workspace_id and created_at of an existing row never change, and no
// timestamps are compared. Inner; one statement.
StorageStatus upsert_notebook(Connection& conn, const Notebook& notebook);

// `require_workspace_exists` is in database/workspace_records.hpp.

// The number of documents of `workspace_id`, whatever their status, in `notebook_id`. Inner.
StorageResult<std::int64_t> count_notebook_documents(Connection& conn,
                                                     std::string_view workspace_id,
                                                     std::string_view notebook_id);

// Nothing when the notebook can take documents of `workspace_id`; else, in this order: a blank
// id (InvalidData "notebook ID cannot be empty"), a failure of `load_notebook`, no such
// notebook (NotFound "notebook"), InvalidData "notebook belongs to another workspace",
// InvalidData "notebook is deleted". Writes nothing; inner.
StorageStatus load_workspace_notebook(Connection& conn, std::string_view workspace_id,
                                      std::string_view notebook_id);

// The check document creation runs before it puts a new document into a notebook: exactly
// `load_workspace_notebook` on the repository's connection. Inner.
StorageStatus notebook_for_document_check(DocumentRepository& repository,
                                          std::string_view workspace_id,
                                          std::string_view notebook_id);

// The ids of a notebook move, each once, ascending by their bytes. InvalidData, tested in this
// order: "at least one document is required" (none), "too many documents in one notebook move"
// (more than 1000); then, walking the ids as given, "document ID cannot be empty" for a blank
// one and "document IDs must be unique within a notebook move" for one equal to an earlier one.
// No database access.
StorageResult<std::vector<std::string>> validate_notebook_move_document_ids(
    std::span<const std::string> document_ids);

// True when the document came from an import: it is the document of a document_sources row or
// the target of a source_versions row. Inner.
StorageResult<bool> document_is_import_target(Connection& conn, std::string_view document_id);

// Creates a notebook named `name` (validated, stored trimmed) in the repository's default
// workspace with a new id and created_at = updated_at = now, and logs a create mutation.
// Errors: "workspace ID cannot be empty" for a blank default workspace id, the name errors,
// NotFound ("workspace"), Sqlite.
StorageResult<Notebook> create_notebook_tx(DocumentRepository& repository, std::string_view name);

// Renames a live notebook of the repository's default workspace to `name` (validated, stored
// trimmed), sets its updated_at to now and logs a rename mutation, also when the name does not
// change. Errors, in order: "notebook ID cannot be empty", the name errors, NotFound
// ("notebook"), InvalidData "deleted notebook cannot be renamed", InvalidData "notebook belongs
// to another workspace", Sqlite.
StorageResult<Notebook> rename_notebook_tx(DocumentRepository& repository,
                                           std::string_view notebook_id, std::string_view name);

// Deletes a notebook of `workspace_id`: detaches every document of the workspace from it (the
// documents are otherwise unchanged), tombstones it at now and logs a delete mutation. Errors,
// in order: "notebook ID cannot be empty" (before any transaction), NotFound ("notebook"),
// InvalidData "notebook is already deleted", InvalidData "notebook belongs to another
// workspace", InvalidData "notebook document count overflow", Sqlite.
StorageResult<NotebookDeletion> delete_notebook_tx(DocumentRepository& repository,
                                                   std::string_view workspace_id,
                                                   std::string_view notebook_id);

// Moves documents of `workspace_id` into `notebook_id`, or out of every notebook when it is
// absent, and logs a moveDocuments mutation with the ids sorted and moved_at = now. Every
// document is checked before any is written, so a failure moves none. Answers the moved
// documents' summaries (with their new notebook) in ascending id order. A document already in
// the target is written and logged again.
//
// Errors, in order: "workspace ID cannot be empty", the errors of
// `validate_notebook_move_document_ids` (both before any transaction), NotFound ("workspace"),
// the errors of `load_workspace_notebook` for a given notebook, then per document in id order
// NotFound ("document"), InvalidData "documents cannot move across workspaces", "only active
// documents can move to a notebook", "Murlo documents cannot move to a notebook"; Sqlite.
StorageResult<std::vector<core::DocumentSummary>> move_documents_to_notebook_tx(
    DocumentRepository& repository, std::string_view workspace_id,
    std::span<const std::string> document_ids, std::optional<std::string_view> notebook_id);

}  // namespace orbel::storage
