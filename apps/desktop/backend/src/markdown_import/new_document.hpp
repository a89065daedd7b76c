#pragma once
// Creating a document from a list of blocks: the one routine through which the Markdown import
// and the task result documents store a new document.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"

namespace orbel::desktop::markdown_import {

// Stores a new document with `blocks` (in this order) in workspace `workspace_id` and answers
// it: a fresh UUIDv7 id, the title trimmed of White_Space, no parent, `notebook_id` or none,
// revision 0, active, not a favourite, createdAt = updatedAt = `clock`'s now.
//
// Checks first, writing nothing, in this order: a blank title (InvalidData "document title
// cannot be empty"); a workspace that does not exist (NotFound "workspace"); a notebook that is
// not a live notebook of the workspace (`notebook_for_document_check`); blocks refused by
// `validate_blocks_for_write`. Then one write transaction holds the document row (not an inbox)
// and its blocks; any failure rolls it all back. The caller holds "document repository".
storage::StorageResult<core::Document> insert_new_document(
    storage::DocumentRepository& repository, std::string_view workspace_id, std::string title,
    std::vector<core::Block> blocks, std::optional<std::string> notebook_id);

}  // namespace orbel::desktop::markdown_import
