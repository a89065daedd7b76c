// Conversation answers, sessions and write-scope requests.

#include "orbel/storage/tasks/task_conversations.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "orbel/core/agent/task_state.hpp"
#include "orbel/storage/database/stored_time.hpp"
#include "orbel/storage/sources/task_sources.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/tasks/task_messages.hpp"
#include "orbel/storage/tasks/task_records.hpp"
#include "orbel/storage/tasks/task_scope_requests.hpp"
#include "orbel/storage/tasks/task_sessions.hpp"
#include "orbel/storage/tasks/task_store_check.hpp"

namespace orbel::storage {

namespace {

using core::ScopeRequestStatus;
using core::TaskRecord;
using core::WriteScopeRequestKind;

// Used as an existence test before a new request is inserted, hence the LIMIT 1; the id itself is
// not used.
constexpr std::string_view kPendingRequest =
    "SELECT request_id FROM task_scope_requests WHERE task_id = ?1 AND status = 'pending' LIMIT 1";
// The pending condition in the WHERE clause makes a second resolution change 0 rows instead of
// overwriting the first. Callers rely on this and treat any count other than 1 as an error.
constexpr std::string_view kResolveRequest =
    "UPDATE task_scope_requests SET status = ?1, resolved_at = ?2 WHERE request_id = ?3 AND "
    "status = 'pending'";
// Keeps the same pending guard as kResolveRequest, but also records the child task and the anchor
// that the approval settled on.
constexpr std::string_view kApproveRequest =
    "UPDATE task_scope_requests SET status = 'approved', child_task_id = ?1, anchor_block_id = ?2, "
    "resolved_at = ?3 WHERE request_id = ?4 AND status = 'pending'";
// Walks from the given task down through its children and lists the source files linked to any of
// them. UNION, unlike UNION ALL, drops task ids already found, so the recursion ends even if the
// links form a loop.
constexpr std::string_view kSessionSources =
    "WITH RECURSIVE session_tasks(task_id) AS ( SELECT ?1 UNION SELECT child.child_task_id FROM "
    "task_session_children AS child JOIN session_tasks AS parent ON child.parent_task_id = "
    "parent.task_id ) SELECT DISTINCT task_source_files.source_file_id FROM task_source_files "
    "JOIN session_tasks ON session_tasks.task_id = task_source_files.task_id ORDER BY "
    "task_source_files.source_file_id";
// Repeats the walk of kSessionSources so that the root and all its descendants go in one
// statement. Keep the two walks alike, or the sources collected would not match the tasks deleted.
constexpr std::string_view kDeleteSession =
    "WITH RECURSIVE session_tasks(task_id) AS ( SELECT ?1 UNION SELECT child.child_task_id FROM "
    "task_session_children AS child JOIN session_tasks AS parent ON child.parent_task_id = "
    "parent.task_id ) DELETE FROM tasks WHERE task_id IN (SELECT task_id FROM session_tasks)";
// Changes a row only for a temporary source that is still in the library and that no task links to
// any more. Run before the session's own links are gone, it would match none of its sources.
constexpr std::string_view kReleaseSource =
    "UPDATE source_files SET removed_from_library_at = ?2, updated_at = ?2 WHERE source_file_id = "
    "?1 AND lifecycle = 'temporary' AND removed_from_library_at IS NULL AND NOT EXISTS ( SELECT 1 "
    "FROM task_source_files WHERE task_source_files.source_file_id = source_files.source_file_id )";

StorageError invalid(std::string_view message) {
  return StorageError::invalid_data(std::string(message));
}

// Runs the callback through run_write_transaction on the repository's connection. The public
// operations below do their state checks inside the callback, so that a check and the writes
// depending on it belong to one transaction.
template <class Fn>
auto in_write_transaction(DocumentRepository& repository, Fn&& fn) {
  return run_write_transaction(repository.connection(), std::forward<Fn>(fn));
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The pending request of a paused conversation waiting for it.
StorageResult<core::TaskScopeRequest> require_waiting_request(Connection& conn,
                                                              const TaskRecord& task,
                                                              std::string_view operation) {
  auto request = ORBEL_TRY(load_task_scope_request(conn, task.task_id, true));
  if (!request) return std::unexpected(StorageError::not_found("scope request", task.task_id));
  // All three facts must agree: the request is pending, the task is paused, and the pause reason
  // is the one set by request_write_scope. A conversation paused by save_conversation_answer has
  // the reason "waiting_for_user" and is refused.
  if (request->status != ScopeRequestStatus::Pending || task.status != core::TaskState::Paused ||
      task.pause_reason != "scope_change_requested") {
    return std::unexpected(invalid_task_state(task, operation));
  }
  return std::move(*request);
}

// Shared by the answer-only and cancel operations. It closes the pending request and, if
// cancel_task is set, also cancels the conversation in the same transaction; otherwise the task
// row is not written.
StorageResult<TaskDetail> resolve_write_scope_request(DocumentRepository& repository,
                                                      std::string_view task_id,
                                                      ScopeRequestStatus resolution,
                                                      bool cancel_task) {
  const core::Clock& clock = repository.clock();
  return in_write_transaction(repository, [&](Connection& conn) -> StorageResult<TaskDetail> {
    auto task = ORBEL_TRY(require_task(conn, task_id));
    ORBEL_TRY(require_fast_edit_conversation(task, "resolve write Scope"));
    auto request = ORBEL_TRY(require_waiting_request(conn, task, "resolve write Scope"));
    auto changed = ORBEL_TRY_AS(
        conn.execute(kResolveRequest, {scope_request_status_text(resolution),
                                       stored_timestamp_text(clock.now()), request.request_id}),
        StorageError);
    // The update matches a row only while it is pending, so 1 is the sole count that means this
    // call resolved it.
    if (changed != 1) {
      return std::unexpected(StorageError::not_found("pending scope request", request.request_id));
    }
    // The transition changes the task in memory and can refuse; the row is written only after it
    // has succeeded.
    if (cancel_task) {
      ORBEL_TRY_AS(core::task_transition_cancelled(task, clock.now()), StorageError);
      ORBEL_TRY(update_task_row(conn, task));
    }
    // The detail is read on the same connection before the transaction ends, so it already shows
    // the changes made above.
    return read_task_detail(conn, task_id);
  });
}

}  // namespace

// Tests a request against the scope its parent conversation was given, without touching the
// database. General limits come first, then rules that depend on the request kind.
StorageStatus check_write_scope_request_within_parent(const TaskRecord& parent,
                                                      const core::TaskScopeRequest& request) {
  // The request must name the parent's own primary document. The presence test comes before the
  // dereference and has to stay there. Up to 32 blocks may be listed; a document request is exempt
  // from that limit because its list must be empty anyway, as checked below.
  if (parent.task_purpose != core::TaskPurpose::Conversation || !parent.primary_document_id ||
      request.document_id != *parent.primary_document_id ||
      (request.kind != WriteScopeRequestKind::EditDocument && request.block_ids.size() > 32)) {
    return std::unexpected(invalid("write-scope request exceeds the read-only parent"));
  }
  // An empty block list passes this test, since all_of is true for an empty range. Whether an
  // empty list is acceptable is decided per kind below. An anchor, if given, must be readable too.
  const auto& read_blocks = parent.scope.read_scope.block_ids;
  const bool inside =
      std::all_of(request.block_ids.begin(), request.block_ids.end(),
                  [&](const std::string& id) { return contains(read_blocks, id); }) &&
      (!request.anchor_block_id || contains(read_blocks, *request.anchor_block_id));
  if (!inside) return std::unexpected(invalid("write-scope request target is outside read Scope"));
  const auto& selection = parent.scope.selection_snapshot;
  switch (request.kind) {
    case WriteScopeRequestKind::EditSelection: {
      if (!selection)
        return std::unexpected(invalid("exact-selection request requires a frozen selection"));
      std::vector<std::string> selected;
      for (const auto& block : selection->blocks) selected.push_back(block.block_id);
      // Vector comparison covers order and number as well as the ids: for a selection of b1, b2 a
      // request for b2, b1 is refused, and so is one for b1 alone.
      if (selected != request.block_ids) {
        return std::unexpected(invalid("exact-selection request changed the frozen selection"));
      }
      break;
    }
    case WriteScopeRequestKind::EditBlocks:
      // With a frozen selection the request has to use the exact-selection kind, so that it cannot
      // reach blocks next to the selection.
      if (selection || request.block_ids.empty()) {
        return std::unexpected(invalid("Block request conflicts with the frozen selection"));
      }
      break;
    case WriteScopeRequestKind::EditDocument:
      // The request names no blocks, because the child later takes over the parent's whole
      // readable block list. That list must be non-empty, and the read scope must cover exactly
      // this one document.
      if (selection || request.anchor_block_id || !request.block_ids.empty() ||
          parent.scope.read_scope.note_ids != std::vector<std::string>{request.document_id} ||
          read_blocks.empty()) {
        return std::unexpected(
            invalid("document request conflicts with the frozen document Scope"));
      }
      break;
    case WriteScopeRequestKind::InsertAfterAnchor:
      // No anchor is demanded at this point; check_approved_child_task requires the child to name
      // one when the insert is approved.
      if (selection)
        return std::unexpected(invalid("insert request cannot widen an exact selection"));
      break;
  }
  return {};
}

// Compares the child task with what the parent and the request permit. The first test covers the
// parts common to all request kinds, the second the block-level write scope, which differs by
// kind.
StorageStatus check_approved_child_task(const TaskRecord& parent,
                                        const core::TaskScopeRequest& request,
                                        const TaskRecord& child, std::string_view instruction) {
  const core::TaskScope& c = child.scope;
  const core::TaskScope& p = parent.scope;
  const core::ActionScope& actions = c.action_scope;
  // The child must inherit the parent's read, selection and discovery scopes unchanged, carry the
  // given instruction word for word, and write to the requested document alone. Rename, move,
  // archive, both delete permissions and draft creation must all be off.
  const bool matches =
      child.task_purpose == core::TaskPurpose::Edit && child.workspace_id == parent.workspace_id &&
      child.primary_document_id && *child.primary_document_id == request.document_id &&
      c.instruction == instruction && c.read_scope == p.read_scope &&
      c.selection_snapshot == p.selection_snapshot && c.discovery_scope == p.discovery_scope &&
      !actions.allow_rename && !actions.allow_move && !actions.allow_archive &&
      !actions.allow_delete && !actions.allow_large_delete && !c.document_write_mode &&
      !c.conversation_seed &&
      c.write_scope.note_ids == std::vector<std::string>{request.document_id} &&
      !c.write_scope.allow_create_draft;
  if (!matches)
    return std::unexpected(invalid("approved child task does not match its parent request"));
  const core::WriteScope& w = c.write_scope;
  // Starts as false so that a kind not handled in the switch is refused.
  bool fits = false;
  switch (request.kind) {
    case WriteScopeRequestKind::EditSelection:
    case WriteScopeRequestKind::EditBlocks:
      // The block list must equal the requested one, order included, and no insertion is permitted
      // beside it.
      fits =
          w.block_ids == request.block_ids && !w.insert_after_block_id && !w.allow_insert_adjacent;
      break;
    case WriteScopeRequestKind::EditDocument:
      // The request holds no block ids for this kind, so the comparison is with the parent's
      // readable blocks.
      fits = w.block_ids == p.read_scope.block_ids && !w.insert_after_block_id &&
             !w.allow_insert_adjacent;
      break;
    case WriteScopeRequestKind::InsertAfterAnchor:
      // The presence of the anchor is tested first; the later terms dereference it and rely on the
      // short circuit. The sole writable block must be the anchor itself: for anchor b7 the list
      // has to be exactly {b7}. The anchor is the child's choice, which
      // approve_write_scope_request then records on the request.
      fits = w.insert_after_block_id && w.allow_insert_adjacent &&
             w.block_ids == std::vector<std::string>{*w.insert_after_block_id} &&
             contains(p.read_scope.block_ids, *w.insert_after_block_id);
      break;
  }
  if (!fits) return std::unexpected(invalid("approved child write Scope differs from the request"));
  return {};
}

// Stores the assistant's reply with its citations and pauses the conversation in a single
// transaction, so an answer is not stored while the task still counts as running.
StorageResult<TaskDetail> save_conversation_answer(DocumentRepository& repository,
                                                   std::string_view task_id, std::string content,
                                                   std::span<const core::TaskCitation> citations) {
  const core::Clock& clock = repository.clock();
  return in_write_transaction(repository, [&](Connection& conn) -> StorageResult<TaskDetail> {
    auto task = ORBEL_TRY(require_task(conn, task_id));
    ORBEL_TRY(require_fast_edit_conversation(task, "save a conversation answer"));
    if (task.status != core::TaskState::Running) {
      return std::unexpected(invalid_task_state(task, "save a conversation answer"));
    }
    // The task and its source links are checked against the store before the answer is written, so
    // a failed check stops the operation with nothing inserted.
    ORBEL_TRY(verify_task_against_store(conn, task, TaskCheckSubject::StoredTask, clock.now()));
    ORBEL_TRY(verify_task_source_links(conn, task));
    // The last sequence number is read in the same transaction that inserts the message, so
    // another writer cannot slip a message in between the two.
    auto sequence = ORBEL_TRY(last_task_message_sequence(conn, task_id));
    auto message = ORBEL_TRY(
        new_task_message(clock, task_id, sequence, core::TaskMessageRole::Assistant, content));
    ORBEL_TRY(insert_task_message(conn, message));
    // Citations refer to the message by its id, so they are recorded after the message has been
    // inserted.
    ORBEL_TRY(record_message_citations(conn, task, message.message_id, citations, nullptr));
    ORBEL_TRY(pause_task_row(conn, task, "waiting_for_user", clock.now()));
    return read_task_detail(conn, task_id);
  });
}

StorageResult<TaskDetail> finish_conversation(DocumentRepository& repository,
                                              std::string_view task_id) {
  const core::Clock& clock = repository.clock();
  return in_write_transaction(repository, [&](Connection& conn) -> StorageResult<TaskDetail> {
    auto task = ORBEL_TRY(require_task(conn, task_id));
    ORBEL_TRY(require_fast_edit_conversation(task, "finish a conversation"));
    // Whether the conversation may finish is left to the transition; if it refuses, the row is not
    // updated.
    ORBEL_TRY_AS(core::task_transition_finish_conversation(task, clock.now()), StorageError);
    ORBEL_TRY(update_task_row(conn, task));
    return read_task_detail(conn, task_id);
  });
}

// Deletes a top-level conversation with all its descendants and returns the ids of the source
// files this took out of the library. Checks on the root, checks on the members, collecting
// sources, deleting and releasing must run in this order.
StorageResult<std::vector<std::string>> delete_conversation_session(DocumentRepository& repository,
                                                                    std::string_view workspace_id,
                                                                    std::string_view task_id) {
  const core::Clock& clock = repository.clock();
  return in_write_transaction(
      repository, [&](Connection& conn) -> StorageResult<std::vector<std::string>> {
        auto root = ORBEL_TRY(require_task(conn, task_id));
        if (root.workspace_id != workspace_id) {
          return std::unexpected(invalid("conversation session is outside the active workspace"));
        }
        ORBEL_TRY(require_fast_edit_conversation(root, "delete a conversation session"));
        // A child is refused because deletion walks downwards only: starting in the middle would
        // remove part of a session and leave its parent behind.
        auto child = ORBEL_TRY(is_session_child(conn, task_id));
        if (child) {
          return std::unexpected(invalid("only a top-level conversation session can be deleted"));
        }
        auto members = ORBEL_TRY(list_session_task_ids(conn, task_id));
        // The checks on the root are not enough, as a descendant may have its own state. One
        // queued or running member, or one from another workspace, stops the whole deletion before
        // anything is removed.
        for (const std::string& id : members) {
          auto member = ORBEL_TRY(require_task(conn, id));
          if (member.workspace_id != workspace_id) {
            return std::unexpected(invalid("conversation session crosses workspace boundaries"));
          }
          if (member.status == core::TaskState::Queued ||
              member.status == core::TaskState::Running) {
            return std::unexpected(
                invalid_task_state(member, "delete a session while it is running"));
          }
        }
        // The candidates must be collected before the delete, because the query finds them through
        // the session's tasks and their links.
        auto candidates =
            ORBEL_TRY_AS(conn.query_all(kSessionSources, {task_id},
                                        [](const Row& row) { return row.column_text(0); }),
                         StorageError);
        auto deleted = ORBEL_TRY_AS(conn.execute(kDeleteSession, {task_id}), StorageError);
        // The tasks deleted must be as many as the members checked above. With 3 members checked
        // and 2 or 4 rows deleted, the two walks disagree and the operation fails.
        if (deleted != static_cast<std::int64_t>(members.size())) {
          return std::unexpected(
              invalid("conversation session changed while it was being deleted"));
        }
        // One timestamp serves all sources released by this deletion.
        const std::string now = stored_timestamp_text(clock.now());
        std::vector<std::string> released;
        for (const std::string& id : candidates) {
          auto changed = ORBEL_TRY_AS(conn.execute(kReleaseSource, {id, now}), StorageError);
          // A count of 0 is normal here: the source is not temporary, was removed earlier, or is
          // still used by a task outside the session. Such sources are left out of the result,
          // which keeps the sorted order of the candidates.
          if (changed == 1) released.push_back(id);
        }
        return released;
      });
}

// Records a running conversation's wish to write and pauses it until the request is answered,
// cancelled or approved. The request's own form is checked first, before a transaction is opened.
StorageResult<TaskDetail> request_write_scope(DocumentRepository& repository,
                                              const core::TaskScopeRequest& request) {
  ORBEL_TRY_AS(core::validate_task_scope_request(request), StorageError);
  if (request.status != ScopeRequestStatus::Pending) {
    return std::unexpected(invalid("new write-scope request must be pending"));
  }
  const core::Clock& clock = repository.clock();
  return in_write_transaction(repository, [&](Connection& conn) -> StorageResult<TaskDetail> {
    auto task = ORBEL_TRY(require_task(conn, request.task_id));
    ORBEL_TRY(require_fast_edit_conversation(task, "request write Scope"));
    if (task.status != core::TaskState::Running) {
      return std::unexpected(invalid_task_state(task, "request write Scope"));
    }
    ORBEL_TRY(check_write_scope_request_within_parent(task, request));
    // A conversation may have one pending request at a time. The test and the insert share a
    // transaction, so two callers cannot both find none and both insert.
    auto pending =
        ORBEL_TRY_AS(conn.query_optional(kPendingRequest, {request.task_id},
                                         [](const Row& row) { return row.column_text(0); }),
                     StorageError);
    if (pending)
      return std::unexpected(invalid("conversation already has a pending write-scope request"));
    ORBEL_TRY(insert_task_scope_request(conn, request));
    // This exact pause reason is what require_waiting_request looks for; if the two texts
    // differed, no request could be resolved or approved.
    ORBEL_TRY(pause_task_row(conn, task, "scope_change_requested", clock.now()));
    return read_task_detail(conn, request.task_id);
  });
}

StorageResult<TaskDetail> answer_write_scope_request(DocumentRepository& repository,
                                                     std::string_view task_id) {
  // Closes the request without granting write scope and without cancelling the conversation.
  return resolve_write_scope_request(repository, task_id, ScopeRequestStatus::AnswerOnly, false);
}

StorageResult<TaskDetail> cancel_write_scope_request(DocumentRepository& repository,
                                                     std::string_view task_id) {
  // Unlike the answer-only path, this also moves the conversation itself to cancelled.
  return resolve_write_scope_request(repository, task_id, ScopeRequestStatus::Cancelled, true);
}

// Turns a pending request into an edit task: the child is checked and inserted, the request is
// marked approved, and the parent conversation is finished, all in one transaction. The caller
// supplies the complete child and its first message.
StorageResult<TaskDetail> approve_write_scope_request(DocumentRepository& repository,
                                                      std::string_view parent_task_id,
                                                      const TaskRecord& child,
                                                      const core::TaskMessage& child_message) {
  const core::Clock& clock = repository.clock();
  // Needs no connection, so it runs before the write transaction is opened.
  ORBEL_TRY(check_new_task(child, child_message, clock.now()));
  return in_write_transaction(repository, [&](Connection& conn) -> StorageResult<TaskDetail> {
    auto parent = ORBEL_TRY(require_task(conn, parent_task_id));
    ORBEL_TRY(require_fast_edit_conversation(parent, "approve write Scope"));
    auto request = ORBEL_TRY(require_waiting_request(conn, parent, "approve write Scope"));
    auto messages = ORBEL_TRY(read_task_messages(conn, parent_task_id));
    // Searches from the end for the latest user message. For user, assistant, user it finds the
    // third, and the child's instruction must equal that text exactly.
    auto trigger = std::find_if(messages.rbegin(), messages.rend(), [](const auto& m) {
      return m.role == core::TaskMessageRole::User;
    });
    if (trigger == messages.rend()) {
      return std::unexpected(invalid("scope request parent has no triggering user instruction"));
    }
    ORBEL_TRY(check_approved_child_task(parent, request, child, trigger->content));
    ORBEL_TRY(require_referenced_row(conn, ReferencedTable::Workspaces, child.workspace_id));
    if (child.primary_document_id) {
      ORBEL_TRY(
          require_referenced_row(conn, ReferencedTable::Documents, *child.primary_document_id));
    }
    // The child is checked against the store as a new task, before its row exists.
    ORBEL_TRY(verify_task_against_store(conn, child, TaskCheckSubject::NewTask, clock.now()));
    // The task row goes in first, since the session link, the source link and the message that
    // follow all refer to the child's id.
    ORBEL_TRY(insert_task_row(conn, child));
    ORBEL_TRY(
        link_session_child(conn, parent_task_id, child.task_id, "scope_request", child.created_at));
    ORBEL_TRY(insert_task_source_file(conn, child));
    ORBEL_TRY(insert_task_message(conn, child_message));
    // Taken once, so the request's resolution time and the parent's finish time are the same.
    const core::Timestamp now = clock.now();
    // For an insert the anchor comes from the child, as the request may have been made without
    // one; for the other kinds the request's own value, possibly none, is kept.
    const std::optional<std::string> anchor =
        request.kind == WriteScopeRequestKind::InsertAfterAnchor
            ? child.scope.write_scope.insert_after_block_id
            : request.anchor_block_id;
    auto changed = ORBEL_TRY_AS(
        conn.execute(kApproveRequest,
                     {child.task_id, anchor, stored_timestamp_text(now), request.request_id}),
        StorageError);
    // If the request is no longer pending the approval ends in an error, before the parent is
    // finished.
    if (changed != 1) {
      return std::unexpected(StorageError::not_found("pending scope request", request.request_id));
    }
    ORBEL_TRY_AS(core::task_transition_finish_conversation(parent, now), StorageError);
    ORBEL_TRY(update_task_row(conn, parent));
    // Returns the detail of the new child, not of the parent named in the call.
    return read_task_detail(conn, child.task_id);
  });
}

}  // namespace orbel::storage
