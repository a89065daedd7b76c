/*
 * Checks a change set against document lifecycle and hierarchy rules, using the stored rows and
 * writing nothing. `validate_document_change` walks the operations in list order, carrying a
 * working status forward so that each operation is judged by the status the earlier ones lead to.
 * Status changes go through `transition_allowed`; moves are checked against the Inbox flag and
 * then the stored parent chain. The first broken rule ends the check with an error.
 */
#include "orbel/storage/documents/document_rules.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <variant>

#include "orbel/core/document/stored_encoding.hpp"
#include "orbel/core/base/text.hpp"

namespace orbel::storage {

namespace {

using core::DocumentStatus;

std::string_view status_label(DocumentStatus status) {
  switch (status) {
    case DocumentStatus::Active:
      return "Active";
    case DocumentStatus::Archived:
      return "Archived";
    case DocumentStatus::Deleted:
      return "Deleted";
  }
  return "Active";
}

// Expects `from` and `to` to differ, since the caller skips no-ops first; that is why the Active
// and Archived cases need not look at `to`.
bool transition_allowed(DocumentStatus from, DocumentStatus to, core::ChangeActor actor) {
  switch (from) {
    case DocumentStatus::Active:
      return true;  // to archived or deleted
    case DocumentStatus::Archived:
      return true;  // to active or deleted
    case DocumentStatus::Deleted:
      // Deleted -> Archived is how the deletion of an archived document is undone.
      return to == DocumentStatus::Active || actor == core::ChangeActor::Undo;
  }
  // Reached only by a value outside the enumerators, which is refused.
  return false;
}

StorageResult<bool> read_is_inbox(Connection& conn, const core::Document& document) {
  auto value =
      ORBEL_TRY_AS(conn.query_one("SELECT is_inbox FROM documents WHERE id = ?1", {document.id},
                                  [](const Row& row) { return row.column_i64(0); }),
                   StorageError);
  // SQLite integers are not limited to 0 and 1, so a value such as 2 is reported as invalid data
  // instead of being read as true.
  if (value != 0 && value != 1) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("document {} has invalid Inbox state {}", document.id, value)));
  }
  return value == 1;
}

struct ParentRow {
  std::string workspace_id;
  std::optional<std::string> parent_document_id;
  std::string status_json;
};

// Climbs from `new_parent` towards the root, one query per level. With A above B, moving A under B
// visits B, then reaches A and is refused; moving a document under itself fails on the first pass.
StorageStatus check_parent_chain(Connection& conn, const core::Document& document,
                                 const std::string& new_parent) {
  if (core::is_blank(new_parent)) return std::unexpected(StorageError::empty_id("parent document"));
  std::unordered_set<std::string> visited;
  std::string current = new_parent;
  for (bool first = true;; first = false) {
    // Stops the walk on a loop already stored among the ancestors that does not include
    // `document`; without it the loop would never end.
    if (!visited.insert(current).second) {
      return std::unexpected(StorageError::invalid_data(
          fmt::format("parent chain for document {} already contains a cycle", document.id)));
    }
    if (current == document.id) {
      return std::unexpected(StorageError::invalid_data(
          fmt::format("moving document {} would create a hierarchy cycle", document.id)));
    }
    auto row = ORBEL_TRY_AS(
        conn.query_optional(
            "SELECT workspace_id, parent_document_id, status_json FROM documents WHERE id = ?1",
            {current},
            [](const Row& r) -> std::expected<ParentRow, SqliteError> {
              ParentRow out;
              auto workspace = ORBEL_TRY(r.column_text(0));
              out.workspace_id = std::move(workspace);
              auto parent = ORBEL_TRY(r.column_optional_text(1));
              out.parent_document_id = std::move(parent);
              auto status = ORBEL_TRY(r.column_text(2));
              out.status_json = std::move(status);
              return out;
            }),
        StorageError);
    if (!row.has_value()) {
      if (first) return std::unexpected(StorageError::not_found("parent document", current));
      return {};  // a dangling ancestor ends the chain
    }
    const ParentRow& parent = *row;
    if (parent.workspace_id != document.workspace_id) {
      return std::unexpected(StorageError::invalid_data(fmt::format(
          "parent document {} does not belong to workspace {}", current, document.workspace_id)));
    }
    // Each ancestor's status must decode, but only the direct parent has to be active.
    auto status = ORBEL_TRY_AS(core::deserialize_document_status(parent.status_json), StorageError);
    if (first && status != DocumentStatus::Active) {
      return std::unexpected(
          StorageError::invalid_data(fmt::format("parent document {} is not active", current)));
    }
    if (!parent.parent_document_id) return {};
    // Only a null parent marks the root; a stored blank id is an error.
    if (core::is_blank(*parent.parent_document_id)) {
      return std::unexpected(StorageError::empty_id("parent document"));
    }
    current = *parent.parent_document_id;
  }
}

}  // namespace

StorageStatus validate_document_change(Connection& conn, const core::Document& document,
                                       const core::ChangeSet& change_set) {
  // Read before the loop, so an invalid flag fails even a change set that moves nothing.
  auto is_inbox = ORBEL_TRY(read_is_inbox(conn, document));

  // For an archived document, restoring to Active and then moving passes, while the same two
  // operations reversed fail at the move.
  DocumentStatus working = document.status;
  for (const core::PatchOperation& op : change_set.operations) {
    const auto* status_op = std::get_if<core::SetDocumentStatus>(&op);
    if (working != DocumentStatus::Active && status_op == nullptr) {
      return std::unexpected(StorageError::invalid_data(
          fmt::format("inactive document {} can only change lifecycle status", document.id)));
    }
    if (status_op != nullptr) {
      // A stale expectation is the patch engine's to refuse; a no-op is too.
      if (status_op->expected_status != working || status_op->status == working) continue;
      if (!transition_allowed(working, status_op->status, change_set.actor)) {
        return std::unexpected(StorageError::invalid_data(
            fmt::format("document {} cannot transition from {} to {}", document.id,
                        status_label(working), status_label(status_op->status))));
      }
      working = status_op->status;
      continue;
    }
    if (const auto* move = std::get_if<core::MoveDocument>(&op)) {
      if (is_inbox) {
        return std::unexpected(StorageError::invalid_data("the bootstrap Inbox cannot be moved"));
      }
      // A move that names no parent has no chain to check.
      if (!move->parent_document_id) continue;
      ORBEL_TRY(check_parent_chain(conn, document, *move->parent_document_id));
    }
  }
  return {};
}

}  // namespace orbel::storage
