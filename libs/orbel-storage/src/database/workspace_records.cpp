// Workspace and device records.

#include "orbel/storage/database/workspace_records.hpp"

#include <array>
#include <utility>

#include "orbel/storage/database/stored_time.hpp"

namespace orbel::storage {

namespace {

// The name and two timestamps of a workspaces or devices row.
struct NamedRecordRow {
  std::string name;
  core::Timestamp created_at;
  core::Timestamp updated_at;
};

// Shared by the workspace and device loaders. `sql` must select name, created_at and updated_at in
// that order and take the id as its one parameter; `entity` just words the not-found error.
StorageResult<NamedRecordRow> load_named_record(Connection& conn, std::string_view sql,
                                                std::string_view entity, std::string_view id) {
  // An SQLite failure is converted to StorageError and ends the load here, while an id without a
  // row leaves `columns` empty and is reported below.
  auto columns = ORBEL_TRY_AS(
      conn.query_optional(
          sql, {id},
          [](const Row& row) -> std::expected<std::array<std::string, 3>, SqliteError> {
            std::array<std::string, 3> texts;
            // All three columns leave the callback as text, because it can fail only with an
            // SqliteError while parsing a timestamp reports a StorageError.
            for (int i = 0; i < 3; ++i) {
              auto text = ORBEL_TRY(row.column_text(i));
              texts[static_cast<std::size_t>(i)] = std::move(text);
            }
            return texts;
          }),
      StorageError);
  if (!columns) return std::unexpected(StorageError::not_found(entity, std::string(id)));
  auto& [name, created, updated] = *columns;
  auto created_at = ORBEL_TRY(parse_stored_timestamp(created));
  auto updated_at = ORBEL_TRY(parse_stored_timestamp(updated));
  return NamedRecordRow{std::move(name), created_at, updated_at};
}

}  // namespace

StorageResult<Workspace> load_workspace(DocumentRepository& repository,
                                        std::string_view workspace_id) {
  return load_workspace(repository.connection(), workspace_id);
}

StorageResult<Workspace> load_workspace(Connection& conn, std::string_view workspace_id) {
  auto row = ORBEL_TRY(load_named_record(
      conn, "SELECT name, created_at, updated_at FROM workspaces WHERE id = ?1", "workspace",
      workspace_id));
  return Workspace{std::string(workspace_id), std::move(row.name), row.created_at, row.updated_at};
}

StorageResult<Device> load_device(DocumentRepository& repository, std::string_view device_id) {
  auto row = ORBEL_TRY(load_named_record(
      repository.connection(), "SELECT name, created_at, updated_at FROM devices WHERE id = ?1",
      "device", device_id));
  return Device{std::string(device_id), std::move(row.name), row.created_at, row.updated_at};
}

// Selects a constant, so existence is checked without parsing the timestamps: a row with a
// malformed created_at passes here but fails in load_workspace.
StorageStatus require_workspace_exists(Connection& conn, std::string_view workspace_id) {
  auto found =
      ORBEL_TRY_AS(conn.query_optional("SELECT 1 FROM workspaces WHERE id = ?1", {workspace_id},
                                       [](const Row& row) { return row.column_i64(0); }),
                   StorageError);
  if (!found)
    return std::unexpected(StorageError::not_found("workspace", std::string(workspace_id)));
  return {};
}

}  // namespace orbel::storage
