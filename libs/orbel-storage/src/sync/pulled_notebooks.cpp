// Pulled notebook mutations.

#include "orbel/storage/sync/pulled_notebooks.hpp"

#include <set>
#include <string>
#include <variant>

#include "orbel/core/base/text.hpp"
#include "orbel/core/base/try.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/documents/notebooks.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "orbel/storage/sync/pulled_changes.hpp"
#include "orbel/storage/sync/sync_records.hpp"

namespace orbel::storage {

namespace {

// A notebook of this id held by another workspace of this database: the pulled one cannot be
// merged into it.
StorageResult<bool> held_by_another_workspace(Connection& conn, const Notebook& notebook) {
  auto stored = ORBEL_TRY(load_notebook(conn, notebook.id));
  return stored && stored->workspace_id != notebook.workspace_id;
}

// A local create, rename or delete of the notebook that the service orders after `server_seq`.
StorageResult<bool> has_local_notebook_change(Connection& conn, std::string_view notebook_id,
                                              std::int64_t server_seq) {
  return ORBEL_TRY_AS(
      conn.query_one(
          "SELECT EXISTS(SELECT 1 FROM notebook_mutations m WHERE (m.sync_status='local' OR "
          "EXISTS(SELECT 1 FROM sync_receipts r WHERE r.change_id=m.mutation_id AND "
          "r.server_seq>?2)) AND "
          "json_extract(m.payload_json,'$.operation.kind') IN ('create','rename','delete') AND "
          "json_extract(m.payload_json,'$.operation.notebook.id')=?1)",
          {notebook_id, server_seq}, [](const Row& row) { return row.column_bool(0); }),
      StorageError);
}

// Every document id that a local move names which the service orders after `server_seq` (not
// pushed yet, or pushed and sequenced later): that move, applied here already, is the last one
// on every device. Read once per pulled move.
StorageResult<std::set<std::string, std::less<>>> locally_moved_document_ids(
    Connection& conn, std::int64_t server_seq) {
  auto ids = ORBEL_TRY_AS(
      conn.query_all("SELECT DISTINCT d.value FROM notebook_mutations AS m, "
                     "json_each(m.payload_json,'$.operation.documentIds') AS d "
                     "WHERE (m.sync_status='local' OR EXISTS(SELECT 1 FROM sync_receipts r "
                     "WHERE r.change_id=m.mutation_id AND r.server_seq>?1)) AND "
                     "json_extract(m.payload_json,'$.operation.kind')='moveDocuments'",
                     {server_seq}, [](const Row& row) { return row.column_text(0); }),
      StorageError);
  return std::set<std::string, std::less<>>(std::make_move_iterator(ids.begin()),
                                            std::make_move_iterator(ids.end()));
}

StorageResult<bool> can_move_here(Connection& conn, const std::string& document_id,
                                  std::string_view workspace_id) {
  // Not the document's status: the device that moved it saw it active, and an archive or a
  // deletion ordered before the move elsewhere must not leave the devices apart.
  auto document = ORBEL_TRY(load_document(conn, document_id));
  if (!document || document->workspace_id != workspace_id) return false;
  return !ORBEL_TRY(document_is_import_target(conn, document_id));
}

StorageStatus apply_notebook(Connection& conn, const Notebook& notebook, bool deleted,
                             std::string_view workspace_id, std::int64_t server_seq) {
  if (ORBEL_TRY(held_by_another_workspace(conn, notebook))) return {};
  if (deleted) {
    ORBEL_TRY_AS(conn.execute("UPDATE documents SET notebook_id=NULL WHERE workspace_id=?1 AND "
                              "notebook_id=?2",
                              {workspace_id, notebook.id}),
                 StorageError);
    return upsert_notebook(conn, notebook);
  }
  if (ORBEL_TRY(has_local_notebook_change(conn, notebook.id, server_seq))) return {};
  return upsert_notebook(conn, notebook);
}

StorageStatus apply_move(Connection& conn, const MoveNotebookDocuments& move,
                         std::string_view workspace_id, std::int64_t server_seq) {
  std::optional<std::string> target;
  if (move.notebook_id) {
    auto available = load_workspace_notebook(conn, workspace_id, *move.notebook_id);
    if (available) {
      target = move.notebook_id;
    } else if (!notebook_unavailable(available.error())) {
      return std::unexpected(std::move(available).error());
    }
  }
  const auto moved_here = ORBEL_TRY(locally_moved_document_ids(conn, server_seq));
  for (const std::string& id : move.document_ids) {
    if (moved_here.contains(id) || !ORBEL_TRY(can_move_here(conn, id, workspace_id))) continue;
    ORBEL_TRY_AS(conn.execute("UPDATE documents SET notebook_id=?2 WHERE id=?1", {id, target}),
                 StorageError);
  }
  return {};
}

// The notebook a create, rename or delete carries; none for a move.
template <class Operation>
auto* carried_notebook(Operation& operation) {
  using Result = std::conditional_t<std::is_const_v<Operation>, const Notebook*, Notebook*>;
  return std::visit(
      [](auto& op) -> Result {
        if constexpr (requires { op.notebook; }) {
          return &op.notebook;
        } else {
          return nullptr;
        }
      },
      operation);
}

}  // namespace

StorageStatus apply_pulled_notebook_mutation(DocumentRepository& repository,
                                             NotebookMutation mutation, std::int64_t server_seq,
                                             std::string_view source_device_id) {
  if (server_seq <= 0 || core::is_blank(source_device_id) ||
      source_device_id != mutation.device_id) {
    return std::unexpected(
        StorageError::invalid_data("pulled notebook mutation metadata is invalid"));
  }
  // Checked as its device wrote it: both workspace ids are still that device's here.
  ORBEL_TRY(validate_notebook_mutation(mutation));
  const std::string& workspace_id = repository.default_workspace_id();
  mutation.workspace_id = workspace_id;
  if (Notebook* notebook = carried_notebook(mutation.operation)) {
    notebook->workspace_id = workspace_id;
  }
  const core::Clock& clock = repository.clock();

  return run_write_transaction(repository.connection(), [&](Connection& conn) -> StorageStatus {
    const core::Timestamp now = clock.now();
    ORBEL_TRY(ensure_synced_device(conn, source_device_id, now));
    if (ORBEL_TRY(sync_receipt_exists(conn, mutation.mutation_id, server_seq, source_device_id))) {
      return advance_last_pulled_server_seq(conn, server_seq, now);
    }
    if (const Notebook* notebook = carried_notebook(mutation.operation)) {
      const bool deleted = std::holds_alternative<DeleteNotebook>(mutation.operation);
      ORBEL_TRY(apply_notebook(conn, *notebook, deleted, workspace_id, server_seq));
    } else {
      ORBEL_TRY(
          apply_move(conn, std::get<MoveNotebookDocuments>(mutation.operation), workspace_id,
                     server_seq));
    }
    ORBEL_TRY_AS(conn.execute("DELETE FROM sync_outbox WHERE object_kind='notebook' AND "
                              "object_id=?1",
                              {mutation.mutation_id}),
                 StorageError);
    // This device's own mutation coming back (its push receipt lost): it is synced now, else
    // the next staging would send it again under a new device sequence, which the service
    // refuses for a change id it holds.
    ORBEL_TRY_AS(conn.execute("UPDATE notebook_mutations SET sync_status='synced' "
                              "WHERE mutation_id=?1",
                              {mutation.mutation_id}),
                 StorageError);
    ORBEL_TRY(insert_sync_receipt(conn, mutation.mutation_id, server_seq, source_device_id, now));
    return advance_last_pulled_server_seq(conn, server_seq, now);
  });
}

}  // namespace orbel::storage
