#pragma once
// The records the document, notebook, block editor, image and Markdown-import commands answer
// with, and their compact JSON writers (and readers, which come from the same declaration).
//
// Every record is written with `core::to_json_string` (CommandCall::answer does this): compact
// text, members in the order listed, strings with the house escapes, timestamps in RFC 3339 UTC
// with the fewest of 0/3/6/9 fraction digits. "[x]" marks a member left out when absent; "x?"
// one written as null when absent. Document, DocumentSummary and Notebook have their codecs
// beside their types (orbel/core/document/model.hpp,
// orbel/storage/documents/notebook_record.hpp).
//
//   Workspace                  id, name, createdAt, updatedAt
//   Device                     id, name, createdAt, lastSeenAt
//   WorkspaceBootstrap         workspace, device, notebooks, documents, murloDocumentIds,
//                              unreadMurloDocumentIds, sharedDocumentIds, activeDocument,
//                              inboxDocumentId (all nine always written)
//   DocumentChangeResult       document, changeId, [focusBlockId]
//   DocumentBatchChangeResult  results
//   MoveDocumentsResult        documents
//   DeleteNotebookResult       notebook, affectedDocumentCount
//   RevokeDocumentSharesResult documentIds
//   DocumentImageData          attachmentId, mediaType, dataBase64
//   DocumentExportSnapshot     document, imageDataUrls
//   WorkspaceSearchHit         kind ("document" or "source"), [documentId], [blockId],
//                              [sourceFileId], [sourceChunkId], title, location, excerpt,
//                              updatedAt (the index row's text, unchanged)
//   PurgeDocument              schemaVersion, purgeId, documentId, purgedAt (its codec is in
//                              orbel/storage/documents/purges.hpp)
//
// A command that may answer "nothing" (insert_document_image after a cancelled dialog) answers
// a `std::optional` of its record: absent is written as the bare value null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/documents/notebook_record.hpp"
#include "orbel/storage/documents/notebooks.hpp"
#include "orbel/storage/documents/search.hpp"
#include "orbel/storage/workspace/workspaces.hpp"

namespace orbel::desktop::documents {

using Workspace = storage::Workspace;
using Device = storage::Device;
using WorkspaceBootstrap = storage::WorkspaceBootstrap;
// `notebook` is the tombstone; `affected_document_count` the documents detached from it.
using DeleteNotebookResult = storage::NotebookDeletion;
using WorkspaceSearchHit = storage::WorkspaceSearchHit;

// The result of one change to one document.
struct DocumentChangeResult {
  core::Document document;                    // the document after the change
  std::string change_id;                      // the change set that made it
  std::optional<std::string> focus_block_id;  // the block the editor focuses next, if named
  friend bool operator==(const DocumentChangeResult&, const DocumentChangeResult&) = default;
};

// One result per requested document, in request order (batches change all or none).
struct DocumentBatchChangeResult {
  std::vector<DocumentChangeResult> results;
  friend bool operator==(const DocumentBatchChangeResult&,
                         const DocumentBatchChangeResult&) = default;
};

struct MoveDocumentsResult {
  std::vector<core::DocumentSummary> documents;
  friend bool operator==(const MoveDocumentsResult&, const MoveDocumentsResult&) = default;
};

struct RevokeDocumentSharesResult {
  std::vector<std::string> document_ids;
  friend bool operator==(const RevokeDocumentSharesResult&,
                         const RevokeDocumentSharesResult&) = default;
};

// A stored picture handed to the front end.
struct DocumentImageData {
  std::string attachment_id;
  std::string media_type;   // "image/png" or "image/jpeg"
  std::string data_base64;  // the file's bytes, standard alphabet with "=" padding
  friend bool operator==(const DocumentImageData&, const DocumentImageData&) = default;
};

// A document with the data URLs of its pictures. The caller puts only string values into
// `image_data_urls` (keyed by attachment id); their order carries no meaning.
struct DocumentExportSnapshot {
  core::Document document;
  core::JsonObject image_data_urls;
  friend bool operator==(const DocumentExportSnapshot&, const DocumentExportSnapshot&) = default;
};

}  // namespace orbel::desktop::documents

namespace orbel::core {

ORBEL_DECLARE_JSON_CODEC(storage::Workspace)
ORBEL_DECLARE_JSON_CODEC(storage::Device)
ORBEL_DECLARE_JSON_CODEC(storage::WorkspaceBootstrap)
ORBEL_DECLARE_JSON_CODEC(storage::NotebookDeletion)
ORBEL_DECLARE_JSON_CODEC(storage::WorkspaceSearchHitKind)
ORBEL_DECLARE_JSON_CODEC(storage::WorkspaceSearchHit)
ORBEL_DECLARE_JSON_CODEC(desktop::documents::DocumentChangeResult)
ORBEL_DECLARE_JSON_CODEC(desktop::documents::DocumentBatchChangeResult)
ORBEL_DECLARE_JSON_CODEC(desktop::documents::MoveDocumentsResult)
ORBEL_DECLARE_JSON_CODEC(desktop::documents::RevokeDocumentSharesResult)
ORBEL_DECLARE_JSON_CODEC(desktop::documents::DocumentImageData)
ORBEL_DECLARE_JSON_CODEC(desktop::documents::DocumentExportSnapshot)

}  // namespace orbel::core
