#pragma once
// The checks every task start makes on its raw arguments before it locks, loads or stores
// anything: instruction texts, document ids, the plan arguments of a document task, the limits on
// a task's source files, and the planning of a document task (rewrite keywords, insertion
// anchors). All are pure; each failure is a fixed code and message without a diagnostic.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "command/command_error.hpp"
#include "orbel/core/agent/source_rules.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::desktop::task_runtime {

inline constexpr std::size_t kMaxInstructionChars = 4000;
inline constexpr std::size_t kMaxTaskSourceFiles = 16;
inline constexpr std::int64_t kMaxTaskSourceBytes = 209'715'200;  // 200 MiB
inline constexpr std::size_t kAnchorExcerptChars = 180;

// Labels the callers of `validate_agent_instruction` name their instruction with.
inline constexpr std::string_view kBlockTaskInstructionLabel = "Agent 指令";
inline constexpr std::string_view kIntentTaskInstructionLabel = "问题或任务";
inline constexpr std::string_view kConversationTaskInstructionLabel = "问题";
inline constexpr std::string_view kContinueTaskInstructionLabel = "继续任务的指令";

// One block of a document as a possible insertion point.
struct DocumentTaskAnchor {
  std::string block_id;
  std::int64_t version = 0;
  std::string hash;
  core::BlockKind kind = core::BlockKind::Paragraph;
  std::string excerpt;  // collapsed, at most 180 characters and "…", "（空段落）" when empty
  friend bool operator==(const DocumentTaskAnchor&, const DocumentTaskAnchor&) = default;
};

// {"blockId","version","hash","kind","excerpt"} appended to `out`; the excerpt left out when
// `with_excerpt` is false (the chosen anchor of a document agent preflight).
void write_document_task_anchor(std::string& out, const DocumentTaskAnchor& anchor,
                                bool with_excerpt = true);

// The instruction asks to change existing text: the user must select the blocks first.
struct DocumentTaskRequiresBlockSelection {
  std::string reason;
  friend bool operator==(const DocumentTaskRequiresBlockSelection&,
                         const DocumentTaskRequiresBlockSelection&) = default;
};

struct DocumentTaskReady {
  std::int64_t expected_revision = 0;
  std::int64_t read_block_count = 0;
  DocumentTaskAnchor anchor;
  std::vector<DocumentTaskAnchor> anchors;  // one per block, in document order
  friend bool operator==(const DocumentTaskReady&, const DocumentTaskReady&) = default;
};

using DocumentTaskPlan = std::variant<DocumentTaskRequiresBlockSelection, DocumentTaskReady>;

// The trimmed instruction; INVALID_TASK "{label}不能为空、不能包含空字符，且不能超过 4000 字符"
// when it is blank, holds NUL or has more than 4000 characters after trimming.
commands::Result<std::string> validate_agent_instruction(std::string instruction,
                                                         std::string_view label);

// The same rule for document tasks, answering INVALID_DOCUMENT_TASK with the label "Agent 指令".
commands::Result<std::string> validate_document_task_instruction(std::string instruction);

// The trimmed id; INVALID_DOCUMENT_TASK "当前文档 ID 无效" when blank or holding NUL.
commands::Result<std::string> validate_document_id(std::string document_id);

// The plan arguments of a document task start, then the source file ids (at most 16, each
// non-blank, NUL-free and not repeated byte for byte). The ids are not looked up here.
commands::Result<void> validate_task_source_ids(std::int64_t expected_revision,
                                                std::string_view anchor_block_id,
                                                std::string_view expected_anchor_hash,
                                                std::span<const std::string> source_file_ids);

// At most 16 files whose byte sizes sum to at most 200 MiB.
commands::Result<void> check_task_source_limits(std::span<const core::SourceFile> files);

// DOCUMENT_AGENT_RESOURCE_TOO_LARGE, for the resource totals that overflow.
commands::CommandError resource_too_large_error();

// Plans a document task: requiresBlockSelection when the instruction asks for a rewrite,
// otherwise the anchors of every block with the preferred one (or the last block) chosen.
commands::Result<DocumentTaskPlan> classify_rewrite_instruction(
    const core::Document& document, std::string_view instruction,
    const std::optional<std::string>& preferred_anchor_block_id);

// The fresh untitled document: title "未命名文档" exactly, one paragraph with a blank source.
bool is_blank_untitled_document(const core::Document& document);

// `text` split at White_Space runs and joined by single spaces; over `limit` characters, its first
// `limit` characters followed by "…".
std::string collapse_and_truncate_text(std::string_view text, std::size_t limit);

}  // namespace orbel::desktop::task_runtime
