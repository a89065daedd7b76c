/*
 * Loads a single document as the context of a task and turns each way the load can fail into a
 * command error. It passes the storage loader a list of one id, then checks the answer again
 * before moving the document out. A separate path probe keeps real file system failures apart from
 * plain absence.
 */
#include "task_runtime/rules/document_context_internal.hpp"

#include <array>

#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/tasks/task_context.hpp"

namespace orbel::desktop::task_runtime {

commands::CommandError document_context_too_large_error() {
  return commands::command_error("DOCUMENT_CONTEXT_TOO_LARGE",
                                 "当前文档超过 Agent 上限（最多 " +
                                     std::to_string(storage::kWorkspaceContextMaxBlocks) +
                                     " 段内容、1,024,000 UTF-8 字节）");
}

commands::Result<core::Document> load_document_task_context(storage::DocumentRepository& repository,
                                                            std::string_view document_id) {
  constexpr std::string_view kInvalid = "INVALID_DOCUMENT_TASK";
  const std::string& workspace_id = repository.default_workspace_id();
  const std::array<std::string, 1> ids = {std::string(document_id)};
  // The answer has two layers: an error is a failed read, while a success holding an empty
  // optional is reported below as a document over the size limit. Both must be ruled out before
  // `**loaded` is read.
  auto loaded = storage::load_workspace_task_context(repository, workspace_id, ids);
  if (!loaded) {
    if (loaded.error().kind == storage::StorageError::Kind::InvalidData) {
      return std::unexpected(
          commands::command_error(kInvalid, "当前文档不存在、不可用、为空或包含损坏内容"));
    }
    return std::unexpected(commands::map_storage_error(std::move(loaded).error()));
  }
  if (!*loaded) return std::unexpected(document_context_too_large_error());
  std::vector<core::Document>& documents = **loaded;
  if (documents.size() != 1) {
    return std::unexpected(commands::command_error(kInvalid, "文档任务必须且只能读取当前一篇文档"));
  }
  core::Document& document = documents.front();
  if (document.workspace_id != workspace_id || document.status != core::DocumentStatus::Active ||
      document.blocks.empty()) {
    return std::unexpected(
        commands::command_error(kInvalid, "当前文档不存在、不可用或没有可供 Agent 读取的内容"));
  }
  // `document` is a reference into the loaded vector, so without the move this return would copy
  // the document with its blocks.
  return std::move(document);
}

std::expected<bool, core::FsError> path_entry_exists(const std::string& path) {
  auto kind = core::classify_path(path);
  if (kind) return *kind != core::FileKind::Missing;
  // A path that runs through a file names nothing, as a missing directory would.
  if (kind.error().kind == core::FsErrorKind::NotDirectory) return false;
  return std::unexpected(std::move(kind).error());
}

}  // namespace orbel::desktop::task_runtime
