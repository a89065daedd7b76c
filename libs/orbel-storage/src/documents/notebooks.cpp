// The notebook store: rows, checks, and the transactional create, rename, delete and move.

#include "orbel/storage/documents/notebooks.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/documents/notebook_mutations.hpp"

namespace orbel::storage {

namespace {

// Reads workspace_id, name, created_at, updated_at, deleted_at from columns `first`.. of `row`
// into a notebook of id `id`.
StorageResult<Notebook> read_notebook(const Row& row, int first, std::string id,
                                      std::optional<std::string> workspace_id) {
  Notebook notebook;
  notebook.id = std::move(id);
  // Walks the columns from `first`, so the select lists of the callers must keep this order.
  // load_notebook passes 0 and no workspace, giving workspace 0, name 1 and times 2 to 4;
  // list_notebooks passes 1 and a known workspace, so name is 1 and the times are again 2 to 4.
  int column = first;
  if (workspace_id) {
    notebook.workspace_id = std::move(*workspace_id);
  } else {
    auto workspace = ORBEL_TRY_AS(row.column_text(column++), StorageError);
    notebook.workspace_id = std::move(workspace);
  }
  auto name = ORBEL_TRY_AS(row.column_text(column++), StorageError);
  auto created = ORBEL_TRY_AS(row.column_text(column++), StorageError);
  auto updated = ORBEL_TRY_AS(row.column_text(column++), StorageError);
  // NULL is the normal case here and marks a live notebook; the other columns are read as required
  // text.
  auto deleted = ORBEL_TRY_AS(row.column_optional_text(column++), StorageError);

  notebook.name = std::move(name);
  // A stored time that does not parse fails the whole read, so no notebook is returned with a
  // made-up time.
  auto created_at = ORBEL_TRY(parse_stored_timestamp(created));
  notebook.created_at = created_at;
  auto updated_at = ORBEL_TRY(parse_stored_timestamp(updated));
  notebook.updated_at = updated_at;
  if (deleted) {
    auto deleted_at = ORBEL_TRY(parse_stored_timestamp(*deleted));
    notebook.deleted_at = deleted_at;
  }
  return notebook;
}

// An empty result is bound as NULL, which the queries in this file take to mean "not deleted".
std::optional<std::string> deleted_at_text(const Notebook& notebook) {
  if (!notebook.deleted_at) return std::nullopt;
  return stored_timestamp_text(*notebook.deleted_at);
}

// Binds the same six values in the same order for either statement below, so both must number
// their parameters alike: id, workspace, name, created, updated, deleted.
StorageStatus write_notebook_row(Connection& conn, std::string_view sql, const Notebook& notebook) {
  const std::string created = stored_timestamp_text(notebook.created_at);
  const std::string updated = stored_timestamp_text(notebook.updated_at);
  const std::optional<std::string> deleted = deleted_at_text(notebook);
  ORBEL_TRY_AS(conn.execute(sql, {notebook.id, notebook.workspace_id, notebook.name, created,
                                  updated, deleted}),
               StorageError);
  return {};
}

// Has no conflict clause, so an id that already exists is an error and not an overwrite.
constexpr std::string_view kInsertNotebook =
    "INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at, deleted_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// Deletion is final under this statement. If the stored row was deleted at 10:00 and a live copy
// named "B" arrives, the old name, updated_at and the 10:00 deletion all stay. If the stored row
// is live, name and updated_at are taken from the incoming one, along with its deletion if it has
// one. An existing row keeps its workspace_id and created_at in both cases.
constexpr std::string_view kUpsertNotebook =
    "INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at, deleted_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET "
    "name = CASE WHEN notebooks.deleted_at IS NULL THEN excluded.name ELSE notebooks.name END, "
    "updated_at = CASE WHEN notebooks.deleted_at IS NULL THEN excluded.updated_at "
    "ELSE notebooks.updated_at END, "
    "deleted_at = COALESCE(notebooks.deleted_at, excluded.deleted_at)";

}  // namespace

// Returns the trimmed name, which is what callers must store; the limit is applied after trimming,
// so surrounding white space does not count towards it.
StorageResult<std::string> validate_notebook_name(std::string_view name) {
  const std::string_view trimmed = core::trim_white_space(name);
  if (trimmed.empty()) {
    return std::unexpected(StorageError::invalid_data("notebook name cannot be empty"));
  }
  // Counts Unicode scalars, not bytes: "é" as one code point takes two bytes but counts once. An
  // embedded NUL is refused with the same error.
  if (core::utf8_scalar_count(trimmed) > kMaxNotebookNameChars ||
      trimmed.find('\0') != std::string_view::npos) {
    return std::unexpected(StorageError::invalid_data("notebook name exceeds the supported limit"));
  }
  return std::string(trimmed);
}

// Returns deleted notebooks too, so that callers can tell "deleted" from "never existed"; they
// have to look at deleted_at themselves. No row gives an empty optional, not an error.
StorageResult<std::optional<Notebook>> load_notebook(Connection& conn, std::string_view id) {
  return conn.query_optional(
      "SELECT workspace_id, name, created_at, updated_at, deleted_at FROM notebooks WHERE id = ?1",
      {id}, [&](const Row& row) { return read_notebook(row, 0, std::string(id), std::nullopt); });
}

StorageResult<std::vector<Notebook>> list_notebooks(DocumentRepository& repository,
                                                    std::string_view workspace_id) {
  // NOCASE folds ASCII letters only. The id breaks ties, so notebooks with equal names keep a
  // stable order from one call to the next.
  return repository.connection().query_all(
      "SELECT id, name, created_at, updated_at, deleted_at FROM notebooks "
      "WHERE workspace_id = ?1 AND deleted_at IS NULL ORDER BY name COLLATE NOCASE, id",
      {workspace_id}, [&](const Row& row) -> StorageResult<Notebook> {
        auto id = ORBEL_TRY_AS(row.column_text(0), StorageError);
        return read_notebook(row, 1, std::move(id), std::string(workspace_id));
      });
}

StorageStatus insert_notebook_row(Connection& conn, const Notebook& notebook) {
  return write_notebook_row(conn, kInsertNotebook, notebook);
}

StorageStatus upsert_notebook(Connection& conn, const Notebook& notebook) {
  return write_notebook_row(conn, kUpsertNotebook, notebook);
}

// Counts documents of any status, archived and deleted ones included, with the same condition that
// delete_notebook_tx uses to detach them.
StorageResult<std::int64_t> count_notebook_documents(Connection& conn,
                                                     std::string_view workspace_id,
                                                     std::string_view notebook_id) {
  auto count = ORBEL_TRY_AS(
      conn.query_one("SELECT COUNT(*) FROM documents WHERE workspace_id = ?1 AND notebook_id = ?2",
                     {workspace_id, notebook_id}, [](const Row& row) { return row.column_i64(0); }),
      StorageError);
  return count;
}

// Checks that a notebook can take documents of this workspace and returns only a status. The
// workspace is tested before the deletion, so a deleted notebook of another workspace is reported
// as belonging elsewhere.
StorageStatus load_workspace_notebook(Connection& conn, std::string_view workspace_id,
                                      std::string_view notebook_id) {
  ORBEL_TRY(require_non_blank_field("notebook", notebook_id));
  auto notebook = ORBEL_TRY(load_notebook(conn, notebook_id));
  if (!notebook) {
    return std::unexpected(StorageError::not_found("notebook", std::string(notebook_id)));
  }
  if (notebook->workspace_id != workspace_id) {
    return std::unexpected(StorageError::invalid_data("notebook belongs to another workspace"));
  }
  if (notebook->deleted_at) {
    return std::unexpected(StorageError::invalid_data("notebook is deleted"));
  }
  return {};
}

// The same check for callers that hold a repository and not a connection. It opens no transaction,
// so the answer describes the notebook only at the moment of the call.
StorageStatus notebook_for_document_check(DocumentRepository& repository,
                                          std::string_view workspace_id,
                                          std::string_view notebook_id) {
  return load_workspace_notebook(repository.connection(), workspace_id, notebook_id);
}

// Returns the ids sorted, so the same selection gives the same list whatever order it was made in:
// b, a becomes a, b. An a, a is refused, not reduced to one.
StorageResult<std::vector<std::string>> validate_notebook_move_document_ids(
    std::span<const std::string> document_ids) {
  if (document_ids.empty()) {
    return std::unexpected(StorageError::invalid_data("at least one document is required"));
  }
  // The size is tested before anything is allocated or hashed for the list.
  if (document_ids.size() > kMaxNotebookMoveDocuments) {
    return std::unexpected(StorageError::invalid_data("too many documents in one notebook move"));
  }
  std::unordered_set<std::string_view> seen;
  seen.reserve(document_ids.size());
  for (const std::string& id : document_ids) {
    ORBEL_TRY(require_non_blank_field("document", id));
    if (!seen.insert(id).second) {
      return std::unexpected(
          StorageError::invalid_data("document IDs must be unique within a notebook move"));
    }
  }
  // Sorts a copy; the caller's span stays as it was, and so do the views in `seen` that point into
  // it.
  std::vector<std::string> sorted(document_ids.begin(), document_ids.end());
  std::sort(sorted.begin(), sorted.end());  // char_traits<char> compares bytes as unsigned
  return sorted;
}

// True when either table refers to the document. The LIMIT applies to the whole UNION ALL, so at
// most one row comes back however many sources or versions there are.
StorageResult<bool> document_is_import_target(Connection& conn, std::string_view document_id) {
  auto found = ORBEL_TRY_AS(
      conn.query_optional(
          "SELECT 1 FROM document_sources WHERE document_id = ?1 "
          "UNION ALL SELECT 1 FROM source_versions WHERE target_document_id = ?1 LIMIT 1",
          {document_id}, [](const Row& row) { return row.column_i64(0); }),
      StorageError);
  return found.has_value();
}

StorageResult<Notebook> create_notebook_tx(DocumentRepository& repository, std::string_view name) {
  const core::Clock& clock = repository.clock();
  const std::string workspace_id = repository.default_workspace_id();
  ORBEL_TRY(require_non_blank_field("workspace", workspace_id));
  auto trimmed = ORBEL_TRY(validate_notebook_name(name));

  // One reading of the clock serves created_at, updated_at and the mutation, so the three agree
  // exactly.
  const core::Timestamp now = clock.now();
  Notebook notebook{
      core::new_uuid_v7_string(), workspace_id, std::move(trimmed), now, now, std::nullopt};
  const std::string device_id = repository.default_device_id();
  // The notebook row and its mutation are written in one transaction, so neither is kept without
  // the other.
  return run_write_transaction(
      repository.connection(), [&](Connection& conn) -> StorageResult<Notebook> {
        ORBEL_TRY(require_workspace_exists(conn, workspace_id));
        ORBEL_TRY(insert_notebook_row(conn, notebook));
        ORBEL_TRY(record_notebook_mutation(conn, device_id, CreateNotebook{notebook}, now));
        return notebook;
      });
}

// The name is validated before the transaction opens, while the notebook is loaded inside it, so
// the checks and the update see the same row.
StorageResult<Notebook> rename_notebook_tx(DocumentRepository& repository,
                                           std::string_view notebook_id, std::string_view name) {
  const core::Clock& clock = repository.clock();
  ORBEL_TRY(require_non_blank_field("notebook", notebook_id));
  auto trimmed = ORBEL_TRY(validate_notebook_name(name));
  const core::Timestamp now = clock.now();
  const std::string workspace_id = repository.default_workspace_id();
  const std::string device_id = repository.default_device_id();

  return run_write_transaction(
      repository.connection(), [&](Connection& conn) -> StorageResult<Notebook> {
        auto loaded = ORBEL_TRY(load_notebook(conn, notebook_id));
        if (!loaded) {
          return std::unexpected(StorageError::not_found("notebook", std::string(notebook_id)));
        }
        Notebook notebook = std::move(*loaded);
        if (notebook.deleted_at) {
          return std::unexpected(StorageError::invalid_data("deleted notebook cannot be renamed"));
        }
        if (notebook.workspace_id != workspace_id) {
          return std::unexpected(
              StorageError::invalid_data("notebook belongs to another workspace"));
        }
        // The copy in memory is changed as well as the row, because the mutation and the return
        // value are both made from it and must carry the new name and time.
        notebook.name = trimmed;
        notebook.updated_at = now;
        ORBEL_TRY_AS(conn.execute("UPDATE notebooks SET name = ?2, updated_at = ?3 WHERE id = "
                                  "?1 AND deleted_at IS NULL",
                                  {notebook.id, notebook.name, stored_timestamp_text(now)}),
                     StorageError);
        ORBEL_TRY(record_notebook_mutation(conn, device_id, RenameNotebook{notebook}, now));
        return notebook;
      });
}

// Leaves the notebook's row behind as a tombstone and keeps its documents, which merely lose their
// notebook. The result says how many were detached.
StorageResult<NotebookDeletion> delete_notebook_tx(DocumentRepository& repository,
                                                   std::string_view workspace_id,
                                                   std::string_view notebook_id) {
  const core::Clock& clock = repository.clock();
  ORBEL_TRY(require_non_blank_field("notebook", notebook_id));
  const core::Timestamp now = clock.now();
  const std::string device_id = repository.default_device_id();

  return run_write_transaction(
      repository.connection(), [&](Connection& conn) -> StorageResult<NotebookDeletion> {
        auto loaded = ORBEL_TRY(load_notebook(conn, notebook_id));
        if (!loaded) {
          return std::unexpected(StorageError::not_found("notebook", std::string(notebook_id)));
        }
        Notebook notebook = std::move(*loaded);
        // A tombstone answers "already deleted" whichever workspace it belongs to.
        if (notebook.deleted_at) {
          return std::unexpected(StorageError::invalid_data("notebook is already deleted"));
        }
        if (notebook.workspace_id != workspace_id) {
          return std::unexpected(
              StorageError::invalid_data("notebook belongs to another workspace"));
        }
        // Must come before the update below, which clears notebook_id and would leave nothing to
        // count.
        auto count = ORBEL_TRY(count_notebook_documents(conn, workspace_id, notebook_id));
        // Protects the cast to an unsigned type at the end, where a negative count would turn into
        // a huge one.
        if (count < 0) {
          return std::unexpected(StorageError::invalid_data("notebook document count overflow"));
        }
        ORBEL_TRY_AS(conn.execute("UPDATE documents SET notebook_id = NULL WHERE "
                                  "workspace_id = ?1 AND notebook_id = ?2",
                                  {workspace_id, notebook_id}),
                     StorageError);
        // The row stays so that a later upsert of the same id still finds the deletion and cannot
        // revive the notebook. Both times get the same value, matched in memory below.
        ORBEL_TRY_AS(
            conn.execute("UPDATE notebooks SET updated_at = ?2, deleted_at = ?2 WHERE id = ?1",
                         {notebook_id, stored_timestamp_text(now)}),
            StorageError);

        notebook.updated_at = now;
        notebook.deleted_at = now;
        ORBEL_TRY(record_notebook_mutation(conn, device_id, DeleteNotebook{notebook}, now));
        // The notebook is moved out only now, after the mutation has taken its own copy.
        return NotebookDeletion{std::move(notebook), static_cast<std::uint64_t>(count)};
      });
}

// Moves all the documents or none, and returns their summaries in sorted id order, not in the
// order the caller gave. Without a notebook_id the documents are taken out of whatever notebook
// they are in.
StorageResult<std::vector<core::DocumentSummary>> move_documents_to_notebook_tx(
    DocumentRepository& repository, std::string_view workspace_id,
    std::span<const std::string> document_ids, std::optional<std::string_view> notebook_id) {
  const core::Clock& clock = repository.clock();
  ORBEL_TRY(require_non_blank_field("workspace", workspace_id));
  auto ids = ORBEL_TRY(validate_notebook_move_document_ids(document_ids));
  const core::Timestamp now = clock.now();
  const std::string device_id = repository.default_device_id();
  // An owned copy, used for the check, the updates, the summaries and the mutation alike; when
  // empty it is bound as NULL.
  const std::optional<std::string> target =
      notebook_id ? std::optional<std::string>(*notebook_id) : std::nullopt;

  return run_write_transaction(
      repository.connection(),
      [&](Connection& conn) -> StorageResult<std::vector<core::DocumentSummary>> {
        ORBEL_TRY(require_workspace_exists(conn, workspace_id));
        // Checked inside the transaction, so the notebook cannot be deleted between this check and
        // the updates.
        if (target) {
          ORBEL_TRY(load_workspace_notebook(conn, workspace_id, *target));
        }
        // Check every document before writing any, so that a refusal moves none.
        std::vector<core::DocumentSummary> moved;
        moved.reserve(ids.size());
        for (const std::string& id : ids) {
          auto document = ORBEL_TRY(load_document(conn, id));
          if (!document) return std::unexpected(StorageError::not_found("document", id));
          if (document->workspace_id != workspace_id) {
            return std::unexpected(
                StorageError::invalid_data("documents cannot move across workspaces"));
          }
          if (document->status != core::DocumentStatus::Active) {
            return std::unexpected(
                StorageError::invalid_data("only active documents can move to a notebook"));
          }
          auto imported = ORBEL_TRY(document_is_import_target(conn, id));
          if (imported) {
            return std::unexpected(
                StorageError::invalid_data("Murlo documents cannot move to a notebook"));
          }
          // Taken before the update, so the summary still holds the old notebook until the loop
          // below corrects it.
          moved.push_back(core::document_summary_of(*document));
        }
        for (core::DocumentSummary& summary : moved) {
          ORBEL_TRY_AS(conn.execute("UPDATE documents SET notebook_id = ?2 WHERE id = ?1",
                                    {summary.id, target}),
                       StorageError);
          summary.notebook_id = target;
        }
        // One mutation covers the whole move. The ids are known to be non-empty and of one
        // workspace by now, which record_notebook_mutation relies on when it takes the workspace
        // from the first of them.
        ORBEL_TRY(record_notebook_mutation(conn, device_id, MoveNotebookDocuments{ids, target, now},
                                           now));
        return moved;
      });
}

}  // namespace orbel::storage
