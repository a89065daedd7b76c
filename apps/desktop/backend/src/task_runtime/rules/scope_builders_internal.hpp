#pragma once
// The builders of a new task's frozen scope, one per kind of task, from the documents its start
// command loaded under the "document repository" lock. Each checks that the documents can be
// frozen, assembles every field and lets `validate_task_scope` accept or refuse the result. They
// store nothing; their refusals are core errors that each caller replaces with its own message.
//
// Also the two resource totals the document agent preflight takes from a resource workspace.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_error.hpp"
#include "orbel/core/agent/resource_workspace.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::desktop::task_runtime {

using ScopeResult = std::expected<core::TaskScope, core::DomainError>;

// The selected byte range [start, end) of one block's Markdown source.
struct SelectionRange {
  std::string block_id;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const SelectionRange&, const SelectionRange&) = default;
};

// A document task that reads the whole (active, well-formed) document in full coverage and may
// only insert after `anchor_block_id`. The first three are one rule under the names their
// callers use; the loop form also fixes the write mode to insertAfterAnchor.
ScopeResult build_document_edit_scope(std::string_view task_id, std::string_view instruction,
                                      const core::Document& document,
                                      std::string_view anchor_block_id, const core::Clock& clock);
ScopeResult build_scope_request_edit_scope(std::string_view task_id, std::string_view instruction,
                                           const core::Document& document,
                                           std::string_view anchor_block_id,
                                           const core::Clock& clock);
ScopeResult build_answer_insert_scope(std::string_view task_id, std::string_view instruction,
                                      const core::Document& document,
                                      std::string_view anchor_block_id, const core::Clock& clock);
ScopeResult build_document_loop_insert_scope(std::string_view task_id, std::string_view instruction,
                                             const core::Document& document,
                                             std::string_view anchor_block_id,
                                             const core::Clock& clock);

// Reads the whole document in full coverage and may write nothing.
ScopeResult build_document_conversation_scope(std::string_view task_id,
                                              std::string_view instruction,
                                              const core::Document& document,
                                              const core::Clock& clock);

// The listed blocks of the document, read in relevant mode and writable. Neither the status nor
// an empty or repeated list is checked and the scope is not validated: callers finish it first.
ScopeResult collect_selection_blocks(std::string_view task_id, std::string_view instruction,
                                     const core::Document& document,
                                     std::vector<std::string> block_ids, const core::Clock& clock);

// An exact text selection over contiguous blocks in document order, with its frozen snapshot
// (revision, hashes, source lengths and offsets).
ScopeResult build_text_selection_scope(std::string_view task_id, std::string_view instruction,
                                       const core::Document& document,
                                       std::vector<SelectionRange> ranges,
                                       const core::Clock& clock);

// Reads the source documents and the output document; writes the output's single block.
// Status, versions and hashes are the workspace task's own checks, made before.
ScopeResult build_workspace_draft_scope(std::string_view task_id, std::string_view instruction,
                                        std::span<const core::Document> source_documents,
                                        const core::Document& output_document,
                                        const core::Clock& clock);

// The fragments of every unit of every resource.
std::uint64_t total_fragment_count(const core::ResourceWorkspace& workspace);

// The UTF-8 bytes of every fragment's text; DOCUMENT_AGENT_RESOURCE_TOO_LARGE on overflow.
commands::Result<std::uint64_t> total_text_utf8_bytes(const core::ResourceWorkspace& workspace);

}  // namespace orbel::desktop::task_runtime
