/*
 * Checks task records, and the messages, citations and write-scope requests tied to them by task
 * ID, reporting the first broken rule as a DomainError. Both record validators run the scope's own
 * rules first and then share validate_record_after_scope, which ties the record's ID, hash,
 * purpose, execution mode and primary document to that scope. The later checks lean on this order,
 * because they read scope fields whose lists have by then been found unique and consistent. The
 * validators take const references and keep no state, so they can be called repeatedly on the same
 * object.
 */
#include "orbel/core/agent/task_record.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/base/text.hpp"

namespace orbel::core {

namespace {

DomainError invalid_scope(std::string_view text) {
  return DomainError::with_text(DomainError::Kind::InvalidTaskScope, std::string(text));
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Stricter than is_read_only in the scope validation, because a conversation seed also
// disqualifies the scope here. A selection snapshot is not looked at, so a conversation about
// selected text can still pass.
bool strictly_read_only(const TaskScope& scope) {
  const WriteScope& w = scope.write_scope;
  const ActionScope& a = scope.action_scope;
  return w.note_ids.empty() && w.block_ids.empty() && !w.allow_create_draft &&
         !w.allow_insert_adjacent && !w.insert_after_block_id && !scope.document_write_mode &&
         !scope.conversation_seed && !a.allow_rename && !a.allow_move && !a.allow_archive &&
         !a.allow_delete && !a.allow_large_delete;
}

// Collection and Workspace leave the switch by break and share one entry point, so a level cannot
// be recovered from the result.
TaskEntryPoint entry_point_of_level(ScopeLevel level) {
  switch (level) {
    case ScopeLevel::Blocks:
      return TaskEntryPoint::Inline;
    case ScopeLevel::Document:
      return TaskEntryPoint::Document;
    case ScopeLevel::Collection:
    case ScopeLevel::Workspace:
      break;
  }
  return TaskEntryPoint::Workspace;
}

bool document_agent_shape_holds(const TaskRecord& task) {
  const TaskScope& scope = task.scope;
  // The entry point is tested on its own and not derived from the level. An EditBlocks scope,
  // which the scope rules hold to level Blocks, can therefore still have the Document entry point
  // here. Testing primary_document_id first is what makes the dereference in the Edit branch
  // legal.
  if (task.entry_point != TaskEntryPoint::Document || is_external_agent_origin(task.origin) ||
      !task.primary_document_id) {
    return false;
  }
  if (task.task_purpose == TaskPurpose::Edit) {
    const bool mode_fits = scope.document_write_mode == DocumentWriteMode::EditBlocks ||
                           scope.document_write_mode == DocumentWriteMode::InsertAfterAnchor;
    return scope.write_scope.note_ids.size() == 1 &&
           scope.write_scope.note_ids.front() == *task.primary_document_id && mode_fits;
  }
  // For a purpose other than Edit the scope may name no writable document or Block and no write
  // mode. The draft and insert flags are not tested here; for a conversation, strictly_read_only
  // has already ruled them out.
  return scope.write_scope.note_ids.empty() && scope.write_scope.block_ids.empty() &&
         !scope.document_write_mode;
}

// Rules 2 to 6 of `validate_task_record`.
std::expected<void, DomainError> validate_record_after_scope(const TaskRecord& task) {
  if (is_blank(task.task_id) || task.task_id != task.scope.task_id) {
    return std::unexpected(invalid_scope("task ID must match its Scope task ID"));
  }
  // The hash is recomputed from the scope as it stands, so code that changes a scope must refresh
  // scope_hash before the record is validated again.
  if (task.scope_hash != task_scope_hash(task.scope)) {
    return std::unexpected(invalid_scope("task Scope hash does not match its Scope"));
  }
  if (task.task_purpose == TaskPurpose::Conversation && !strictly_read_only(task.scope)) {
    return std::unexpected(invalid_scope("conversation tasks must be strictly read-only"));
  }
  if (task.execution_mode == TaskExecutionMode::DocumentLoopV1) {
    if (!document_agent_shape_holds(task)) {
      return std::unexpected(invalid_scope(
          "Document Agent task requires one target document and a delivery-compatible Scope"));
    }
  } else {
    // Outside the document loop the entry point must be exactly the one derived from the level,
    // for example Inline for Blocks, and a write mode may not be set.
    if (task.entry_point != entry_point_of_level(task.scope.level) ||
        task.scope.document_write_mode) {
      return std::unexpected(
          invalid_scope("Fast Edit task must use its legacy inferred Scope and entry point"));
    }
    // External origins can reach only this branch, since document_agent_shape_holds refuses them.
    // That is why their ID and label are checked here and not for both modes.
    if (const auto* external = std::get_if<TaskOriginExternalAgent>(&task.origin)) {
      ORBEL_TRY(validate_external_agent_origin(external->integration_id, external->label));
    }
  }
  // A record without a primary document skips this check. The error carries the document ID as its
  // text.
  if (task.primary_document_id) {
    const auto& notes = task.scope.read_scope.note_ids;
    if (std::find(notes.begin(), notes.end(), *task.primary_document_id) == notes.end()) {
      return std::unexpected(DomainError::with_text(DomainError::Kind::DocumentReadOutOfScope,
                                                    *task.primary_document_id));
    }
  }
  return {};
}

}  // namespace

std::string_view task_state_debug_name(TaskState state) {
  switch (state) {
    case TaskState::Queued:
      return "Queued";
    case TaskState::Running:
      return "Running";
    case TaskState::AwaitingReview:
      return "AwaitingReview";
    case TaskState::Paused:
      return "Paused";
    case TaskState::Completed:
      return "Completed";
    case TaskState::Failed:
      return "Failed";
    case TaskState::Cancelled:
      break;
  }
  return "Cancelled";
}

std::expected<void, DomainError> validate_task_record(const TaskRecord& task, Timestamp now) {
  ORBEL_TRY(validate_task_scope(task.scope, now));
  return validate_record_after_scope(task);
}

// Takes no current time, so a stored record is not refused because its freeze time lies ahead of
// the clock. The other rules match those of validate_task_record.
std::expected<void, DomainError> validate_stored_task_record(const TaskRecord& task) {
  ORBEL_TRY(validate_stored_task_scope(task.scope));
  return validate_record_after_scope(task);
}

std::expected<void, DomainError> validate_external_agent_origin(std::string_view integration_id,
                                                                std::string_view label) {
  // The label is counted in Unicode scalars and not bytes: 80 letters "é" take 160 bytes and pass,
  // while 81 ASCII letters fail.
  if (is_blank(integration_id) || is_blank(label) || has_nul(integration_id) || has_nul(label) ||
      utf8_scalar_count(label) > 80) {
    return std::unexpected(invalid_scope("external Agent task origin is invalid"));
  }
  return {};
}

// Changes only the purpose, which is not part of the scope, so the stored scope hash stays valid.
// Write rights are not stripped: a task whose scope still grants any is refused by
// strictly_read_only.
std::expected<TaskRecord, DomainError> task_into_conversation(TaskRecord task, Timestamp now) {
  task.task_purpose = TaskPurpose::Conversation;
  ORBEL_TRY(validate_task_record(task, now));
  return task;
}

std::expected<void, DomainError> validate_task_message(const TaskMessage& message) {
  using Kind = DomainError::Kind;
  if (is_blank(message.message_id) || is_blank(message.task_id)) {
    return std::unexpected(
        DomainError::with_text(Kind::InvalidTaskMessage, "message and task IDs are required"));
  }
  if (is_blank(message.content)) return std::unexpected(DomainError::of(Kind::EmptyTaskMessage));
  if (has_nul(message.content)) {
    return std::unexpected(
        DomainError::with_text(Kind::InvalidTaskMessage, "message content must not contain NUL"));
  }
  const std::size_t char_limit =
      message.role == TaskMessageRole::User ? kUserMessageCharLimit : kOtherMessageCharLimit;
  // Size is measured twice, in bytes and in scalars, since one scalar can take up to four bytes in
  // UTF-8. Both limits are inclusive, and the byte limit is the same for every role.
  if (message.content.size() > kMessageByteLimit ||
      utf8_scalar_count(message.content) > char_limit) {
    return std::unexpected(DomainError::with_text(
        Kind::InvalidTaskMessage, "message content must not exceed " + std::to_string(char_limit) +
                                      " characters or " + std::to_string(kMessageByteLimit) +
                                      " UTF-8 bytes"));
  }
  if (message.sequence < 0) {
    return std::unexpected(DomainError::invalid_task_message_sequence(message.sequence));
  }
  return {};
}

std::expected<void, DomainError> validate_task_citation(const TaskCitation& citation) {
  // A message ID and a task attempt must be present together or absent together. Sequences start
  // at 0, while page numbers and attempts start at 1.
  const bool valid = is_non_blank(citation.citation_id) && is_non_blank(citation.task_id) &&
                     is_non_blank(citation.source_file_id) && is_non_blank(citation.chunk_id) &&
                     is_non_blank(citation.file_name) && citation.sequence >= 0 &&
                     is_non_blank(citation.excerpt) &&
                     citation.excerpt.size() <= kCitationExcerptByteLimit &&
                     (!citation.page_number || *citation.page_number > 0) &&
                     (!citation.message_id || !citation.message_id->empty()) &&
                     citation.message_id.has_value() == citation.task_attempt.has_value() &&
                     (!citation.task_attempt || *citation.task_attempt > 0);
  if (!valid) {
    return std::unexpected(
        DomainError::with_text(DomainError::Kind::InvalidSourceCitation,
                               "citation identity, sequence, locator, or excerpt is invalid"));
  }
  return {};
}

std::expected<void, DomainError> validate_task_scope_request(const TaskScopeRequest& request) {
  // A reason with leading or trailing white space is refused and not trimmed, so the stored text
  // is exactly what was checked.
  const bool identity_ok = is_non_blank(request.request_id) && is_non_blank(request.task_id) &&
                           is_non_blank(request.document_id) && is_non_blank(request.reason) &&
                           trim_white_space(request.reason) == request.reason &&
                           !has_nul(request.reason) &&
                           utf8_scalar_count(request.reason) <= kScopeRequestReasonCharLimit &&
                           std::all_of(request.block_ids.begin(), request.block_ids.end(),
                                       [](const std::string& id) { return is_non_blank(id); }) &&
                           (!request.anchor_block_id || is_non_blank(*request.anchor_block_id));
  if (!identity_ok) return std::unexpected(invalid_scope("Agent write-scope request is invalid"));

  std::unordered_set<std::string_view> seen;
  for (const std::string& id : request.block_ids) {
    if (!seen.insert(id).second) {
      return std::unexpected(invalid_scope("Agent write-scope request Block IDs must be unique"));
    }
  }

  // Starts as false, so a kind that matches no case is refused. Edits of Blocks need a Block list
  // and no anchor, a document edit needs neither, and an insertion needs only the anchor.
  bool target_ok = false;
  switch (request.kind) {
    case WriteScopeRequestKind::EditSelection:
    case WriteScopeRequestKind::EditBlocks:
      target_ok = !request.block_ids.empty() && !request.anchor_block_id;
      break;
    case WriteScopeRequestKind::EditDocument:
      target_ok = request.block_ids.empty() && !request.anchor_block_id;
      break;
    case WriteScopeRequestKind::InsertAfterAnchor:
      target_ok = request.block_ids.empty() && request.anchor_block_id.has_value();
      break;
  }
  if (!target_ok)
    return std::unexpected(invalid_scope("Agent write-scope request target is invalid"));

  // Approval is the one status that carries a child task. A pending request has no resolution
  // time, and the other outcomes have a time but no child.
  bool resolution_ok = false;
  switch (request.status) {
    case ScopeRequestStatus::Pending:
      resolution_ok = !request.child_task_id && !request.resolved_at;
      break;
    case ScopeRequestStatus::Approved:
      resolution_ok = request.child_task_id && is_non_blank(*request.child_task_id) &&
                      request.resolved_at.has_value();
      break;
    case ScopeRequestStatus::AnswerOnly:
    case ScopeRequestStatus::Cancelled:
      resolution_ok = !request.child_task_id && request.resolved_at.has_value();
      break;
  }
  if (!resolution_ok) {
    return std::unexpected(invalid_scope("Agent write-scope request resolution is invalid"));
  }
  return {};
}

}  // namespace orbel::core
