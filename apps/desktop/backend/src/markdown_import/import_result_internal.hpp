#pragma once
// The answer of `import_pending_markdown_files`: one batch listing every opened Markdown file
// with the document made from it or the reason it was not imported.
//
// JSON forms (compact, members in this order):
//   PendingMarkdownImportResult  batchId, workspaceId, results
//   PendingMarkdownImportItem    fileName, [document], [error]
// An item carries exactly one of `document` and `error`; the other is left out.

#include <optional>
#include <string>
#include <vector>

#include "orbel/core/json/json_record.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::desktop::markdown_import {

struct PendingMarkdownImportItem {
  std::string file_name;
  std::optional<core::Document> document;  // the document made from the file, when imported
  std::optional<std::string> error;        // the user-facing reason, when not imported
  friend bool operator==(const PendingMarkdownImportItem&,
                         const PendingMarkdownImportItem&) = default;
};

struct PendingMarkdownImportResult {
  std::string batch_id;      // a fresh UUIDv7
  std::string workspace_id;  // the workspace the documents went into
  std::vector<PendingMarkdownImportItem> results;  // queue order, then the skipped summary
  friend bool operator==(const PendingMarkdownImportResult&,
                         const PendingMarkdownImportResult&) = default;
};

const core::JsonRecord<PendingMarkdownImportItem>& pending_markdown_import_item_record();
const core::JsonRecord<PendingMarkdownImportResult>& pending_markdown_import_result_record();

}  // namespace orbel::desktop::markdown_import

namespace orbel::core {
template <>
struct JsonCodec<desktop::markdown_import::PendingMarkdownImportItem>
    : JsonRecordCodec<desktop::markdown_import::PendingMarkdownImportItem,
                      &desktop::markdown_import::pending_markdown_import_item_record> {};
template <>
struct JsonCodec<desktop::markdown_import::PendingMarkdownImportResult>
    : JsonRecordCodec<desktop::markdown_import::PendingMarkdownImportResult,
                      &desktop::markdown_import::pending_markdown_import_result_record> {};
}  // namespace orbel::core
