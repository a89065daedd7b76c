/*
 * Builds a reviewable task in storage by going through the same steps as a real one: create the
 * task, begin its attempt, check the patch, save the proposal. The order is fixed, because the
 * proposal is checked against the scope that the begun attempt returns. One clock reading dates
 * the task, its first message, the frozen scope and the proposal, so the records agree with each
 * other. Each storage call is unwrapped by must, which turns an error into an exception naming the
 * step.
 */
#pragma once
// A task with a pending edit proposal stored straight through the task storage, as a local
// agent's tool calls would leave it (no code of this platform makes one): an edit of the blocks
// of a stored document, running its first attempt, whose proposal replaces the first block's
// text. The origin says who made it. Set-up failures throw.

#include <stdexcept>
#include <string>
#include <utility>

#include "orbel/core/agent/task_patch_scope.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/tasks/task_proposal_ops.hpp"

namespace orbel::local_agents_testing {

inline const core::TaskOrigin kExternalAgent = core::TaskOriginExternalAgent{"grant-1", "Helper"};

// Takes the value out of a storage result or throws with the step's name in front of the error
// text, for example "create_task: ...". It needs no test assertion and so also works in
// constructors and in helpers that return a value.
template <class T>
T must(storage::StorageResult<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().debug_string());
  return std::move(*result);
}

// The document must already be stored and have at least one block, because blocks[0] is the one
// edited. The proposal gets the id "proposal-" followed by the task id, and the returned detail is
// the one that saving it produced.
inline storage::TaskDetail seed_proposal_task(storage::DocumentRepository& repository,
                                              const std::string& task_id,
                                              const std::string& document_id,
                                              const std::string& replacement_text,
                                              core::TaskOrigin origin) {
  const core::Timestamp now = repository.clock().now();
  core::Document d = must(storage::require_document(repository, document_id), "document");
  core::TaskRecord task;
  task.task_id = task_id;
  task.workspace_id = d.workspace_id;
  task.primary_document_id = d.id;
  task.origin = std::move(origin);
  core::TaskScope& scope = task.scope;
  scope.task_id = task_id;
  scope.instruction = "tidy the notes";
  scope.level = core::ScopeLevel::Blocks;
  scope.read_scope.note_ids = {d.id};
  // All blocks may be read, and each is frozen with its version and hash as it stands now. Only
  // the first may be written, so an edit of another block would fall outside the scope.
  for (const core::Block& b : d.blocks) {
    scope.read_scope.block_ids.push_back(b.id);
    scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
  }
  scope.read_scope.frozen_documents = {{d.id, d.revision}};
  scope.read_scope.frozen_at = now;
  scope.write_scope.note_ids = {d.id};
  scope.write_scope.block_ids = {d.blocks[0].id};
  // Computed only when the scope is complete. A change to the scope after this line would leave
  // the hash describing something else.
  task.scope_hash = core::task_scope_hash(task.scope);
  task.entry_point = core::TaskEntryPoint::Inline;
  task.created_at = task.updated_at = now;
  const core::TaskMessage first{"m-" + task_id,    task_id, 0, core::TaskMessageRole::User,
                                scope.instruction, now};
  must(storage::create_task(repository, task, first), "create_task");
  const storage::TaskDetail begun =
      must(storage::begin_task_attempt(repository, task_id, std::nullopt), "begin_task_attempt");

  core::PatchProposal proposal;
  proposal.id = "proposal-" + task_id;
  proposal.document_id = d.id;
  std::string scope_json;
  core::serialize_task_scope(scope_json, begun.task.scope);
  // The proposal keeps its scope as a JSON object, so the typed scope is written out and parsed
  // back.
  proposal.task_scope = core::parse_json(scope_json)->as_object();
  proposal.base_revision = d.revision;
  core::BlockContent replacement;
  replacement.content = replacement_text;
  // The operation names the hash of the text it replaces as well as the block, which ties the edit
  // to the content read above.
  proposal.operations = {core::ReplaceBlock{d.blocks[0].id, d.blocks[0].content_hash, replacement}};
  // The check also works out the diff that the proposal shows. Nothing is applied here: the stored
  // document keeps its text until the proposal is accepted.
  auto checked =
      core::validate_scoped_patch(d, begun.task.scope, proposal.operations, repository.clock());
  if (!checked) throw std::runtime_error("patch: " + checked.error().to_string());
  proposal.diff = checked->diff;
  proposal.created_at = now;
  return must(storage::save_proposal(repository, proposal, "Here is the edit.", {}),
              "save_proposal");
}

}  // namespace orbel::local_agents_testing
