/*
 * Runs one fast-edit attempt from its begin to a stored proposal. The work falls into two phases
 * under the repository lock: the first begins the attempt and takes a snapshot, the second
 * rechecks freshness, then builds and stores the proposal. Retrieval and the model call happen
 * between them without the lock, fed by PreparedAttempt, which holds its data by value. Once the
 * attempt has begun, a failure of preparation, retrieval, the call or the proposal is stored on
 * the task, and the failed task is normally the answer. A successful result therefore does not
 * imply a proposal.
 */
#include "task_runtime/fast_edit/fast_edit_task_internal.hpp"

#include <exception>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "agent/gateway_agents/editing_agents_internal.hpp"
#include "agent/rules/edit_targets_internal.hpp"
#include "agent/rules/task_citations_internal.hpp"
#include "diagnostics/diagnosed_error.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/agent/task_patch_scope.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/tasks/task_proposal_ops.hpp"
#include "orbel/storage/tasks/task_scoped_reads.hpp"
#include "task_runtime/errors/model_failure_error_internal.hpp"
#include "task_runtime/errors/task_errors_internal.hpp"
#include "task_runtime/fast_edit/fast_edit_context_internal.hpp"
#include "task_runtime/retrieval/task_context_internal.hpp"
#include "task_runtime/rules/input_rules_internal.hpp"
#include "task_runtime/rules/selection_checks_internal.hpp"

namespace orbel::desktop::task_runtime {

using commands::CommandError;
using commands::Result;
using storage::TaskDetail;

namespace {

constexpr std::string_view kInvalidTaskScope = "INVALID_TASK_SCOPE";
constexpr std::string_view kInvalidAgentOutput = "INVALID_AGENT_OUTPUT";
constexpr std::string_view kOrganizationRequired = "AGENT_ORGANIZATION_REQUIRED";

// The failures that are only stored messages; their code is never shown, because the failed
// task is answered instead of the error.
constexpr std::string_view kStoredFailure = "TASK_ATTEMPT_FAILED";
constexpr std::string_view kMissingInstruction = "任务缺少用户指令";
constexpr std::string_view kMissingFullDocument = "文档任务缺少冻结全文上下文";

CommandError scope_error(std::string_view message) {
  return commands::command_error(kInvalidTaskScope, message);
}

// Stores `error`'s message as the attempt's failure and answers the failed task; the caller
// holds "document repository". An organization refusal is answered as itself once stored, so
// the front end can ask for an organization.
Result<TaskDetail> fail_attempt(storage::DocumentRepository& repository, std::string_view task_id,
                                CommandError error) {
  if (error.code == kOrganizationRequired) {
    return std::unexpected(fail_task_with_error(repository, task_id, std::move(error)));
  }
  // Only the message goes to the store, not the code or a diagnostic. If storing fails, the
  // storage error becomes the answer.
  auto failed = ORBEL_TRY_AS(storage::fail_task(repository, task_id, error.message),
                             commands::map_storage_error);
  return failed;
}

// The same from between the phases, taking the lock for it.
Result<TaskDetail> fail_attempt_unlocked(commands::AppState& state, std::string_view task_id,
                                         CommandError error) {
  // Must not be called while this thread already holds the repository lock. run_attempt uses it
  // only after its first locked block has closed.
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  return fail_attempt(*repository, task_id, std::move(error));
}

const core::Document* find_document(const std::vector<core::Document>& documents,
                                    std::string_view id) {
  for (const core::Document& document : documents) {
    if (document.id == id) return &document;
  }
  return nullptr;
}

// The output document among the frozen documents and its write-scope blocks in it.
struct OutputTargets {
  // Points into the vector given to find_output_targets, so that vector has to stay alive and
  // unaltered while this is used. The target blocks below are copies and do not depend on it.
  const core::Document* document = nullptr;
  std::vector<core::Block> targets;
};

// Used in both phases, first on the documents of the begin and later on the fresh ones, so the
// proposal is built from targets looked up anew.
Result<OutputTargets> find_output_targets(const core::TaskRecord& task,
                                          const std::vector<core::Document>& frozen) {
  if (!task.primary_document_id) return std::unexpected(scope_error("任务缺少输出文档"));
  const core::Document* output = find_document(frozen, *task.primary_document_id);
  if (output == nullptr) return std::unexpected(scope_error("任务输出文档不在冻结读取范围内"));
  // For an insertion the write scope is just the anchor, which check_document_task_scope enforces.
  // That is why later steps take targets.front() as the anchor.
  const std::vector<std::string>& block_ids = task.scope.write_scope.block_ids;
  if (block_ids.empty()) return std::unexpected(scope_error("任务没有可写内容"));
  auto targets = ORBEL_TRY(agent::resolve_edit_target_blocks(*output, block_ids));
  return OutputTargets{output, std::move(targets)};
}

// Everything phase 1 hands to the model call and to phase 2.
struct PreparedAttempt {
  TaskDetail detail;  // as the attempt began
  FastEditMode mode = FastEditMode::SingleBlock;
  // A copy and not a pointer, because the documents it comes from are local to prepare_attempt.
  core::Document output;
  // The stored blocks, not the versions a continued attempt shows the model; the two are paired by
  // position later.
  std::vector<core::Block> targets;
  std::vector<core::Document> source_documents;  // workspace tasks
  std::vector<core::SourceFile> ready_sources;
};

// Phase 1 after the attempt began, under the same hold of the lock: freshness of the read
// documents the begin loaded and checked, output, mode and sources.
Result<PreparedAttempt> prepare_attempt(storage::DocumentRepository& repository, TaskDetail detail,
                                        std::vector<core::Document> read_documents) {
  // Refers into `detail`, which therefore has to stay in place until the last use of `task`.
  const core::TaskRecord& task = detail.task;
  auto frozen =
      ORBEL_TRY(check_task_documents_fresh(repository.clock(), task, std::move(read_documents)));
  auto output = ORBEL_TRY(find_output_targets(task, frozen));

  PreparedAttempt prepared;
  switch (task.scope.level) {
    case core::ScopeLevel::Blocks:
      // A frozen selection decides before the number of blocks does, so a selection inside a
      // single block is still an exact-selection edit.
      if (task.scope.selection_snapshot) {
        prepared.mode = FastEditMode::ExactSelection;
      } else {
        // One target gives a single-block edit and three give a several-blocks edit.
        prepared.mode =
            output.targets.size() == 1 ? FastEditMode::SingleBlock : FastEditMode::SeveralBlocks;
      }
      break;
    case core::ScopeLevel::Document:
      ORBEL_TRY(check_document_task_scope(task, frozen));
      prepared.mode = FastEditMode::Insertion;
      break;
    case core::ScopeLevel::Workspace: {
      // This check guarantees exactly one writable block, which is what lets a workspace draft run
      // as a single-block edit. It also answers the source documents, without the output.
      auto sources = ORBEL_TRY(check_workspace_task_scope(task, frozen));
      prepared.source_documents = std::move(sources);
      prepared.mode = FastEditMode::SingleBlock;
      break;
    }
    case core::ScopeLevel::Collection:
      // The attempt has already begun at this point, so the refusal is stored on the task like
      // other preparation failures.
      return std::unexpected(
          commands::command_error("UNSUPPORTED_TASK", "当前执行器尚不支持该任务作用域"));
  }

  std::vector<core::SourceFile> files;
  files.reserve(detail.source_files.size());
  for (const storage::TaskSourceFile& file : detail.source_files) files.push_back(file.source);
  // Applied to the whole list before it is filtered by parse status, so files that failed to parse
  // are included in the check.
  ORBEL_TRY(check_task_source_limits(files));
  for (core::SourceFile& file : files) {
    switch (file.parse_status) {
      case core::SourceParseStatus::Ready:
        prepared.ready_sources.push_back(std::move(file));
        break;
      case core::SourceParseStatus::Failed:
        break;  // a file that could not be parsed has nothing to offer; the task goes on
      case core::SourceParseStatus::Pending:
      case core::SourceParseStatus::Parsing:
      case core::SourceParseStatus::Stale:
        // Unlike a failed parse, these states end the attempt: one pending file is enough, even if
        // the other files are ready.
        return std::unexpected(commands::command_error("STALE_TASK_SCOPE",
                                                       "资料 " + file.file_name + " 当前不可读取"));
    }
  }
  // The totals are read from the store before any chunk is retrieved, so an oversized source set
  // is refused without loading its text or calling the model. Other read modes skip this count.
  if (task.scope.read_scope.mode == core::ReadMode::FullCoverage) {
    auto totals = ORBEL_TRY_AS(storage::count_task_source_chunks(repository, task.task_id),
                               commands::map_storage_error);
    ORBEL_TRY(check_full_coverage_source_limits(totals.first, totals.second));
  }

  // Copied out because output.document points into `frozen`, which ends with this function.
  prepared.output = *output.document;
  prepared.targets = std::move(output.targets);
  // Moved last, since `task` refers into `detail` and would otherwise see a moved-from record.
  prepared.detail = std::move(detail);
  return prepared;
}

// The content of the newest user message, or nothing.
const std::string* latest_instruction(const TaskDetail& detail) {
  // Walks from the back, so text added for a continued attempt wins over the first instruction.
  // The pointer refers into `detail` and must not outlive it.
  for (auto it = detail.messages.rbegin(); it != detail.messages.rend(); ++it) {
    if (it->role == core::TaskMessageRole::User) return &it->content;
  }
  return nullptr;
}

// Carries id, kind and content of the blocks; hashes and versions stay behind, because the guards
// are added later from the stored blocks.
agent::AgentDocumentContext document_context(const core::Document& document) {
  agent::AgentDocumentContext context{document.id, document.title, {}};
  context.blocks.reserve(document.blocks.size());
  for (const core::Block& block : document.blocks) {
    context.blocks.push_back(agent::ContextBlock{block.id, block.content, block.kind});
  }
  return context;
}

// The one model call of the attempt's mode.
Result<FastEditOutput> call_model(agent::AgentModelClient& client, const PreparedAttempt& prepared,
                                  const std::string& instruction,
                                  const std::vector<core::Block>& versions,
                                  const std::vector<RetrievedSourceChunk>& chunks,
                                  const agent::ModelProgress& progress) {
  switch (prepared.mode) {
    case FastEditMode::SingleBlock: {
      agent::BlockDraftRequest request;
      request.operation = std::string(agent::kReplaceBlockOperation);
      request.instruction = instruction;
      // Takes the version and not the stored target, so a continued attempt goes on from the
      // previous draft. front() relies on run_attempt having refused an empty list.
      request.target = versions.front();
      request.target_kind = request.target.kind;
      request.target_properties = request.target.properties;
      // The list is filled for workspace tasks only, so for a plain block edit this loop adds
      // nothing.
      for (const core::Document& document : prepared.source_documents) {
        request.source_documents.push_back(document_context(document));
      }
      request.sources = source_context_chunks(chunks);
      request.current_document = document_context(prepared.output);
      auto draft = ORBEL_TRY_AS(agent::generate_block_draft(client, request, progress),
                                agent_model_failure_error);
      return FastEditOutput(std::move(draft));
    }
    case FastEditMode::SeveralBlocks: {
      // Runs ahead of the call, so a context over the limits fails without a model request.
      auto targets = ORBEL_TRY(check_document_context_limits(prepared.targets, versions));
      auto replacements =
          ORBEL_TRY(document_blocks_edit_prompt(client, instruction, targets, chunks, progress));
      return FastEditOutput(std::move(replacements));
    }
    case FastEditMode::ExactSelection: {
      // Moves the frozen selection onto the current versions first; a selection that no longer
      // pairs with them ends the attempt before the model is called.
      auto targets =
          ORBEL_TRY(check_selection_targets(prepared.detail.task, prepared.targets, versions));
      auto replacements =
          ORBEL_TRY(selection_edit_prompt(client, instruction, targets, chunks, progress));
      return FastEditOutput(std::move(replacements));
    }
    case FastEditMode::Insertion: {
      // The insertion agent sees the whole frozen document around its anchor.
      if (prepared.output.blocks.empty()) {
        return std::unexpected(commands::command_error(kStoredFailure, kMissingFullDocument));
      }
      // The stored anchor itself is used here, not its version. In a continued attempt the version
      // may be the block inserted after the anchor; the earlier draft is handed over separately
      // instead.
      const core::Block& anchor = prepared.targets.front();
      agent::InsertionAnchorContext context{
          anchor, previous_insertion_draft_blocks(prepared.detail.proposals, anchor),
          document_context(prepared.output)};
      auto draft =
          ORBEL_TRY_AS(agent::generate_insertion_draft(client, instruction, context,
                                                       source_context_chunks(chunks), progress),
                       agent_model_failure_error);
      return FastEditOutput(std::move(draft));
    }
  }
  // Reached only for a value outside the four enumerators, since every case above returns.
  return std::unexpected(commands::command_error(kStoredFailure, "未知的快速编辑模式"));
}

// The block a citation of the proposal points at: the first block an operation names (for an
// insertion, the inserted block, which is the one the citation annotates).
std::optional<std::string> citation_anchor(const std::vector<core::PatchOperation>& operations) {
  // A leading rename matches neither test and is passed over: for a rename followed by insertions
  // of A and B, the answer is A's id.
  for (const core::PatchOperation& operation : operations) {
    if (const auto* replace = std::get_if<core::ReplaceBlock>(&operation)) {
      return replace->block_id;
    }
    if (const auto* insert = std::get_if<core::InsertBlock>(&operation)) return insert->block.id;
  }
  // Operations that name no block give nothing, which build_proposal turns into an output error.
  return std::nullopt;
}

// Converts the same chunks that were given to the model call, so citations are built against what
// the model could actually see. The fields are filled by position.
std::vector<agent::ProvidedChunk> provided_chunks(const std::vector<RetrievedSourceChunk>& chunks) {
  std::vector<agent::ProvidedChunk> out;
  out.reserve(chunks.size());
  for (const RetrievedSourceChunk& c : chunks) {
    out.push_back(agent::ProvidedChunk{c.chunk.id, c.source_file.id, c.source_file.file_name,
                                       c.chunk.heading, c.chunk.page_number, c.chunk.text});
  }
  return out;
}

std::string proposal_summary(std::size_t citations) {
  if (citations == 0) return "已生成局部变更，等待你的审阅。";
  return "已生成局部变更，并附上 " + std::to_string(citations) + " 条本地资料引用，等待你的审阅。";
}

// The stored proposal, built from the validated operations on the fresh document, which the
// store is handed so that it need not check and apply the same patch to the same document again.
struct ProposalToStore {
  core::PatchProposal proposal;
  std::vector<core::TaskCitation> citations;
  core::Document previewed_on;
};

// Phase 2 up to the store, under the lock.
Result<ProposalToStore> build_proposal(storage::DocumentRepository& repository,
                                       const PreparedAttempt& prepared,
                                       const FastEditOutput& output,
                                       const std::vector<RetrievedSourceChunk>& chunks) {
  const core::TaskRecord& task = prepared.detail.task;
  // The lock was released during the model call, so a document may have been edited or removed
  // meanwhile. This check has to pass before fresh blocks supply ids and hashes for the
  // operations.
  auto fresh = ORBEL_TRY(check_task_scope_fresh(repository, task));
  // Repeated because its conditions depend on the current document: a rename allowed at the begin
  // is refused once the document is no longer blank and untitled.
  if (prepared.mode == FastEditMode::Insertion) {
    ORBEL_TRY(check_document_task_scope(task, fresh));
  }
  auto targets = ORBEL_TRY(find_output_targets(task, fresh));
  // Refers into `fresh` and stays usable until the document is moved out at the end.
  const core::Document& document = *targets.document;

  auto operations = ORBEL_TRY(build_fast_edit_operations(
      prepared.mode, document, targets.targets, task.scope.action_scope.allow_rename, output));
  const core::Clock& clock = repository.clock();
  // Checks the operations against both the document and the task's scope. Its result also supplies
  // the diff stored further down, so the diff shown and the operations checked belong together.
  auto checked = core::validate_scoped_patch(document, task.scope, operations.operations, clock);
  if (!checked) {
    commands::DiagnosticContext context;
    // The diagnostic gets a hash of the error text instead of the text itself: equal failures can
    // be recognised as equal while their details stay out of the record.
    context.fault_fingerprint = "sha256:" + core::sha256_hex_of_str(checked.error().to_string());
    return std::unexpected(commands::command_error_with_diagnostic(
        kInvalidAgentOutput, "生成的修改无法应用，请重新生成", "task_runtime",
        "proposal_preview_failed", std::move(context)));
  }
  // Taken before the operations are moved into the proposal. The id is held by value, so that move
  // does not affect it.
  const std::optional<std::string> anchor = citation_anchor(operations.operations);
  if (!anchor) {
    return std::unexpected(
        commands::command_error(kInvalidAgentOutput, "Agent 提案未指定目标段落"));
  }

  ProposalToStore stored;
  core::PatchProposal& proposal = stored.proposal;
  // Created here and not by the store, because the citations below need the proposal's id before
  // anything is saved.
  proposal.id = core::new_uuid_v7_string();
  proposal.document_id = document.id;
  // The proposal holds its scope as a JSON object, so the scope is serialised to text and parsed
  // back. A result that is no object is refused, since as_object() below depends on it.
  std::string scope_text;
  core::serialize_task_scope(scope_text, task.scope);
  auto scope_value = core::parse_json(scope_text);
  if (!scope_value || !scope_value->is_object()) {
    return std::unexpected(scope_error("任务读取或修改范围无效，请重新创建任务"));
  }
  proposal.task_scope = scope_value->as_object();
  // Records which revision the operations were made for, taken from the fresh document and not
  // from the snapshot of phase 1.
  proposal.base_revision = document.revision;
  proposal.operations = std::move(operations.operations);
  proposal.diff = std::move(checked->diff);
  proposal.created_at = clock.now();

  // The cited ids are still intact here, because only the `operations` member was moved out above.
  auto citations = ORBEL_TRY(agent::build_task_citations(task.task_id, proposal.id, *anchor,
                                                         provided_chunks(chunks),
                                                         operations.cited_chunk_ids, clock));
  stored.citations = std::move(citations);
  // Nothing here reads the fresh document any more; the store compares its own read with it.
  const auto output_index = static_cast<std::size_t>(targets.document - fresh.data());
  // targets.document is a pointer to const, so the element is reached again through its index to
  // be moved instead of copied. If the output is the third document, the index is 2. From here on
  // `document` refers to a moved-from value.
  stored.previewed_on = std::move((fresh)[output_index]);
  return stored;
}

// The attempt from its begin on. `known` is the task as the caller read it, whose origin (which
// never changes once stored) decides; without it the task is read here, under the same hold of
// the lock as the begin.
Result<TaskDetail> run_attempt(commands::AppState& state, const AgentTaskEvents& events,
                               agent::AgentModelClient& client, std::string_view task_id,
                               const std::optional<std::string>& extra_text,
                               const core::TaskRecord* known) {
  // Phase 1, under "document repository".
  Result<PreparedAttempt> prepared = std::unexpected(CommandError{});
  // Declared outside the block because the later stage events need both values after the lock is
  // gone and `begun` has been moved away.
  core::TaskEntryPoint entry_point = core::TaskEntryPoint::Inline;
  std::int64_t attempt = 0;
  {
    auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
    std::optional<TaskDetail> loaded;
    if (known == nullptr) {
      auto read =
          ORBEL_TRY_AS(storage::get_task_detail(*repository, task_id), commands::map_storage_error);
      // The record is stored in `loaded` so that `known` has something to point at; both are
      // needed only inside this block.
      known = &loaded.emplace(std::move(read)).task;
    }
    // Tested before the begin, so a refused task is left exactly as it was, with no new attempt
    // counted.
    if (std::holds_alternative<core::TaskOriginExternalAgent>(known->origin)) {
      return std::unexpected(commands::command_error(
          "PERMISSION_DENIED", "外部 Agent 提案不能继续、重试或通过 AI Gateway 执行。"));
    }
    std::vector<core::Document> read_documents;
    // The begin also fills `read_documents`, which saves preparation a second read. Up to and
    // including this call, an error is returned without being stored, because no attempt is
    // running yet.
    auto begun =
        ORBEL_TRY_AS(storage::begin_task_attempt(*repository, task_id, extra_text, &read_documents),
                     commands::map_storage_error);
    // Copied out before `begun` is moved into prepare_attempt.
    entry_point = begun.task.entry_point;
    attempt = begun.task.attempt;
    emit_agent_task_stage(events, task_id, entry_point, attempt, AgentTaskStage::Preparing);
    // From here on every failure is stored on the task before anything is answered.
    prepared = prepare_attempt(*repository, std::move(begun), std::move(read_documents));
    // The lock is still held here, so the variant that does not take it again is the right one.
    if (!prepared) return fail_attempt(*repository, task_id, std::move(prepared.error()));
  }

  // Between the phases, without locks: retrieval and the model call.
  const std::string* instruction = latest_instruction(prepared->detail);
  if (instruction == nullptr) {
    return fail_attempt_unlocked(state, task_id,
                                 commands::command_error(kStoredFailure, kMissingInstruction));
  }
  // Built from the proposals as they were at the begin. The result has the same length and order
  // as the targets.
  const std::vector<core::Block> versions =
      continued_target_versions(prepared->detail.proposals, prepared->targets);
  // An insertion has just its anchor as target, which says little about the subject, so its search
  // uses the whole document. The other modes search with the blocks being edited.
  const std::vector<core::Block>& search_blocks =
      prepared->mode == FastEditMode::Insertion ? prepared->output.blocks : versions;
  // Besides giving the search nothing to work with, an empty list would break the front() calls in
  // call_model.
  if (search_blocks.empty()) {
    return fail_attempt_unlocked(state, task_id, scope_error("任务没有可写内容"));
  }
  auto chunks = retrieve_task_context(
      state, task_id, prepared->detail.task.scope.read_scope.mode == core::ReadMode::FullCoverage,
      *instruction, search_blocks, prepared->ready_sources);
  if (!chunks) return fail_attempt_unlocked(state, task_id, std::move(chunks.error()));

  emit_agent_task_stage(events, task_id, entry_point, attempt, AgentTaskStage::Generating);
  const agent::ModelProgress progress =
      notify_streaming_once(events, std::string(task_id), entry_point, attempt);
  auto output = call_model(client, *prepared, *instruction, versions, *chunks, progress);
  if (!output) return fail_attempt_unlocked(state, task_id, std::move(output.error()));

  // Phase 2, under "document repository" until the proposal or the failure is stored, so the
  // freshness check, the validation and the store see one state of the workspace.
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  emit_agent_task_stage(events, task_id, entry_point, attempt, AgentTaskStage::Validating);
  // The model's answer is joined with documents read anew under this lock; from `prepared` it
  // takes the task record and the mode.
  auto proposal = build_proposal(*repository, *prepared, *output, *chunks);
  if (!proposal) return fail_attempt(*repository, task_id, std::move(proposal.error()));
  auto saved = storage::save_proposal(*repository, proposal->proposal,
                                      proposal_summary(proposal->citations.size()),
                                      proposal->citations, &proposal->previewed_on);
  // A proposal the store refuses is recorded as the attempt's failure under the same lock, so the
  // task is not left running.
  if (!saved) {
    return fail_attempt(*repository, task_id,
                        commands::map_storage_error(std::move(saved.error())));
  }
  return std::move(*saved);
}

}  // namespace

Result<TaskDetail> execute_task_attempt(commands::AppState& state, const AgentTaskEvents& events,
                                        agent::AgentModelClient& client, std::string_view task_id,
                                        const std::optional<std::string>& extra_text) {
  // Passing null makes run_attempt read the task itself. The client comes ready-made, and the
  // final stage event is left to the caller.
  return run_attempt(state, events, client, task_id, extra_text, nullptr);
}

Result<TaskDetail> run_edit_task(commands::AppState& state, const AgentTaskEvents& events,
                                 const EditModelClientFactory& build_model_client,
                                 std::string_view task_id,
                                 const std::optional<std::string>& extra_text) {
  std::optional<TaskDetail> detail;
  {
    // The lock ends with this block, because the overload called below reaches run_attempt, which
    // takes it again.
    auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
    auto read =
        ORBEL_TRY_AS(storage::get_task_detail(*repository, task_id), commands::map_storage_error);
    detail = std::move(read);
  }
  return run_edit_task(state, events, build_model_client, std::move(*detail), extra_text);
}

Result<TaskDetail> run_edit_task(commands::AppState& state, const AgentTaskEvents& events,
                                 const EditModelClientFactory& build_model_client,
                                 TaskDetail detail, const std::optional<std::string>& extra_text) {
  // This reference and the id view below point into `detail`, so it must not be moved or changed
  // until the function ends.
  const core::TaskRecord& queued = detail.task;
  const std::string_view task_id = queued.task_id;
  const core::TaskEntryPoint entry_point = queued.entry_point;
  // Predicts the number the begin will give, so 2 becomes 3. At the maximum it stays put, since
  // signed overflow would be undefined behaviour.
  const std::int64_t next_attempt = queued.attempt == std::numeric_limits<std::int64_t>::max()
                                        ? queued.attempt
                                        : queued.attempt + 1;
  emit_agent_task_progress(events, queued);

  // A route the task recorded for this very attempt is the one to keep. A failure of building
  // the client leaves the task as it is and is answered unchanged.
  std::optional<storage::TaskModelRoute> route;
  // With attempt 2 coming up, a route recorded for attempt 2 is passed on, while one left from
  // attempt 1 is ignored and the factory receives none.
  if (detail.latest_model_route && detail.latest_model_route->attempt == next_attempt) {
    route = detail.latest_model_route;
  }
  // Done before the attempt begins, so a client that cannot be built uses up no attempt.
  auto client = ORBEL_TRY(build_model_client(task_id, next_attempt, route));

  auto result = run_attempt(state, events, *client, task_id, extra_text, &queued);
  // An error brings no task record along, so the event uses the entry point read earlier and the
  // predicted attempt number.
  if (!result) {
    emit_agent_task_stage(events, task_id, entry_point, next_attempt, AgentTaskStage::Failed);
    return result;
  }
  // Success here only means that a task came back: it may be one whose failure was stored, so the
  // stage follows its status. The attempt number is now the stored one.
  emit_agent_task_stage(events, task_id, result->task.entry_point, result->task.attempt,
                        result->task.status == core::TaskState::AwaitingReview
                            ? AgentTaskStage::AwaitingReview
                            : AgentTaskStage::Failed);
  return result;
}

commands::Result<storage::TaskDetail> run_first_attempt_of_new_task(
    commands::AppState& state, std::string_view task_id,
    const std::function<commands::Result<storage::TaskDetail>(std::string_view)>& run) {
  commands::Result<storage::TaskDetail> task = std::unexpected(agent_runtime_error());
  // An exception caught here is replaced by the fixed runtime error, so its own text reaches
  // neither the caller nor the stored failure.
  try {
    task = run(task_id);
  } catch (const orbel::Panic&) {
    task = std::unexpected(agent_runtime_error());
  } catch (const std::exception&) {
    task = std::unexpected(agent_runtime_error());
  }
  if (task) return task;
  // Taken only after `run` has returned, because `run` may need the same lock. If it cannot be
  // had, the original error is still the answer.
  auto guard = commands::lock_state_mutex(state.document_repository);
  if (!guard) return task;
  storage::DocumentRepository& repository = **guard;
  auto detail = storage::get_task_detail(repository, task_id);
  // Closes only a first attempt that was left running. A task whose failure is already stored
  // keeps its message, one that never began stays as it is, and a later attempt 2 is not touched.
  if (detail && detail->task.status == core::TaskState::Running && detail->task.attempt == 1) {
    // Best effort: the attempt's own error is the answer either way.
    (void)storage::fail_task(repository, task_id, task.error().message);
  }
  return task;
}

}  // namespace orbel::desktop::task_runtime
