#pragma once
// The one current document a document task reads (a whole-document fast edit, a plan, a
// document agent preflight), loaded from the open workspace and checked to be usable as a
// task's frozen context: present in the repository's workspace, active, not empty, and within
// the size every agent document context keeps (512 blocks, 1,024,000 stored bytes).
//
// Also the probe of whether a directory entry exists at a path.

#include <expected>
#include <string>
#include <string_view>

#include "command/command_error.hpp"
#include "orbel/core/base/fs.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::storage {
class DocumentRepository;
}

namespace orbel::desktop::task_runtime {

// DOCUMENT_CONTEXT_TOO_LARGE "当前文档超过 Agent 上限（最多 512 段内容、1,024,000 UTF-8 字节）".
commands::CommandError document_context_too_large_error();

// The document `document_id` of the repository's workspace with its blocks, in one read
// transaction. The caller holds the "document repository" lock. Too large: the error above;
// refused by storage as invalid data (a missing, inactive or malformed document among them):
// INVALID_DOCUMENT_TASK "当前文档不存在、不可用、为空或包含损坏内容"; other storage failures as
// `map_storage_error` maps them.
commands::Result<core::Document> load_document_task_context(storage::DocumentRepository& repository,
                                                            std::string_view document_id);

// Whether an entry exists at `path`, a final symbolic link counting as one (dangling or not).
// Nothing there, or a path through something that is not a directory, is false; any other
// failure (access denied, ...) is returned.
std::expected<bool, core::FsError> path_entry_exists(const std::string& path);

}  // namespace orbel::desktop::task_runtime
