#include "markdown_import/import_result_internal.hpp"

namespace orbel::desktop::markdown_import {

const core::JsonRecord<PendingMarkdownImportItem>& pending_markdown_import_item_record() {
  using namespace core::json;
  static const core::JsonRecord<PendingMarkdownImportItem> record{
      "PendingMarkdownImportItem",
      required("fileName", &PendingMarkdownImportItem::file_name),
      optional("document", &PendingMarkdownImportItem::document),
      optional("error", &PendingMarkdownImportItem::error)};
  return record;
}

const core::JsonRecord<PendingMarkdownImportResult>& pending_markdown_import_result_record() {
  using namespace core::json;
  static const core::JsonRecord<PendingMarkdownImportResult> record{
      "PendingMarkdownImportResult",
      required("batchId", &PendingMarkdownImportResult::batch_id),
      required("workspaceId", &PendingMarkdownImportResult::workspace_id),
      required("results", &PendingMarkdownImportResult::results)};
  return record;
}

}  // namespace orbel::desktop::markdown_import
