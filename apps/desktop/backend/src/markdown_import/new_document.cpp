#include "markdown_import/new_document.hpp"

#include <utility>

#include "orbel/core/base/ids.hpp"
#include "orbel/storage/documents/notebooks.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"

namespace orbel::desktop::markdown_import {

storage::StorageResult<core::Document> insert_new_document(
    storage::DocumentRepository& repository, std::string_view workspace_id, std::string title,
    std::vector<core::Block> blocks, std::optional<std::string> notebook_id) {
  const core::Clock& clock = repository.clock();
  auto normalized = ORBEL_TRY(storage::normalize_document_title(std::move(title)));
  ORBEL_TRY(storage::ensure_record_exists(repository.connection(), "workspaces", workspace_id));
  if (notebook_id) {
    ORBEL_TRY(storage::notebook_for_document_check(repository, workspace_id, *notebook_id));
  }
  ORBEL_TRY(storage::validate_blocks_for_write(blocks));

  core::Document document;
  document.id = core::new_uuid_v7_string();
  document.workspace_id = std::string(workspace_id);
  document.notebook_id = std::move(notebook_id);
  document.title = std::move(normalized);
  document.revision = 0;
  document.status = core::DocumentStatus::Active;
  document.is_favorite = false;
  document.blocks = std::move(blocks);
  document.created_at = clock.now();
  document.updated_at = document.created_at;

  ORBEL_TRY(storage::run_write_transaction(
      repository.connection(), [&](storage::Connection& conn) -> storage::StorageStatus {
        ORBEL_TRY(storage::insert_document_row(conn, document, /*is_inbox=*/false));
        return storage::write_document_blocks(conn, document, clock);
      }));
  return document;
}

}  // namespace orbel::desktop::markdown_import
