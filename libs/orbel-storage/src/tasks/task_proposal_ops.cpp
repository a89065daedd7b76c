// Saving, accepting and rejecting the proposal of a Fast Edit task.

#include "orbel/storage/tasks/task_proposal_ops.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "orbel/core/agent/task_patch_scope.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/agent/task_state.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/sources/task_sources.hpp"
#include "orbel/storage/tasks/task_messages.hpp"
#include "orbel/storage/tasks/task_proposals.hpp"
#include "orbel/storage/tasks/task_records.hpp"
#include "orbel/storage/tasks/task_store_check.hpp"

namespace orbel::storage {

namespace {

// Saves, accepts and rejects proposals of Fast Edit tasks. Each operation runs in one write
// transaction that loads the task, checks its kind and state, writes the related rows and returns
// the task detail read over the same connection. Saving and accepting share one check of the
// proposal against the task and the stored documents, so a proposal is checked again when it is
// accepted. Rejecting leaves that check out, so a proposal that no longer fits its document can
// still be turned down.
StorageError invalid(std::string_view message) {
  return StorageError::invalid_data(std::string(message));
}

// The block ids an operation refers to in the current document: the target of a replace or
// delete, the anchor of an insert, the target and (when different) the anchor of a move.
std::vector<std::string> referenced_blocks(const core::PatchOperation& operation) {
  std::vector<std::string> ids;
  if (const auto* op = std::get_if<core::ReplaceBlock>(&operation)) ids.push_back(op->block_id);
  if (const auto* op = std::get_if<core::DeleteBlock>(&operation)) ids.push_back(op->block_id);
  if (const auto* op = std::get_if<core::InsertBlock>(&operation)) {
    if (op->after_block_id) ids.push_back(*op->after_block_id);
  }
  if (const auto* op = std::get_if<core::MoveBlock>(&operation)) {
    ids.push_back(op->block_id);
    // A move of b2 after b2 lists b2 once, and a move of b2 after b5 lists both.
    if (op->after_block_id && *op->after_block_id != op->block_id) {
      ids.push_back(*op->after_block_id);
    }
  }
  return ids;
}

// In a workspace task a cited id must be in the read scope, must not be in the write scope and may
// appear once. With reads {a, b} and writes {b}, citing [a] passes, while [b] and [a, a] fail.
// Citing nothing passes at every level, and outside a workspace it is the only accepted list.
StorageStatus check_cited_documents(const core::TaskRecord& task,
                                    const core::PatchProposal& proposal) {
  const core::TaskScope& scope = task.scope;
  const auto& cited = proposal.cited_document_ids;
  bool ok = true;
  if (scope.level == core::ScopeLevel::Workspace) {
    const auto& writes = scope.write_scope.note_ids;
    const auto& reads = scope.read_scope.note_ids;
    std::unordered_set<std::string_view> seen;
    for (const std::string& id : cited) {
      const bool frozen_source = std::find(reads.begin(), reads.end(), id) != reads.end() &&
                                 std::find(writes.begin(), writes.end(), id) == writes.end();
      // insert() reports false in second when the id was already there, which is how a repeated
      // citation is found.
      if (!frozen_source || !seen.insert(id).second) ok = false;
    }
  } else {
    ok = cited.empty();
  }
  if (!ok)
    return std::unexpected(
        invalid("proposal document citations must be unique frozen workspace sources"));
  return {};
}

template <class Fn>
auto in_write_transaction(DocumentRepository& repository, Fn&& fn) {
  return run_write_transaction(repository.connection(), std::forward<Fn>(fn));
}

}  // namespace

// Checks the shape of a proposal for a document level task: an optional rename, then 1 to 16
// inserts that form one chain. Other scope levels pass through unchecked here.
StorageStatus check_document_task_proposal(const core::TaskRecord& task,
                                           const core::Document& document,
                                           std::span<const core::PatchOperation> operations) {
  const core::TaskScope& scope = task.scope;
  if (scope.level != core::ScopeLevel::Document) return {};
  std::span<const core::PatchOperation> rest = operations;
  if (!rest.empty()) {
    // A rename is accepted only as the first operation. Anywhere later it reaches the loop below
    // and fails as something other than an insert.
    if (const auto* rename = std::get_if<core::RenameDocument>(&rest.front())) {
      const std::string_view trimmed = core::trim_white_space(rename->title);
      // The expected title must still be the current one, and the new title must differ from it
      // after trimming, so a rename that only adds outer spaces is refused.
      if (!scope.action_scope.allow_rename || rename->expected_title != document.title ||
          trimmed.empty() || trimmed == document.title) {
        return std::unexpected(
            invalid("document task title proposal must rename the frozen blank untitled document"));
      }
      rest = rest.subspan(1);
    }
  }
  // The limit applies after the rename is taken off: a rename with 16 inserts passes, and a rename
  // alone fails.
  if (rest.empty() || rest.size() > 16) {
    return std::unexpected(
        invalid("document task proposal must contain 1 to 16 chained inserted Blocks"));
  }
  if (!scope.write_scope.insert_after_block_id) {
    return std::unexpected(
        invalid("document insert task requires an explicit frozen insertion anchor"));
  }
  const core::Block* anchor = core::find_block(document, *scope.write_scope.insert_after_block_id);
  if (!anchor) {
    return std::unexpected(invalid("document insert task anchor must be a current document Block"));
  }
  // Id and hash of the block that the next insert must follow. They start at the frozen anchor and
  // move on with each insert: with anchor a, the inserts x and y must name a and then x.
  std::string anchor_id = anchor->id;
  std::string anchor_hash = anchor->content_hash;
  for (const core::PatchOperation& operation : rest) {
    const auto* insert = std::get_if<core::InsertBlock>(&operation);
    if (!insert) {
      return std::unexpected(
          invalid("document task proposal must contain only chained inserted Blocks"));
    }
    // Both the id and the content hash must match, so an insert that expects other content in its
    // predecessor breaks the chain even if the id is right.
    if (!insert->after_block_id || *insert->after_block_id != anchor_id ||
        !insert->expected_after_hash || *insert->expected_after_hash != anchor_hash) {
      return std::unexpected(
          invalid("document task proposal must form one chain after the frozen insertion anchor"));
    }
    anchor_id = insert->block.id;
    anchor_hash = insert->block.content_hash;
  }
  return {};
}

// Checks identity and scope first, then the stored documents, then the operations, and returns the
// loaded target document so that the caller works on the same copy. It writes nothing itself and
// must run on the connection of the caller's transaction.
StorageResult<core::Document> check_proposal_against_task(Connection& conn,
                                                          const core::TaskRecord& task,
                                                          const core::PatchProposal& proposal,
                                                          const core::Clock& clock,
                                                          const core::Document* previewed_on) {
  // The scope inside the proposal must equal the task's scope in full, not just name the same
  // task. A scope that cannot be read gives the same mismatch error.
  auto proposal_scope = core::deserialize_task_scope_value(core::JsonValue(proposal.task_scope));
  if (core::is_blank(proposal.id) || !proposal_scope || proposal_scope->task_id != task.task_id ||
      task.scope.task_id != task.task_id || !(*proposal_scope == task.scope)) {
    return std::unexpected(StorageError::proposal_task_mismatch(task.task_id, proposal.id));
  }
  if (!task.primary_document_id || *task.primary_document_id != proposal.document_id) {
    return std::unexpected(invalid("proposal document does not match the task primary document"));
  }
  ORBEL_TRY(check_cited_documents(task, proposal));
  ORBEL_TRY(verify_task_source_links(conn, task));
  // One reading of the clock serves the loading and the scope checks, so they agree on the time.
  const core::Timestamp now = clock.now();
  auto documents =
      ORBEL_TRY(load_task_read_documents(conn, task, TaskCheckSubject::StoredTask, now));
  auto target = std::find_if(documents.begin(), documents.end(),
                             [&](const core::Document& d) { return d.id == proposal.document_id; });
  if (target == documents.end()) {
    return std::unexpected(StorageError::not_found("document", proposal.document_id));
  }
  // The operations were made for one exact revision: a proposal based on revision 4 conflicts once
  // the document is at 5.
  if (target->revision != proposal.base_revision) {
    return std::unexpected(
        StorageError::revision_conflict(target->id, proposal.base_revision, target->revision));
  }
  ORBEL_TRY(check_task_scope_against_store(conn, task, documents, now));
  ORBEL_TRY(check_document_task_proposal(task, *target, proposal.operations));
  // Blocks created by earlier operations are not in the stored document, so references to them
  // skip the lookup. An operation's references are checked before its own block is added, so an
  // insert cannot use itself as its anchor.
  std::unordered_set<std::string> inserted;
  for (const core::PatchOperation& operation : proposal.operations) {
    for (const std::string& id : referenced_blocks(operation)) {
      if (inserted.contains(id)) continue;
      const core::Block* block = core::find_block(*target, id);
      if (!block) {
        return std::unexpected(
            StorageError(core::DomainError::with_text(core::DomainError::Kind::BlockNotFound, id)));
      }
      // Uses the freeze time if the clock reads earlier: with a scope frozen at 10:05 and a clock
      // at 10:03, the check runs with 10:05.
      ORBEL_TRY_AS(core::check_block_read_scope(task.scope, *block,
                                                std::max(now, task.scope.read_scope.frozen_at)),
                   StorageError);
    }
    if (const auto* insert = std::get_if<core::InsertBlock>(&operation)) {
      inserted.insert(insert->block.id);
    }
  }
  // When the caller's previewed document equals the stored one, the patch is not run again and the
  // Diff is not compared. A caller that passes previewed_on must therefore have built the Diff
  // from that document with these operations.
  if (previewed_on != nullptr && *previewed_on == *target) return std::move(*target);
  auto patched = ORBEL_TRY_AS(
      core::validate_scoped_patch(*target, task.scope, proposal.operations, clock), StorageError);
  // The Diff is derived data, so it must equal the one that the operations produce on the stored
  // document.
  if (patched.diff != proposal.diff) {
    return std::unexpected(invalid("proposal Diff does not match its canonical Patch preview"));
  }
  return std::move(*target);
}

StorageResult<TaskDetail> save_proposal(DocumentRepository& repository,
                                        const core::PatchProposal& proposal,
                                        std::string message_text,
                                        std::span<const core::TaskCitation> citations,
                                        const core::Document* previewed_on) {
  const core::Clock& clock = repository.clock();
  // The proposal's scope is the source of the task id here, so it has to be read before the task
  // can be loaded.
  auto scope = ORBEL_TRY_AS(
      core::deserialize_task_scope_value(core::JsonValue(proposal.task_scope)), StorageError);
  const std::string task_id = scope.task_id;
  return in_write_transaction(repository, [&](Connection& conn) -> StorageResult<TaskDetail> {
    auto task = ORBEL_TRY(require_task(conn, task_id));
    ORBEL_TRY(require_fast_edit_task(task, "save a Fast Edit proposal"));
    ORBEL_TRY(require_edit_task(task, "save a proposal"));
    // Only a running task can take a new proposal, and saving moves it on to awaiting review.
    if (task.status != core::TaskState::Running) {
      return std::unexpected(invalid_task_state(task, "save a proposal"));
    }
    // Called for its checks alone; the returned document is not needed here.
    ORBEL_TRY(check_proposal_against_task(conn, task, proposal, clock, previewed_on));
    // The new message is built from the last stored sequence, which is read in the same
    // transaction that inserts the message.
    auto sequence = ORBEL_TRY(last_task_message_sequence(conn, task_id));
    auto message = ORBEL_TRY(
        new_task_message(clock, task_id, sequence, core::TaskMessageRole::Assistant, message_text));
    ORBEL_TRY(insert_task_message(conn, message));
    ORBEL_TRY(insert_task_proposal(conn, task, proposal));
    // Comes after the message insert because the citations are recorded under the message's id.
    ORBEL_TRY(record_message_citations(conn, task, message.message_id, citations, &proposal));
    // Changes the task record in memory and passes it the proposal's id, which accept and reject
    // later compare with the id they are given. The next call stores the row.
    ORBEL_TRY(task_transition_awaiting_review(task, proposal.id, clock.now()));
    ORBEL_TRY(update_task_row(conn, task));
    return read_task_detail(conn, task_id);
  });
}

StorageResult<AcceptedProposal> accept_proposal(DocumentRepository& repository,
                                                std::string_view task_id,
                                                std::string_view proposal_id) {
  const core::Clock& clock = repository.clock();
  const std::string device_id = repository.default_device_id();
  return in_write_transaction(repository, [&](Connection& conn) -> StorageResult<AcceptedProposal> {
    auto task = ORBEL_TRY(require_task(conn, task_id));
    ORBEL_TRY(require_fast_edit_task(task, "accept a Fast Edit proposal"));
    ORBEL_TRY(require_edit_task(task, "accept a proposal"));
    // Fails unless the task is awaiting review, this is its current proposal and the stored row is
    // still pending.
    auto pending = ORBEL_TRY(load_named_pending_proposal(conn, task, proposal_id));
    auto stored_scope =
        core::deserialize_task_scope_value(core::JsonValue(pending.proposal.task_scope));
    // Tested ahead of the shared check, so a changed stored scope gets its own message instead of
    // the general mismatch error.
    if (!stored_scope || !(*stored_scope == task.scope)) {
      return std::unexpected(
          invalid("persisted proposal Scope does not match its immutable task Scope"));
    }
    // The document may have been edited since the save. If the proposal was saved at revision 4
    // and the document is now at 5, this returns a revision conflict before anything is written.
    auto document = ORBEL_TRY(check_proposal_against_task(conn, task, pending.proposal, clock));
    // The same time goes into the change set, the resolved proposal and the completed task.
    const core::Timestamp now = clock.now();
    core::ChangeSet change;
    change.id = core::new_uuid_v7_string();
    change.workspace_id = task.workspace_id;
    change.document_id = document.id;
    change.device_id = device_id;
    change.base_revision = pending.proposal.base_revision;
    change.actor = core::ChangeActor::Agent;
    change.task_id = task.task_id;
    change.operations = pending.proposal.operations;
    change.created_at = now;
    // The change set is stored before the proposal is resolved, because the proposal row records
    // the id of the committed change.
    auto committed = ORBEL_TRY(store_change_set(conn, change, clock));
    ORBEL_TRY(resolve_pending_proposal(conn, task_id, proposal_id, TaskProposalStatus::Accepted,
                                       now, committed.change_set.id));
    ORBEL_TRY_AS(core::task_transition_completed(task, now), StorageError);
    ORBEL_TRY(update_task_row(conn, task));
    auto detail = ORBEL_TRY(read_task_detail(conn, task_id));
    return AcceptedProposal{std::move(detail), std::move(committed)};
  });
}

StorageResult<TaskDetail> reject_proposal(DocumentRepository& repository, std::string_view task_id,
                                          std::string_view proposal_id) {
  const core::Clock& clock = repository.clock();
  return in_write_transaction(repository, [&](Connection& conn) -> StorageResult<TaskDetail> {
    auto task = ORBEL_TRY(require_task(conn, task_id));
    ORBEL_TRY(require_fast_edit_task(task, "reject a Fast Edit proposal"));
    ORBEL_TRY(require_edit_task(task, "reject a proposal"));
    // Needed for its checks only, since rejecting does not use the proposal's content.
    ORBEL_TRY(load_named_pending_proposal(conn, task, proposal_id));
    const core::Timestamp now = clock.now();
    // No change was applied, so the applied change id stays empty.
    ORBEL_TRY(resolve_pending_proposal(conn, task_id, proposal_id, TaskProposalStatus::Rejected,
                                       now, std::nullopt));
    // A rejection pauses the task with a reason instead of completing it.
    ORBEL_TRY(task_transition_paused(task, "proposal_rejected", now));
    ORBEL_TRY(update_task_row(conn, task));
    return read_task_detail(conn, task_id);
  });
}

}  // namespace orbel::storage
