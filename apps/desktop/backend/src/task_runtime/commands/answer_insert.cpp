/*
 * Turns an assistant answer from a conversation into a proposal that inserts it into a document,
 * without asking a model. All checks on the conversation, the document and the insert position
 * come first and leave nothing behind when they refuse. After that the order is fixed: create the
 * task, begin its attempt, validate the operations against the scope, save the proposal. A failure
 * once the task exists is also recorded on the task. The document itself is not changed here; the
 * proposal waits for the user's decision.
 */
#include "task_runtime/commands/answer_insert_internal.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/agent/task_patch_scope.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/tasks/task_proposal_ops.hpp"
#include "task_runtime/commands/command_errors_internal.hpp"
#include "task_runtime/errors/task_errors_internal.hpp"
#include "task_runtime/rules/scope_builders_internal.hpp"
#include "task_runtime/rules/task_records_internal.hpp"

namespace orbel::desktop::task_runtime {

using commands::command_error;
using commands::CommandError;
using commands::map_storage_error;
using commands::Result;

namespace {

constexpr std::string_view kPreviewMessage = "已按原样生成插入预览，等待你的审阅。";

// Matches id and role together, so the id of a user's message gives null just like an unknown id.
// The pointer leads into detail.messages and is valid only while that detail lives unchanged.
const core::TaskMessage* find_assistant_message(const storage::TaskDetail& detail,
                                                std::string_view message_id) {
  for (const core::TaskMessage& message : detail.messages) {
    if (message.message_id == message_id && message.role == core::TaskMessageRole::Assistant) {
      return &message;
    }
  }
  return nullptr;
}

// One chain after the anchor: each block follows the one inserted before it, so the answer
// keeps its order.
std::vector<core::PatchOperation> insert_chain(const core::Block& anchor,
                                               std::vector<core::Block> blocks) {
  // With anchor A and blocks X and Y the result is X after A, carrying A's hash, then Y after X,
  // carrying X's hash. Using A for both would put Y ahead of X.
  std::vector<core::PatchOperation> operations;
  operations.reserve(blocks.size());
  std::string after_id = anchor.id;
  std::string after_hash = anchor.content_hash;
  for (core::Block& block : blocks) {
    // Id and hash are copied before the block is moved into its operation; read afterwards, they
    // could be empty.
    std::string id = block.id;
    std::string hash = block.content_hash;
    operations.emplace_back(core::InsertBlock{after_id, after_hash, std::move(block)});
    after_id = std::move(id);
    after_hash = std::move(hash);
  }
  return operations;
}

// Steps after the attempt began: records the failure on the task, then answers it. A failure to
// record is dropped; the original error is what the user needs to see.
CommandError failed_after_attempt(storage::DocumentRepository& repository, std::string_view task_id,
                                  CommandError error) {
  (void)storage::fail_task(repository, task_id, error.message);
  return error;
}

}  // namespace

Result<storage::TaskDetail> create_answer_insert_task_body(commands::AppState& state,
                                                           const AnswerInsertRequest& request) {
  // The lock is held until return, so the revision and hash checked below still describe the
  // document when the proposal is saved, as far as users of this shared repository go.
  auto guard = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& repository = *guard;
  const core::Clock& clock = repository.clock();

  auto conversation = ORBEL_TRY_AS(
      storage::get_task_detail(repository, request.conversation_task_id), map_storage_error);
  ORBEL_TRY(require_gateway_origin(conversation.task));
  if (conversation.task.task_purpose != core::TaskPurpose::Conversation) {
    return std::unexpected(command_error("INVALID_CONVERSATION_SEED", "只能插入只读讨论中的回答"));
  }
  // Points into conversation, which must stay in place until the seed has been built from the
  // answer further down.
  const core::TaskMessage* answer = find_assistant_message(conversation, request.message_id);
  if (answer == nullptr) {
    return std::unexpected(command_error("INVALID_CONVERSATION_SEED", "找不到要插入的回答"));
  }

  auto document =
      ORBEL_TRY_AS(storage::require_document(repository, request.document_id), map_storage_error);
  // The two ids arrive separately in the request, so nothing else ties the answer to the document;
  // without this check, text could cross from one workspace into another.
  if (document.workspace_id != conversation.task.workspace_id) {
    return std::unexpected(
        command_error("INVALID_CONVERSATION_SEED", "回答和目标文档不属于同一工作区"));
  }
  // A request made at revision 7 is refused once the document is at 8, even if the change was far
  // from the anchor.
  if (document.revision != request.expected_revision) {
    return std::unexpected(
        command_error("DOCUMENT_TASK_STALE", "文档内容已经变化，请重新选择插入位置"));
  }
  const core::Block* anchor = core::find_block(document, request.anchor_block_id);
  if (anchor == nullptr) return std::unexpected(answer_anchor_missing_error());
  // Compared in addition to the revision, since the hash goes into the first insert operation as
  // the expected state of the anchor.
  if (anchor->content_hash != request.expected_anchor_hash) {
    return std::unexpected(
        command_error("DOCUMENT_TASK_STALE", "插入位置内容已经变化，请重新选择"));
  }

  auto blocks =
      ORBEL_TRY_AS(core::parse_markdown_blocks(answer->content), answer_not_convertible_error);
  // An answer that parses to no blocks gets the same error as one with too many; exactly
  // kAnswerInsertBlockLimit blocks still pass.
  if (blocks.empty() || blocks.size() > kAnswerInsertBlockLimit) {
    return std::unexpected(
        command_error("ANSWER_INSERT_TOO_LARGE",
                      "一次最多插入 " + std::to_string(kAnswerInsertBlockLimit) + " 个段落"));
  }

  // Made up front because the scope, the first message and the later storage calls must all name
  // the same task.
  const std::string task_id = core::new_uuid_v7_string();
  auto scope = build_answer_insert_scope(task_id, kAnswerInsertMessage, document,
                                         request.anchor_block_id, clock);
  if (!scope) return std::unexpected(invalid_task_scope_error());
  // The seed ties the task to the exact bytes of the answer it inserts.
  scope->conversation_seed = core::ConversationSeed{conversation.task.task_id, answer->message_id,
                                                    core::sha256_hex_of_str(answer->content)};

  // Takes over the scope by move, so from here on the scope is read through record->scope.
  auto record = new_task_record(document.workspace_id, document.id, std::move(*scope),
                                core::TaskExecutionMode::FastEdit, core::TaskPurpose::Edit, clock);
  if (!record) return std::unexpected(invalid_task_error());
  auto message = new_answer_insert_message(task_id, clock);
  if (!message) return std::unexpected(invalid_task_error());

  // First write of this function. Refusals above leave no task behind; from here on an error must
  // also settle the task's state.
  ORBEL_TRY_AS(storage::create_task(repository, *record, *message), map_storage_error);
  if (auto begun = storage::begin_task_attempt(repository, task_id, std::nullopt); !begun) {
    // No scheduler job will ever pick this task up, so it must not stay queued either.
    CommandError error = map_storage_error(std::move(begun).error());
    (void)storage::fail_task_before_attempt(repository, task_id, error.message);
    return std::unexpected(std::move(error));
  }

  // Consumes blocks, so their count had to be checked earlier. The anchor is copied by id and hash
  // and the document stays untouched for the validation that follows.
  std::vector<core::PatchOperation> operations = insert_chain(*anchor, std::move(blocks));
  // Runs the operations against the document and the stored scope and yields the diff for the
  // proposal. Whatever the reason for a refusal, the user sees the general scope error, and the
  // task is marked failed with that same message.
  auto checked = core::validate_scoped_patch(document, record->scope, operations, clock);
  if (!checked) {
    return std::unexpected(failed_after_attempt(repository, task_id, invalid_task_scope_error()));
  }

  core::PatchProposal proposal;
  proposal.id = core::new_uuid_v7_string();
  proposal.document_id = document.id;
  proposal.task_scope = core::to_json_value(record->scope).as_object();
  // Equal to request.expected_revision, as checked above, so the proposal is bound to the revision
  // the user chose the position in.
  proposal.base_revision = document.revision;
  // Moved only after validation has read the operations; the diff on the next line was computed
  // from this same list.
  proposal.operations = std::move(operations);
  proposal.diff = std::move(checked->diff);
  proposal.created_at = clock.now();

  auto saved = storage::save_proposal(repository, proposal, std::string(kPreviewMessage), {});
  if (!saved) {
    // The storage error is mapped first, so the message kept on the task and the one returned to
    // the caller are the same.
    return std::unexpected(
        failed_after_attempt(repository, task_id, map_storage_error(std::move(saved).error())));
  }
  return std::move(*saved);
}

}  // namespace orbel::desktop::task_runtime
