/*
 * Builds JSON texts that tests feed to the payload readers or edit by searching for exact
 * substrings. The change set, snapshot, notebook and purge texts come from the project's own
 * serializers, while the two Murlo texts are literals. They share the identifiers doc1, w1 and nb1
 * and one base instant, so changing a value here also changes which substrings the tests can find.
 */
#pragma once
// Payload texts of every workspace kind, as the writers of this system produce them.

#include <string>

#include "orbel/core/base/time.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/storage/documents/notebook_mutations.hpp"
#include "orbel/storage/documents/purges.hpp"
#include "orbel/storage/sync/sync_records.hpp"

namespace orbel::desktop::workspace_sync::testing {

// Dereferences the conversion result without a check, so pass only seconds that from_unix accepts.
inline core::Timestamp at(std::int64_t seconds) { return *core::Timestamp::from_unix(seconds, 0); }

inline std::string change_set_json(std::string_view id = "c1") {
  core::ChangeSet change;
  change.id = std::string(id);
  change.workspace_id = "w1";
  change.document_id = "doc1";
  change.device_id = "sync-device";
  change.base_revision = 4;
  // This instant is 2025-03-01T08:30:00Z, and tests search the serialized text for exactly that
  // spelling.
  change.created_at = at(1'740'817'800);
  std::string out;
  core::serialize_change_set(out, change);
  return out;
}

// The document has no notebook unless in_notebook is set. Revision 3 goes into both the snapshot
// and its document, so a search for that member can match in two places.
inline std::string snapshot_json(bool in_notebook = false) {
  storage::PulledDocumentSnapshot pulled;
  pulled.snapshot.snapshot_id = "s1";
  pulled.snapshot.document_id = "doc1";
  pulled.snapshot.revision = 3;
  pulled.snapshot.document.id = "doc1";
  pulled.snapshot.document.workspace_id = "w1";
  pulled.snapshot.document.title = "Title";
  pulled.snapshot.document.revision = 3;
  if (in_notebook) pulled.snapshot.document.notebook_id = "nb1";
  pulled.snapshot.document.created_at = at(1'740'817'800);
  pulled.snapshot.document.updated_at = at(1'740'817'800);
  pulled.snapshot.blocks_hash = "hash";
  pulled.snapshot.device_id = "sync-device";
  pulled.snapshot.created_at = at(1'740'817'800);
  return storage::write_pulled_document_snapshot_json(pulled);
}

inline std::string notebook_create_json() {
  storage::Notebook notebook{"nb1", "w1", "Notes", at(1'740'817'800), at(1'740'817'800), {}};
  storage::NotebookMutation mutation;
  mutation.mutation_id = "m1";
  mutation.workspace_id = "w1";
  mutation.device_id = "sync-device";
  mutation.created_at = at(1'740'817'800);
  mutation.operation = storage::CreateNotebook{notebook};
  return storage::serialize_notebook_mutation(mutation);
}

inline std::string notebook_move_json() {
  storage::NotebookMutation mutation;
  mutation.mutation_id = "m2";
  mutation.workspace_id = "w1";
  mutation.device_id = "sync-device";
  mutation.created_at = at(1'740'817'800);
  // The empty optional is serialized as a null notebookId, which tests cut out to compare a null
  // with an absent member.
  mutation.operation = storage::MoveNotebookDocuments{{"doc1"}, std::nullopt, at(1'740'817'801)};
  return storage::serialize_notebook_mutation(mutation);
}

inline std::string purge_json() {
  return storage::write_purge_document_json(
      storage::PurgeDocument{1, "p1", "doc1", at(1'740'817'800)});
}

// In cloudResult, task_id stands before later, so a reader that keeps the value and writes it back
// shows whether member order survives.
inline std::string murlo_import_json() {
  return R"({"source":{"provider":"murlo-cloud","syncSubjectId":"subject-1","taskId":"task-1",)"
         R"("cloudContentHash":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
         R"("sourceUpdatedAt":"2025-03-01T08:30:00Z"},"sourceDocumentId":"doc1",)"
         R"("suggestedUpdateDocumentId":"doc2",)"
         R"("applyPolicy":"update_original_if_unedited_otherwise_create_murlo_cloud_update",)"
         R"("disclaimer":"notice","cloudResult":{"task_id":"task-1","later":[1]}})";
}

// The deletion time carries an offset: 16:30 at +08:00 is 08:30 UTC, the same instant the other
// fixtures use.
inline std::string murlo_source_unavailable_json() {
  return R"({"source":{"provider":"murlo-cloud","syncSubjectId":"subject-1","taskId":"task-1",)"
         R"("deletedAt":"2025-03-01T16:30:00+08:00"},"sourceDocumentId":"doc1",)"
         R"("applyPolicy":"retain_document_and_mark_source_unavailable","disclaimer":"notice"})";
}

}  // namespace orbel::desktop::workspace_sync::testing
