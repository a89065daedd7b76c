// The check of a task's frozen scope against the store.

#include "orbel/storage/tasks/task_store_check.hpp"

#include <algorithm>

#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sources/task_sources.hpp"
#include "orbel/storage/tasks/read_context.hpp"

namespace orbel::storage {

namespace {

// Checks a task's frozen scope against the documents, messages and sources now stored.
// verify_task_against_store runs the two public halves in order: load_task_read_documents
// validates the record and fetches its documents, then check_task_scope_against_store compares the
// scope with them. The cast to BLOB makes length count bytes instead of characters, so 30,000
// three-byte characters measure 90,000 and exceed a limit of 64,000.
constexpr std::string_view kSeed =
    "SELECT t.workspace_id, t.task_purpose, m.role, m.content FROM tasks t JOIN task_messages m "
    "ON m.task_id = t.task_id WHERE t.task_id = ?1 AND m.message_id = ?2 AND "
    "length(CAST(m.content AS BLOB)) <= ?3";

StorageError invalid(std::string message) { return StorageError::invalid_data(std::move(message)); }

// The instant the read checks run at: a stored task's scope passes the frozen-before-now rule
// even when the clock was set back.
core::Timestamp check_time(const core::TaskRecord& task, core::Timestamp now) {
  // With a scope frozen at 12:00 and a clock showing 11:50, the checks run at 12:00; at 12:30 they
  // run at 12:30.
  return std::max(now, task.scope.read_scope.frozen_at);
}

// Keeps document order, which matters because the callers compare the result with the frozen list
// element by element.
std::vector<std::string> block_ids_of(const core::Document& document) {
  std::vector<std::string> ids;
  ids.reserve(document.blocks.size());
  for (const core::Block& block : document.blocks) ids.push_back(block.id);
  return ids;
}

// The caller must have tested that conversation_seed is set, since it is dereferenced at once. A
// message above the byte limit returns no row and is reported like a missing one.
StorageStatus check_seed(Connection& conn, const core::TaskRecord& task) {
  const core::ConversationSeed& seed = *task.scope.conversation_seed;
  struct Row4 {
    std::string workspace_id, purpose, role, content;
  };
  auto row = ORBEL_TRY_AS(
      conn.query_optional(
          kSeed, {seed.task_id, seed.message_id, std::int64_t{64'000}},
          [](const Row& r) -> std::expected<Row4, SqliteError> {
            Row4 out;
            std::string* fields[] = {&out.workspace_id, &out.purpose, &out.role, &out.content};
            for (int i = 0; i < 4; ++i) {
              auto value = ORBEL_TRY(r.column_text(i));
              *fields[i] = std::move(value);
            }
            return out;
          }),
      StorageError);
  if (!row) return std::unexpected(invalid("conversation seed does not identify a stored answer"));
  const Row4& r = *row;
  // The seed must be an assistant message of a conversation task in the same workspace. Hashing
  // the stored content ties the seed to its exact text, so even a changed space fails.
  if (r.workspace_id != task.workspace_id || r.purpose != "conversation" || r.role != "assistant" ||
      core::sha256_hex(std::string_view(r.content)) != seed.content_hash) {
    return std::unexpected(
        invalid("conversation seed does not match the exact stored assistant answer"));
  }
  return {};
}

// The scope must name this one document and its blocks in their present order. For blocks a, b, c,
// a frozen list a, c, b fails, and so does a, b, c once a fourth block exists.
StorageStatus check_document_conversation_scope(const core::TaskScope& scope,
                                                const core::Document& document) {
  if (scope.read_scope.note_ids != std::vector<std::string>{document.id} ||
      scope.read_scope.block_ids != block_ids_of(document)) {
    return std::unexpected(
        invalid("document conversation Scope must freeze the complete current document"));
  }
  return {};
}

StorageStatus check_document_insert_scope(const core::TaskScope& scope,
                                          const core::Document& document) {
  const core::WriteScope& write = scope.write_scope;
  if (!write.insert_after_block_id) {
    return std::unexpected(
        invalid("document insert task requires an explicit frozen insertion anchor"));
  }
  const std::string& anchor = *write.insert_after_block_id;
  // Looked up separately so that an anchor deleted since freezing gets its own message and not the
  // general one below.
  if (!core::find_block(document, anchor)) {
    return std::unexpected(invalid("document insert task anchor must be a current document Block"));
  }
  const core::ActionScope& actions = scope.action_scope;
  const std::vector<std::string> only_document{document.id};
  // Reading covers the full document, while writing is limited to the anchor block with adjacent
  // insertion allowed. Rename is the one further permission that may be set, and only while the
  // document is still untitled and empty; creating a draft, moving, archiving and deleting must be
  // off.
  const bool fits =
      scope.read_scope.note_ids == only_document &&
      scope.read_scope.block_ids == block_ids_of(document) && write.note_ids == only_document &&
      write.block_ids == std::vector<std::string>{anchor} && !write.allow_create_draft &&
      write.allow_insert_adjacent &&
      (!actions.allow_rename || is_untitled_empty_document(document)) && !actions.allow_move &&
      !actions.allow_archive && !actions.allow_delete && !actions.allow_large_delete;
  if (!fits) {
    return std::unexpected(invalid(
        "document task Scope must read the full document and only insert after its frozen anchor"));
  }
  return {};
}

}  // namespace

// The title must match exactly and there must be one blank paragraph. The size test precedes
// front(), which must not be called on an empty vector, so a document without blocks yields false.
bool is_untitled_empty_document(const core::Document& document) {
  return document.title == "未命名文档" && document.blocks.size() == 1 &&
         document.blocks.front().kind == core::BlockKind::Paragraph &&
         core::is_blank(core::block_source_text(document.blocks.front()));
}

// Returns the documents in the order of note_ids, so front() is the first one named by the scope.
// One that is missing, inactive or from another workspace fails the whole load.
StorageResult<std::vector<core::Document>> load_task_read_documents(Connection& conn,
                                                                    const core::TaskRecord& task,
                                                                    TaskCheckSubject subject,
                                                                    core::Timestamp now) {
  // Only a new task is validated against now; a stored one goes through the check that takes no
  // time.
  ORBEL_TRY_AS(subject == TaskCheckSubject::NewTask ? core::validate_task_record(task, now)
                                                    : core::validate_stored_task_record(task),
               StorageError);
  ORBEL_TRY(check_task_read_context(
      conn, TaskReadSubject{task.workspace_id, task.primary_document_id, task.scope}));
  std::vector<core::Document> documents;
  documents.reserve(task.scope.read_scope.note_ids.size());
  for (const std::string& id : task.scope.read_scope.note_ids) {
    auto document = ORBEL_TRY(load_document(conn, id));
    if (!document) return std::unexpected(StorageError::not_found("document", id));
    if (document->workspace_id != task.workspace_id) {
      return std::unexpected(invalid("Scope document " + id +
                                     " does not belong to task workspace " + task.workspace_id));
    }
    if (document->status != core::DocumentStatus::Active) {
      return std::unexpected(invalid("Scope document " + id + " is not active"));
    }
    documents.push_back(std::move(*document));
  }
  return documents;
}

// Expects the documents that load_task_read_documents returned for the same task, because
// workspace and active status are not checked again here.
StorageStatus check_task_scope_against_store(Connection& conn, const core::TaskRecord& task,
                                             const std::vector<core::Document>& documents,
                                             core::Timestamp now) {
  const core::TaskScope& scope = task.scope;
  const core::Timestamp at = check_time(task, now);
  if (scope.conversation_seed) {
    ORBEL_TRY(check_seed(conn, task));
  }
  for (const core::Document& document : documents) {
    ORBEL_TRY_AS(core::check_document_read_scope(scope, document, at), StorageError);
    ORBEL_TRY_AS(core::check_selection_snapshot_current(scope, document, at), StorageError);
  }
  // Each frozen block must still exist in one of the loaded documents; the first match is used. A
  // block removed since freezing ends the check with BlockNotFound and its id.
  for (const std::string& block_id : scope.read_scope.block_ids) {
    const core::Block* found = nullptr;
    for (const core::Document& document : documents) {
      found = core::find_block(document, block_id);
      if (found) break;
    }
    if (!found) {
      return std::unexpected(StorageError(
          core::DomainError::with_text(core::DomainError::Kind::BlockNotFound, block_id)));
    }
    ORBEL_TRY_AS(core::check_block_read_scope(scope, *found, at), StorageError);
  }
  // Document-level tasks have stricter rules: a conversation must freeze the complete document,
  // and any other purpose must fit the insert-only form. The empty test protects both front()
  // calls.
  if (scope.level == core::ScopeLevel::Document) {
    if (documents.empty())
      return std::unexpected(invalid("document task has no readable document"));
    ORBEL_TRY(task.task_purpose == core::TaskPurpose::Conversation
                  ? check_document_conversation_scope(scope, documents.front())
                  : check_document_insert_scope(scope, documents.front()));
  }
  return verify_scope_source_chunks(conn, task);
}

// Passes the same now to both steps, so validation and scope checks judge the task at one instant.
StorageStatus verify_task_against_store(Connection& conn, const core::TaskRecord& task,
                                        TaskCheckSubject subject, core::Timestamp now) {
  auto documents = ORBEL_TRY(load_task_read_documents(conn, task, subject, now));
  return check_task_scope_against_store(conn, task, documents, now);
}

}  // namespace orbel::storage
