#pragma once
// What the user saw against what is stored: a new task's selection or document plan against the
// current document, and a stored task's frozen scope against the current documents before an
// attempt reads or writes them. Callers hold the "document repository" lock; nothing is stored.
// Failures are fixed codes and messages; the core rule's own texts never reach the user.

#include <cstdint>
#include <string_view>
#include <vector>

#include "command/command_error.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/wire/selection_input.hpp"

namespace orbel::storage {
class DocumentRepository;
}

namespace orbel::desktop::task_runtime {

inline constexpr std::size_t kMaxSelectionBlocks = 32;

// The selection a block, intent or discussion task starts on: the revision the user selected on
// and the selected range of each block with the hash the user saw.
struct BlockTaskSelectionInput {
  std::int64_t expected_revision = 0;
  std::vector<core::BlockTaskSelectionBlockInput> blocks;
  friend bool operator==(const BlockTaskSelectionInput&, const BlockTaskSelectionInput&) = default;
};

// The selection scope of a block task: 1 to 32 blocks (INVALID_TASK_SELECTION), on the
// document's revision with every hash current (STALE_TASK_SELECTION), forming a contiguous
// Markdown selection (INVALID_TASK_SELECTION otherwise).
commands::Result<core::TaskScope> validate_selection_scope(std::string_view task_id,
                                                           std::string_view instruction,
                                                           const core::Document& document,
                                                           const BlockTaskSelectionInput& selection,
                                                           const core::Clock& clock);

// The same selection scope with nothing writable, for intent and discussion tasks.
commands::Result<core::TaskScope> check_new_task_scope(std::string_view task_id,
                                                       std::string_view instruction,
                                                       const core::Document& document,
                                                       const BlockTaskSelectionInput& selection,
                                                       const core::Clock& clock);

// A document task's plan still holds: the instruction needs no block selection
// (DOCUMENT_TASK_REQUIRES_BLOCK_SELECTION), and revision, anchor and anchor hash are those the
// plan showed (DOCUMENT_TASK_STALE; an anchor since deleted reads as stale too).
commands::Result<void> check_document_task_selection(const core::Document& document,
                                                     std::string_view instruction,
                                                     std::int64_t expected_revision,
                                                     std::string_view anchor_block_id,
                                                     std::string_view expected_anchor_hash);

// The stored task's frozen scope against the current documents: the scope still valid, every
// read document at its frozen revision (or its frozen selection unchanged) and every read block
// present and unchanged. Answers the documents it loaded, in the read scope's order, for the
// caller to work on. STALE_TASK_SELECTION for a task with a selection, else STALE_TASK_SCOPE;
// loading failures as `load_document_task_context` and `map_storage_error` give them.
commands::Result<std::vector<core::Document>> check_task_scope_fresh(
    storage::DocumentRepository& repository, const core::TaskRecord& task);

// The same checks on `documents`, the task's read documents in read-scope order as the caller
// has them from this hold of the lock (those `storage::begin_task_attempt` just loaded and
// checked), instead of reading them again; answers them when the checks pass.
commands::Result<std::vector<core::Document>> check_task_documents_fresh(
    const core::Clock& clock, const core::TaskRecord& task, std::vector<core::Document> documents);

}  // namespace orbel::desktop::task_runtime
