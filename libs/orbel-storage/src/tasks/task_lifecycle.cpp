// The task repository's lifecycle operations.

#include "orbel/storage/tasks/task_lifecycle.hpp"

#include <utility>

#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/agent/task_state.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sources/task_sources.hpp"
#include "orbel/storage/tasks/resource_selections.hpp"
#include "orbel/storage/tasks/task_messages.hpp"
#include "orbel/storage/tasks/task_proposals.hpp"
#include "orbel/storage/tasks/task_records.hpp"
#include "orbel/storage/tasks/task_scope_requests.hpp"
#include "orbel/storage/tasks/task_sessions.hpp"
#include "orbel/storage/tasks/task_store_check.hpp"

namespace orbel::storage {

namespace {

using core::TaskRecord;
using core::TaskState;

// Creates tasks, moves them between states and lists them, on top of the row-level functions of
// the neighbouring headers. Creation first checks the record and its first message without the
// database, then checks references and stores the rows in one write transaction. A state change
// loads the task by id, alters that copy in memory and writes it back with update_task_row;
// without that last call the change would be lost. Most operations end by reading the detail
// afresh, so the caller gets what is stored. The clock and the connection come from the repository
// passed in, and nothing is kept between calls.
constexpr std::string_view kInterrupted =
    "SELECT task_id FROM tasks WHERE status IN ('queued', 'running') ORDER BY updated_at, task_id";
// Newest change first; task_id settles ties, so tasks updated at the same moment keep a stable
// order from one call to the next.
constexpr std::string_view kListByWorkspace =
    "SELECT task_id FROM tasks WHERE workspace_id = ?1 ORDER BY updated_at DESC, task_id";
// Matches the primary document alone: a task that merely reads the document is not found. The
// order is the same as in kListByWorkspace.
constexpr std::string_view kListByDocument =
    "SELECT task_id FROM tasks WHERE workspace_id = ?1 AND primary_document_id = ?2 "
    "ORDER BY updated_at DESC, task_id";

// Fixes the result type to TaskDetail for the operations that return one. The restart pause
// returns a count, so it calls run_write_transaction itself.
template <class Fn>
StorageResult<TaskDetail> in_write_transaction(DocumentRepository& repository, Fn&& fn) {
  return run_write_transaction(repository.connection(), std::forward<Fn>(fn));
}

// The attempt operations differ only in their texts and their final transition.
struct AttemptTexts {
  // Used when the task is not of the Fast Edit kind.
  std::string_view not_fast_edit;
  // Used when a scope request is still open.
  std::string_view scope_pending;
  // Used when a completed or reviewable task is given no new user message.
  std::string_view without_turn;
  // True moves the task to running at the end, false to queued. The checks before that are the
  // same for both.
  bool begin;
};
constexpr AttemptTexts kBegin{"begin a Fast Edit attempt",
                              "begin an attempt while write Scope is pending",
                              "begin an attempt without a new turn", true};
constexpr AttemptTexts kQueue{"queue a Fast Edit attempt",
                              "queue an attempt while write Scope is pending",
                              "queue an attempt without a new turn", false};

// `checked_documents` receives the read documents of the store check as it passed them.
StorageResult<TaskDetail> next_attempt(DocumentRepository& repository, std::string_view task_id,
                                       const std::optional<std::string>& new_turn,
                                       const AttemptTexts& texts,
                                       std::vector<core::Document>& checked_documents) {
  // The checks run before the first write, and they share one transaction with the writes, so the
  // task cannot change between being checked and being updated.
  const core::Clock& clock = repository.clock();
  return in_write_transaction(repository, [&](Connection& conn) -> StorageResult<TaskDetail> {
    auto task = ORBEL_TRY(require_task(conn, task_id));
    ORBEL_TRY(require_fast_edit_task(task, texts.not_fast_edit));
    // An open scope request blocks the attempt whether or not a new turn is given.
    auto pending = ORBEL_TRY(load_task_scope_request(conn, task_id, true));
    if (pending) return std::unexpected(invalid_task_state(task, texts.scope_pending));
    // A finished or reviewable task has nothing left to do without a new message. In other states,
    // such as paused, this check lets the attempt go ahead on the existing history.
    if (!new_turn &&
        (task.status == TaskState::Completed || task.status == TaskState::AwaitingReview)) {
      return std::unexpected(invalid_task_state(task, texts.without_turn));
    }
    // Reached by a completed task only when it has a new turn. A completed conversation goes on
    // from here, while a completed edit stops. A completed edit without a turn has already stopped
    // above, with the other text.
    if (task.status == TaskState::Completed && task.task_purpose == core::TaskPurpose::Edit) {
      return std::unexpected(invalid_task_state(task, "continue a completed edit task"));
    }
    // One time serves the store checks, the superseding of proposals and the transition, so they
    // agree on when the attempt began. The new message takes its own time from the clock.
    const core::Timestamp now = clock.now();
    auto documents =
        ORBEL_TRY(load_task_read_documents(conn, task, TaskCheckSubject::StoredTask, now));
    ORBEL_TRY(check_task_scope_against_store(conn, task, documents, now));
    // Moved out after the scope check, which still needs them. Later steps can fail with the
    // output already filled, so a caller must look at the result before using the documents.
    checked_documents = std::move(documents);
    ORBEL_TRY(verify_task_source_links(conn, task));
    // The next sequence is read in the same transaction that inserts the message, so no other
    // writer can take the number in between. The message is built and validated before the pending
    // proposals are superseded. Without a new turn, neither the proposals nor the history are
    // touched here.
    if (new_turn) {
      auto sequence = ORBEL_TRY(last_task_message_sequence(conn, task_id));
      auto message = ORBEL_TRY(
          new_task_message(clock, task_id, sequence, core::TaskMessageRole::User, *new_turn));
      ORBEL_TRY(supersede_pending_proposals(conn, task_id, now));
      ORBEL_TRY(insert_task_message(conn, message));
    }
    // Changes the copy in memory and fails if the state does not allow the move; update_task_row
    // then stores the result.
    ORBEL_TRY_AS(texts.begin ? core::task_transition_running(task, now)
                             : core::task_transition_queued(task, now),
                 StorageError);
    ORBEL_TRY(update_task_row(conn, task));
    return read_task_detail(conn, task_id);
  });
}

// Stores a checked new task: the store check, its row, its link under a seed's conversation
// (so that deleting the conversation takes it along instead of leaving a task whose seed check
// fails for ever), its source files and its first message.
StorageStatus insert_new_task(Connection& conn, const TaskRecord& record,
                              const core::TaskMessage& message, core::Timestamp now) {
  // Runs before the row exists, with the NewTask subject, whereas next_attempt loads documents for
  // a StoredTask.
  ORBEL_TRY(verify_task_against_store(conn, record, TaskCheckSubject::NewTask, now));
  // Looked up first so that a repeated id is reported as already_exists with the task's id rather
  // than as a failed insert.
  auto existing = ORBEL_TRY(read_task_record(conn, record.task_id));
  if (existing) return std::unexpected(StorageError::already_exists("task", record.task_id));
  ORBEL_TRY(insert_task_row(conn, record));
  if (const auto& seed = record.scope.conversation_seed) {
    ORBEL_TRY(link_session_child(conn, seed->task_id, record.task_id, "answer_insert",
                                 record.created_at));
  }
  // The source files and the message belong to the task, so they follow its row.
  ORBEL_TRY(insert_task_source_file(conn, record));
  ORBEL_TRY(insert_task_message(conn, message));
  return {};
}

}  // namespace

// Needs no connection, so the three creating operations call it before opening a transaction, and
// a malformed task takes no write lock. It checks the record by itself, then the message by
// itself, then that the two fit together.
StorageStatus check_new_task(const TaskRecord& record, const core::TaskMessage& message,
                             core::Timestamp now) {
  ORBEL_TRY_AS(core::validate_task_record(record, now), StorageError);
  // A record that already shows progress is refused: attempt 1, a current proposal or a completion
  // time each suffice, even if the status is queued.
  if (record.status != TaskState::Queued || record.attempt != 0 || record.current_proposal_id ||
      record.completed_at) {
    return std::unexpected(
        StorageError::invalid_data("a new task must be queued at attempt zero without a proposal"));
  }
  ORBEL_TRY_AS(core::validate_task_message(message), StorageError);
  // The text has to equal the scope's instruction exactly; a trailing space in one of them is
  // enough to fail. Sequence zero matters because last_task_message_sequence counts on from the
  // highest stored number, which gives the next turn 1.
  if (message.task_id != record.task_id || message.sequence != 0 ||
      message.role != core::TaskMessageRole::User || message.content != record.scope.instruction) {
    return std::unexpected(StorageError::invalid_data(
        "the initial task message must be sequence zero and match the Scope instruction"));
  }
  return {};
}

// The time is taken once, so the record is validated and checked against the store at the same
// moment.
StorageResult<TaskDetail> create_task(DocumentRepository& repository, const TaskRecord& record,
                                      const core::TaskMessage& message) {
  const core::Timestamp now = repository.clock().now();
  ORBEL_TRY(check_new_task(record, message, now));
  return in_write_transaction(repository, [&](Connection& conn) -> StorageResult<TaskDetail> {
    ORBEL_TRY(require_referenced_row(conn, ReferencedTable::Workspaces, record.workspace_id));
    // A task without a primary document is allowed here and skips this lookup;
    // save_task_resource_selection insists on one.
    if (record.primary_document_id) {
      ORBEL_TRY(
          require_referenced_row(conn, ReferencedTable::Documents, *record.primary_document_id));
    }
    ORBEL_TRY(insert_new_task(conn, record, message, now));
    return read_task_detail(conn, record.task_id);
  });
}

// Checks that the document is an untouched one-block draft and that the task may write to that
// block and nothing else. The parts build on each other: the block is read after the draft check,
// and its id is then compared with the write scope.
StorageStatus check_workspace_task_output(const core::Document& document,
                                          const TaskRecord& record) {
  // The title must equal its own trimmed form, so " Plan" fails and "Plan" passes. An empty title
  // and one with an embedded NUL are refused separately, because trimming does not catch them.
  const bool draft = core::trim_white_space(document.title) == document.title &&
                     !document.title.empty() && document.title.find('\0') == std::string::npos &&
                     document.revision == 0 && !document.parent_document_id &&
                     !document.is_favorite && document.status == core::DocumentStatus::Active &&
                     document.blocks.size() == 1;
  if (!draft) {
    return std::unexpected(StorageError::invalid_data(
        "workspace task output must be a new active one-Block draft with a normalized title"));
  }
  // front() relies on the check above that there is exactly one block.
  const core::Block& block = document.blocks.front();
  ORBEL_TRY_AS(core::validate_block_content(block), StorageError);
  // The hash is computed again from the block rather than taken on the caller's word, so a block
  // edited after hashing is refused.
  if (block.version != 1 || block.content_hash != core::block_hash(block)) {
    return std::unexpected(StorageError::invalid_data(
        "workspace task output Block must have its initial version and canonical Hash"));
  }
  ORBEL_TRY_AS(core::validate_workspace_discovery(record.scope), StorageError);
  const core::TaskScope& scope = record.scope;
  const core::ActionScope& a = scope.action_scope;
  const core::WriteScope& w = scope.write_scope;
  // The lists are compared whole, so an extra or repeated id fails as much as a missing one.
  // Discovery is tied to the task's own workspace, and the write scope to this one document and
  // block. A new permission flag in ActionScope has to be added here, or a task could be created
  // with it switched on.
  const bool shape =
      record.workspace_id == document.workspace_id && record.primary_document_id == document.id &&
      scope.level == core::ScopeLevel::Workspace &&
      scope.read_scope.mode == core::ReadMode::FullCoverage &&
      w.note_ids == std::vector<std::string>{document.id} &&
      w.block_ids == std::vector<std::string>{block.id} && !w.allow_create_draft &&
      !w.allow_insert_adjacent && !w.insert_after_block_id &&
      scope.discovery_scope.collection_ids == std::vector<std::string>{record.workspace_id} &&
      !a.allow_rename && !a.allow_move && !a.allow_archive && !a.allow_delete &&
      !a.allow_large_delete;
  if (!shape) {
    return std::unexpected(StorageError::invalid_data(
        "workspace task must be full-coverage read-many/write-one with all actions disabled"));
  }
  return {};
}

// Stores a new document and the task that will fill it in one transaction, so that neither is left
// without the other.
StorageResult<TaskDetail> create_workspace_task(DocumentRepository& repository,
                                                const core::Document& document,
                                                const TaskRecord& record,
                                                const core::TaskMessage& message) {
  const core::Clock& clock = repository.clock();
  const core::Timestamp now = clock.now();
  ORBEL_TRY(check_new_task(record, message, now));
  ORBEL_TRY(check_workspace_task_output(document, record));
  return in_write_transaction(repository, [&](Connection& conn) -> StorageResult<TaskDetail> {
    ORBEL_TRY(require_referenced_row(conn, ReferencedTable::Workspaces, document.workspace_id));
    auto stored = ORBEL_TRY(load_document(conn, document.id));
    // Both ids are checked for duplicates before the first write.
    if (stored) return std::unexpected(StorageError::already_exists("document", document.id));
    auto existing = ORBEL_TRY(read_task_record(conn, record.task_id));
    if (existing) return std::unexpected(StorageError::already_exists("task", record.task_id));
    ORBEL_TRY(insert_document_row(conn, document, false));
    ORBEL_TRY(write_document_blocks(conn, document, clock));
    // The scope names the document just written, so the store check has to come after its row and
    // block. In insert_new_task the check can come first, because there the document already
    // exists.
    ORBEL_TRY(verify_task_against_store(conn, record, TaskCheckSubject::NewTask, now));
    ORBEL_TRY(insert_task_row(conn, record));
    ORBEL_TRY(insert_task_source_file(conn, record));
    ORBEL_TRY(insert_task_message(conn, message));
    return read_task_detail(conn, record.task_id);
  });
}

// Creates a task together with its resource selection. It goes through insert_new_task like
// create_task, but accepts only the DocumentLoopV1 mode and requires a primary document.
StorageResult<TaskDetail> save_task_resource_selection(DocumentRepository& repository,
                                                       const TaskRecord& record,
                                                       const core::TaskMessage& message,
                                                       const core::ResourceSelection& selection) {
  const core::Clock& clock = repository.clock();
  const core::Timestamp now = clock.now();
  ORBEL_TRY(check_new_task(record, message, now));
  if (record.execution_mode != core::TaskExecutionMode::DocumentLoopV1) {
    return std::unexpected(
        StorageError::invalid_data("Resource Selection requires a Document Agent task"));
  }
  return in_write_transaction(repository, [&](Connection& conn) -> StorageResult<TaskDetail> {
    ORBEL_TRY(require_referenced_row(conn, ReferencedTable::Workspaces, record.workspace_id));
    // The id is dereferenced just below, so its absence has to be ruled out first.
    if (!record.primary_document_id) {
      return std::unexpected(
          StorageError::invalid_data("Document Agent task requires a target document"));
    }
    ORBEL_TRY(
        require_referenced_row(conn, ReferencedTable::Documents, *record.primary_document_id));
    ORBEL_TRY(insert_new_task(conn, record, message, now));
    // Follows insert_new_task because the selection belongs to the stored task. The subject
    // carries the scope and its hash from the same record, so the selection is tied to the scope
    // the task was created with.
    ORBEL_TRY(insert_task_resource_selection(
        conn,
        ResourceTaskSubject{record.task_id, record.execution_mode, record.scope, record.scope_hash},
        selection, stored_timestamp_text(clock.now())));
    return read_task_detail(conn, record.task_id);
  });
}

// Passing null for read_documents is allowed and means the caller does not want the documents.
StorageResult<TaskDetail> begin_task_attempt(DocumentRepository& repository,
                                             std::string_view task_id,
                                             const std::optional<std::string>& new_turn,
                                             std::vector<core::Document>* read_documents) {
  std::vector<core::Document> checked;
  auto begun = next_attempt(repository, task_id, new_turn, kBegin, checked);
  // Handed over only on success, so after a failed attempt the caller's vector is unchanged.
  if (begun && read_documents != nullptr) *read_documents = std::move(checked);
  return begun;
}

// Makes the same checks as begin_task_attempt but leaves the task queued. The documents are
// dropped, since they were read for the check and the attempt has not started.
StorageResult<TaskDetail> queue_task_attempt(DocumentRepository& repository,
                                             std::string_view task_id,
                                             const std::optional<std::string>& new_turn) {
  std::vector<core::Document> checked;
  return next_attempt(repository, task_id, new_turn, kQueue, checked);
}

StorageResult<TaskDetail> fail_task(DocumentRepository& repository, std::string_view task_id,
                                    std::string error_text) {
  const core::Clock& clock = repository.clock();
  return in_write_transaction(repository, [&](Connection& conn) -> StorageResult<TaskDetail> {
    auto task = ORBEL_TRY(require_task(conn, task_id));
    ORBEL_TRY(require_fast_edit_task(task, "fail a Fast Edit task"));
    // The transition decides whether the task may fail from its present state; an error there
    // returns before the row is written.
    ORBEL_TRY(task_transition_failed(task, error_text, clock.now()));
    ORBEL_TRY(update_task_row(conn, task));
    return read_task_detail(conn, task_id);
  });
}

// Meant for a task whose attempt has not begun. Unlike fail_task, it does not ask for a Fast Edit
// task.
StorageResult<TaskDetail> fail_task_before_attempt(DocumentRepository& repository,
                                                   std::string_view task_id,
                                                   std::string error_text) {
  const core::Clock& clock = repository.clock();
  return in_write_transaction(repository, [&](Connection& conn) -> StorageResult<TaskDetail> {
    auto task = ORBEL_TRY(require_task(conn, task_id));
    // A task in another state is left alone, and that is not an error: if it is already running,
    // the caller gets its detail back still running. Callers have to read the status to learn
    // whether it failed.
    if (task.status == TaskState::Queued) {
      ORBEL_TRY(task_transition_failed_before_attempt(task, error_text, clock.now()));
      ORBEL_TRY(update_task_row(conn, task));
    }
    return read_task_detail(conn, task_id);
  });
}

StorageResult<TaskDetail> cancel_task_record(DocumentRepository& repository,
                                             std::string_view task_id) {
  const core::Clock& clock = repository.clock();
  return in_write_transaction(repository, [&](Connection& conn) -> StorageResult<TaskDetail> {
    auto task = ORBEL_TRY(require_task(conn, task_id));
    ORBEL_TRY(require_fast_edit_task(task, "cancel a Fast Edit task"));
    const core::Timestamp now = clock.now();
    // Open proposals are rejected along with the task, so that none can be left pending on a
    // cancelled one. Both changes carry the same time.
    ORBEL_TRY(reject_pending_proposals(conn, task_id, now));
    ORBEL_TRY_AS(core::task_transition_cancelled(task, now), StorageError);
    ORBEL_TRY(update_task_row(conn, task));
    return read_task_detail(conn, task_id);
  });
}

// Pauses the tasks that were queued or running, oldest change first, and returns how many there
// were. Two running tasks and one queued give 3; a second call straight after gives 0, as they are
// now paused. Call it before new work starts, since it cannot tell a live task from an interrupted
// one.
StorageResult<std::uint64_t> pause_tasks_interrupted_by_restart(DocumentRepository& repository) {
  const core::Clock& clock = repository.clock();
  return run_write_transaction(
      repository.connection(), [&](Connection& conn) -> StorageResult<std::uint64_t> {
        // The ids are collected in full before the loop, so the updates do not disturb a query
        // that is still being read.
        auto ids = ORBEL_TRY_AS(
            conn.query_all(kInterrupted, {}, [](const Row& row) { return row.column_text(0); }),
            StorageError);
        const core::Timestamp now = clock.now();
        for (const std::string& id : ids) {
          auto task = ORBEL_TRY(require_task(conn, id));
          // The query selects two states, so the other branch is the queued one. It sets the
          // fields directly, and both branches end with the same pause reason.
          if (task.status == TaskState::Running) {
            ORBEL_TRY(task_transition_paused(task, "client_restarted", now));
          } else {
            task.status = TaskState::Paused;
            task.pause_reason = "client_restarted";
            task.updated_at = now;
          }
          ORBEL_TRY(update_task_row(conn, task));
        }
        return static_cast<std::uint64_t>(ids.size());
      });
}

// Returns full details, despite the name, newest change first. Without a document id it covers the
// whole workspace. The document is not looked up, so an unknown id gives an empty list. If one
// detail cannot be read, the whole call fails.
StorageResult<std::vector<TaskDetail>> list_task_ids(
    DocumentRepository& repository, std::string_view workspace_id,
    const std::optional<std::string>& document_id) {
  Connection& conn = repository.connection();
  ORBEL_TRY(require_referenced_row(conn, ReferencedTable::Workspaces, workspace_id));
  auto read_id = [](const Row& row) { return row.column_text(0); };
  auto ids = ORBEL_TRY_AS(
      document_id ? conn.query_all(kListByDocument, {workspace_id, *document_id}, read_id)
                  : conn.query_all(kListByWorkspace, {workspace_id}, read_id),
      StorageError);
  std::vector<TaskDetail> details;
  details.reserve(ids.size());
  for (const std::string& id : ids) {
    auto detail = ORBEL_TRY(read_task_detail(conn, id));
    details.push_back(std::move(detail));
  }
  return details;
}

// Loads the details through list_task_ids and then drops those whose origin is not an external
// agent. The order is kept, but the cost is that of the full list.
StorageResult<std::vector<TaskDetail>> list_external_agent_tasks_for_document(
    DocumentRepository& repository, std::string_view workspace_id,
    const std::optional<std::string>& document_id) {
  auto details = ORBEL_TRY(list_task_ids(repository, workspace_id, document_id));
  std::erase_if(details, [](const TaskDetail& detail) {
    return !core::is_external_agent_origin(detail.task.origin);
  });
  return details;
}

}  // namespace orbel::storage
