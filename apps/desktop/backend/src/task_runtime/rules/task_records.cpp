/*
 * Assembles new task records, task messages and source chunks, and passes each finished value
 * through its core validator, so callers receive either a validated value or a core error. Message
 * and chunk ids are generated here, while a task takes its id from its scope. Nothing is stored.
 */
#include "task_runtime/rules/task_records_internal.hpp"

#include <algorithm>
#include <utility>

#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using core::DomainError;

// The loop mode decides before the level is looked at: a Blocks scope gives Document in
// `DocumentLoopV1` but Inline in any other mode. Collection and Workspace share the final return.
core::TaskEntryPoint entry_point_of(core::TaskExecutionMode mode, core::ScopeLevel level) {
  if (mode == core::TaskExecutionMode::DocumentLoopV1) return core::TaskEntryPoint::Document;
  switch (level) {
    case core::ScopeLevel::Blocks:
      return core::TaskEntryPoint::Inline;
    case core::ScopeLevel::Document:
      return core::TaskEntryPoint::Document;
    case core::ScopeLevel::Collection:
    case core::ScopeLevel::Workspace:
      break;
  }
  return core::TaskEntryPoint::Workspace;
}

}  // namespace

std::expected<core::TaskRecord, DomainError> new_task_record(
    std::string workspace_id, std::optional<std::string> primary_document_id, core::TaskScope scope,
    core::TaskExecutionMode execution_mode, core::TaskPurpose purpose, const core::Clock& clock) {
  // Named before the scope rule runs, which would report a scope frozen in the future first.
  if (core::is_blank(scope.task_id) || core::is_blank(scope.instruction)) {
    return std::unexpected(DomainError::with_text(DomainError::Kind::InvalidTaskScope,
                                                  "task ID and initial instruction are required"));
  }
  ORBEL_TRY(core::validate_task_scope(scope, clock.now()));
  // A primary document is optional, but if given it must be one the task may read. With read ids a
  // and b, a primary c is refused and the error carries c.
  if (primary_document_id &&
      std::find(scope.read_scope.note_ids.begin(), scope.read_scope.note_ids.end(),
                *primary_document_id) == scope.read_scope.note_ids.end()) {
    return std::unexpected(
        DomainError::with_text(DomainError::Kind::DocumentReadOutOfScope, *primary_document_id));
  }
  // One reading serves both timestamps and the final validation, so a new record starts with equal
  // creation and update times.
  const core::Timestamp now = clock.now();
  core::TaskRecord task;
  task.task_id = scope.task_id;
  task.workspace_id = std::move(workspace_id);
  task.primary_document_id = std::move(primary_document_id);
  // The id, hash and entry point are all taken from the scope before it is moved into the record;
  // moving it earlier would have them read a moved-from value.
  task.scope_hash = core::task_scope_hash(scope);
  task.entry_point = entry_point_of(execution_mode, scope.level);
  task.scope = std::move(scope);
  task.execution_mode = execution_mode;
  task.task_purpose = purpose;
  task.origin = core::TaskOriginGateway{};
  task.status = core::TaskState::Queued;
  task.attempt = 0;
  task.created_at = now;
  task.updated_at = now;
  // The scope passed on its own above; this checks the assembled record as a whole.
  ORBEL_TRY(core::validate_task_record(task, now));
  return task;
}

// The caller chooses the sequence, and nothing here compares it with messages the task already
// has.
std::expected<core::TaskMessage, DomainError> build_task_message(std::string_view task_id,
                                                                 std::int64_t sequence,
                                                                 core::TaskMessageRole role,
                                                                 std::string content,
                                                                 const core::Clock& clock) {
  core::TaskMessage message;
  message.message_id = core::new_uuid_v7_string();
  message.task_id = std::string(task_id);
  message.sequence = sequence;
  message.role = role;
  message.content = std::move(content);
  message.created_at = clock.now();
  ORBEL_TRY(core::validate_task_message(message));
  return message;
}

// The opening message of a task is the user's and has sequence 0.
std::expected<core::TaskMessage, DomainError> task_message_for_new_task(std::string_view task_id,
                                                                        std::string content,
                                                                        const core::Clock& clock) {
  return build_task_message(task_id, 0, core::TaskMessageRole::User, std::move(content), clock);
}

// Also takes sequence 0, with a fixed text in place of user input, so a task opens with this
// message or the user's, not both.
std::expected<core::TaskMessage, DomainError> new_answer_insert_message(std::string_view task_id,
                                                                        const core::Clock& clock) {
  return build_task_message(task_id, 0, core::TaskMessageRole::User,
                            std::string(kAnswerInsertMessage), clock);
}

std::expected<core::SourceChunk, DomainError> new_source_chunk_record(
    std::string_view source_file_id, std::int64_t ordinal, std::optional<std::string> heading,
    std::optional<std::int64_t> page_number, std::string text) {
  core::SourceChunk chunk;
  // Hashed before heading and text are moved into the chunk. The id and source file are not part
  // of the hash, so building the same content twice gives equal hashes under different ids.
  chunk.content_hash = core::source_chunk_content_hash(ordinal, heading, page_number, text);
  chunk.id = core::new_uuid_v7_string();
  chunk.source_file_id = std::string(source_file_id);
  chunk.ordinal = ordinal;
  chunk.heading = std::move(heading);
  chunk.page_number = page_number;
  chunk.text = std::move(text);
  ORBEL_TRY(core::validate_source_chunk(chunk));
  return chunk;
}

}  // namespace orbel::desktop::task_runtime
