/*
 * Declares how the command results map to JSON and defines their codecs. Each accessor builds one
 * static description that ties JSON keys to struct members, and the macros at the end connect a
 * type to its accessor. Reading and writing both go through that one description, so a changed key
 * or member affects both directions. Nested members use the codecs of their own types.
 */
#include "documents/results.hpp"

#include "orbel/core/json/json_record.hpp"

namespace orbel::core {
namespace {

namespace docs = desktop::documents;

// The function-local static is built on the first call, which C++ makes thread-safe, and later
// calls return the same object. The other accessors here follow this pattern. The order of the
// entries is the order in which the members are written.
const JsonRecord<storage::Workspace>& workspace_record() {
  using namespace json;
  using W = storage::Workspace;
  static const JsonRecord<W> record{"Workspace", required("id", &W::id),
                                    required("name", &W::name),
                                    required("createdAt", &W::created_at),
                                    required("updatedAt", &W::updated_at)};
  return record;
}

const JsonRecord<storage::Device>& device_record() {
  using namespace json;
  using D = storage::Device;
  static const JsonRecord<D> record{"Device", required("id", &D::id), required("name", &D::name),
                                    required("createdAt", &D::created_at),
                                    required("lastSeenAt", &D::last_seen_at)};
  return record;
}

// No entry is optional(), so every key stays in the text even when a value such as the active
// document is absent. The workspace and device entries rely on the codecs defined for those two
// types below.
const JsonRecord<storage::WorkspaceBootstrap>& workspace_bootstrap_record() {
  using namespace json;
  using B = storage::WorkspaceBootstrap;
  static const JsonRecord<B> record{
      "WorkspaceBootstrap",
      required("workspace", &B::workspace),
      required("device", &B::device),
      required("notebooks", &B::notebooks),
      required("documents", &B::documents),
      required("murloDocumentIds", &B::murlo_document_ids),
      required("unreadMurloDocumentIds", &B::unread_murlo_document_ids),
      required("sharedDocumentIds", &B::shared_document_ids),
      required("activeDocument", &B::active_document),
      required("inboxDocumentId", &B::inbox_document_id)};
  return record;
}

const JsonRecord<storage::NotebookDeletion>& delete_notebook_result_record() {
  using namespace json;
  using R = storage::NotebookDeletion;
  static const JsonRecord<R> record{"DeleteNotebookResult", required("notebook", &R::notebook),
                                    required("affectedDocumentCount",
                                             &R::affected_document_count)};
  return record;
}

// Only the texts are listed, with no enumerators beside them, so their order has to agree with
// that of WorkspaceSearchHitKind.
const JsonEnum<storage::WorkspaceSearchHitKind>& search_hit_kind_enum() {
  static const JsonEnum<storage::WorkspaceSearchHitKind> declaration{"document", "source"};
  return declaration;
}

// The four ids are optional() because a hit need not carry all of them. An absent one leaves its
// key out instead of writing null, so changing one to required() would change the text the front
// end receives.
const JsonRecord<storage::WorkspaceSearchHit>& search_hit_record() {
  using namespace json;
  using H = storage::WorkspaceSearchHit;
  static const JsonRecord<H> record{"WorkspaceSearchHit",
                                    required("kind", &H::kind),
                                    optional("documentId", &H::document_id),
                                    optional("blockId", &H::block_id),
                                    optional("sourceFileId", &H::source_file_id),
                                    optional("sourceChunkId", &H::source_chunk_id),
                                    required("title", &H::title),
                                    required("location", &H::location),
                                    required("excerpt", &H::excerpt),
                                    required("updatedAt", &H::updated_at)};
  return record;
}

// With no focus block the text holds just document and changeId; the focusBlockId key does not
// appear.
const JsonRecord<docs::DocumentChangeResult>& change_result_record() {
  using namespace json;
  using R = docs::DocumentChangeResult;
  static const JsonRecord<R> record{"DocumentChangeResult", required("document", &R::document),
                                    required("changeId", &R::change_id),
                                    optional("focusBlockId", &R::focus_block_id)};
  return record;
}

// Each element is written by the DocumentChangeResult codec, so a change to that record also shows
// up inside every batch answer.
const JsonRecord<docs::DocumentBatchChangeResult>& batch_change_result_record() {
  using namespace json;
  using R = docs::DocumentBatchChangeResult;
  static const JsonRecord<R> record{"DocumentBatchChangeResult",
                                    required("results", &R::results)};
  return record;
}

// The list sits under a key, as in {"documents":[...]}, rather than being a bare array, so the
// answer stays an object.
const JsonRecord<docs::MoveDocumentsResult>& move_documents_result_record() {
  using namespace json;
  using R = docs::MoveDocumentsResult;
  static const JsonRecord<R> record{"MoveDocumentsResult", required("documents", &R::documents)};
  return record;
}

const JsonRecord<docs::RevokeDocumentSharesResult>& revoke_shares_result_record() {
  using namespace json;
  using R = docs::RevokeDocumentSharesResult;
  static const JsonRecord<R> record{"RevokeDocumentSharesResult",
                                    required("documentIds", &R::document_ids)};
  return record;
}

// The picture travels as ordinary text; this declaration neither decodes the base64 nor compares
// it with the media type.
const JsonRecord<docs::DocumentImageData>& image_data_record() {
  using namespace json;
  using R = docs::DocumentImageData;
  static const JsonRecord<R> record{"DocumentImageData",
                                    required("attachmentId", &R::attachment_id),
                                    required("mediaType", &R::media_type),
                                    required("dataBase64", &R::data_base64)};
  return record;
}

// The URLs are declared as one JSON object, not as a map of strings, so the rule that its values
// are strings rests on whoever fills the snapshot.
const JsonRecord<docs::DocumentExportSnapshot>& export_snapshot_record() {
  using namespace json;
  using R = docs::DocumentExportSnapshot;
  static const JsonRecord<R> record{"DocumentExportSnapshot", required("document", &R::document),
                                    required("imageDataUrls", &R::image_data_urls)};
  return record;
}

}  // namespace

// These definitions pair one to one with the ORBEL_DECLARE_JSON_CODEC lines in results.hpp and
// stand in the same namespace, orbel::core. A new record needs an accessor above, a line here and
// a declaration there, so that other source files can use its codec.
ORBEL_DEFINE_JSON_CODEC(storage::Workspace, workspace_record)
ORBEL_DEFINE_JSON_CODEC(storage::Device, device_record)
ORBEL_DEFINE_JSON_CODEC(storage::WorkspaceBootstrap, workspace_bootstrap_record)
ORBEL_DEFINE_JSON_CODEC(storage::NotebookDeletion, delete_notebook_result_record)
ORBEL_DEFINE_JSON_CODEC(storage::WorkspaceSearchHitKind, search_hit_kind_enum)
ORBEL_DEFINE_JSON_CODEC(storage::WorkspaceSearchHit, search_hit_record)
ORBEL_DEFINE_JSON_CODEC(docs::DocumentChangeResult, change_result_record)
ORBEL_DEFINE_JSON_CODEC(docs::DocumentBatchChangeResult, batch_change_result_record)
ORBEL_DEFINE_JSON_CODEC(docs::MoveDocumentsResult, move_documents_result_record)
ORBEL_DEFINE_JSON_CODEC(docs::RevokeDocumentSharesResult, revoke_shares_result_record)
ORBEL_DEFINE_JSON_CODEC(docs::DocumentImageData, image_data_record)
ORBEL_DEFINE_JSON_CODEC(docs::DocumentExportSnapshot, export_snapshot_record)

}  // namespace orbel::core
