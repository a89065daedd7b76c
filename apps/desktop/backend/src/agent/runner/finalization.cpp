/*
 * Turns the pending terminal action of a finalizing run into a stored proposal or a stored answer.
 * Both entry points load the run with its checkpoint, pass the same prelude of checks, test the
 * action's content again against the current document or the frozen fragments, and finish with one
 * storage call that also takes the checkpoint payload. Errors met after loading go through a
 * common settlement, which ends the run as failed for two error kinds and hands the others back. A
 * run already in its finished state is accepted too, so a repeated call takes the same checks and
 * reaches the same storage call.
 */
#include "agent/runner/finalization_internal.hpp"

#include <limits>
#include <map>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "agent/coverage/coverage_calls_internal.hpp"
#include "agent/coverage/coverage_digests_internal.hpp"
#include "agent/coverage/coverage_phase_internal.hpp"
#include "agent/rules/task_citations_internal.hpp"
#include "agent/runner/runtime_checkpoint_internal.hpp"
#include "agent/runner/tool_state_checks_internal.hpp"
#include "agent/tools/resource_reader_internal.hpp"
#include "orbel/core/agent/coverage_ledger.hpp"
#include "orbel/core/agent/coverage_ledger_rules.hpp"
#include "orbel/core/agent/task_patch_scope.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/tasks/resource_selections.hpp"
#include "orbel/storage/tasks/run_resources.hpp"

namespace orbel::desktop::agent {
namespace {

using Kind = DocumentAgentRunnerError::Kind;
using core::AgentRunState;

// The run and its parsed checkpoint, once both read.
struct LoadedRun {
  storage::StoredAgentRun stored;
  core::DocumentAgentRuntimeCheckpoint checkpoint;
};

// A failure here returns straight out of the entry point, before settlement, so a run that cannot
// be loaded is never moved to failed.
RunnerResult<LoadedRun> load_run(RunnerContext& context, std::string_view run_id) {
  auto stored = storage::get_task_run(context.repository, run_id);
  if (!stored) return runner_storage_failure(std::move(stored).error());
  auto checkpoint = ORBEL_TRY(read_runtime_checkpoint(*stored));
  return LoadedRun{std::move(*stored), std::move(checkpoint)};
}

// A finalizing run that can never store its action ends failed; the error that started it is
// kept unless failing the run fails too. Ended runs, and every other kind of error, leave the
// run as it is: those errors say the store or the runner is wrong, not the agent's output.
DocumentAgentRunnerError settle_failed_finalization(RunnerContext& context, const LoadedRun& run,
                                                    DocumentAgentRunnerError error) {
  // The state tested is the one loaded at the start. A replay on an awaitingReview run that meets
  // InvalidToolCall therefore returns the error and changes nothing.
  if (run.stored.run.state != AgentRunState::Finalizing ||
      (error.kind != Kind::InvalidToolCall && error.kind != Kind::ResourceStale)) {
    return error;
  }
  // Stays empty for InvalidToolCall, so that failure sets no last error on the task; only stale
  // resources give a reason.
  std::optional<storage::TaskFailureReason> reason;
  if (error.kind == Kind::ResourceStale) {
    reason = storage::TaskFailureReason::DocumentAgentResourceStale;
  }
  auto failed = fail_document_loop_run(context, run.stored, run.checkpoint, reason);
  if (!failed) return std::move(failed).error();
  return error;
}

// The terminal action of the checkpoint's pending exchange, when there is one.
RunnerResult<core::DocumentAgentTerminalAction> pending_terminal(
    const core::DocumentAgentRuntimeCheckpoint& checkpoint) {
  if (!checkpoint.pending_exchange) {
    return runner_failure(Kind::RuntimeInvariant, "the checkpoint holds no pending tool exchange");
  }
  // The result has two layers: the outer one is empty when the action cannot be parsed, the inner
  // one when the exchange parses but holds no terminal action. Both must be tested before the
  // double dereference below.
  auto terminal = core::read_pending_terminal(*checkpoint.pending_exchange);
  if (!terminal) {
    return runner_failure(Kind::RuntimeInvariant, "the pending terminal action does not read");
  }
  if (!*terminal) {
    return runner_failure(Kind::RuntimeInvariant,
                          "the pending tool exchange holds no terminal action");
  }
  return std::move(**terminal);
}

// The kind chosen here decides the fate of the run: InvalidToolCall lets settlement fail a
// finalizing run, while storage and invariant errors leave it finalizing.
DocumentAgentRunnerError citation_error(CitationCandidateError error) {
  switch (error.kind) {
    case CitationCandidateError::Kind::Storage:
      // The storage error is optional even for this kind, so an absent one becomes an invariant
      // failure instead of a dereference of nothing.
      if (error.storage) return DocumentAgentRunnerError::from_storage(std::move(*error.storage));
      return DocumentAgentRunnerError::runtime_invariant("citation storage failure without error");
    case CitationCandidateError::Kind::InvalidToolCall:
      return DocumentAgentRunnerError::of(Kind::InvalidToolCall,
                                          "citation candidate: " + error.detail);
    case CitationCandidateError::Kind::RuntimeInvariant:
      break;
  }
  return DocumentAgentRunnerError::runtime_invariant("citation candidate: " + error.detail);
}

// What both finalisations check first, in order: the checkpoint against its run, the frozen
// inputs, the run's state (finalizing, or `replay_state` for a replay) and a pending terminal
// action of kind `Action`, which is answered.
template <class Action>
RunnerResult<Action> finalization_prelude(RunnerContext& context, const LoadedRun& loaded,
                                          AgentRunState replay_state, std::string_view what,
                                          std::string_view tool) {
  const storage::StoredAgentRun& stored = loaded.stored;
  const core::DocumentAgentRuntimeCheckpoint& checkpoint = loaded.checkpoint;
  // These two checks come before the state test, so a run with changed inputs reports
  // ResourceStale even when its state would be refused as well. For a finalizing run, that kind is
  // what makes settlement record the stale reason.
  ORBEL_TRY(validate_runtime_checkpoint(checkpoint, stored));
  ORBEL_TRY(check_run_context(context, stored, checkpoint));
  const AgentRunState state = stored.run.state;
  // The replay state is awaitingReview for a proposal and completedNoChange for an answer. A
  // refusal has a kind that settlement passes on untouched.
  if (state != AgentRunState::Finalizing && state != replay_state) {
    return runner_failure(Kind::RunTransitionRefused,
                          std::string(what) + " is finalised only from finalizing or " +
                              std::string(core::agent_run_state_debug_name(replay_state)) +
                              ", not " + std::string(core::agent_run_state_debug_name(state)));
  }
  auto terminal = ORBEL_TRY(pending_terminal(checkpoint));
  // A terminal action of the other type gives null here. Calling the answer finalisation on a run
  // that waits with submit_proposal thus ends in RuntimeInvariant, and the run stays as it was.
  auto* action = std::get_if<Action>(&terminal);
  if (action == nullptr) {
    return runner_failure(Kind::RuntimeInvariant,
                          "the pending terminal action is not " + std::string(tool));
  }
  return std::move(*action);
}

// --- Proposal -------------------------------------------------------------------------------

RunnerResult<storage::FinalizedAgentRun> store_proposal(RunnerContext& context,
                                                        const LoadedRun& loaded) {
  const storage::StoredAgentRun& stored = loaded.stored;
  const core::DocumentAgentRuntimeCheckpoint& checkpoint = loaded.checkpoint;
  auto prelude = ORBEL_TRY(finalization_prelude<core::SubmitProposalAction>(
      context, loaded, AgentRunState::AwaitingReview, "a proposal", "submit_proposal"));
  // Points into the local above, which must live until the storage call at the end.
  const core::SubmitProposalAction* action = &prelude;
  auto tool_state = core::read_checkpoint_tool_state(checkpoint);
  if (!tool_state)
    return runner_failure(Kind::RuntimeInvariant, "the checkpoint's tool state does not read");

  auto document =
      storage::require_document(context.repository, stored.run.contract.target.document_id);
  if (!document) return runner_storage_failure(std::move(document).error());
  // The draft is compared with the document as loaded just now, before the patch is validated on
  // it. A mismatch is InvalidToolCall, so it ends a finalizing run as failed.
  if (auto same = verify_tool_state_against_document(*tool_state, *document); !same) {
    return runner_failure(Kind::InvalidToolCall,
                          "the draft no longer matches the document: " + std::string(same.error()));
  }
  // Besides holding the operations to the task scope, this yields the diff that the proposal
  // stores; the action itself supplies none.
  auto checked =
      core::validate_scoped_patch(*document, tool_state->scope, action->operations, context.clock);
  if (!checked) {
    return runner_failure(Kind::InvalidToolCall,
                          "the proposal leaves the task scope: " + checked.error().to_string());
  }

  // The proposal keeps its scope as a JSON object while the tool state holds a typed one, so the
  // scope is written to text and parsed back.
  std::string scope_text;
  core::serialize_task_scope(scope_text, tool_state->scope);
  auto scope_value = core::parse_json(scope_text);
  if (!scope_value || !scope_value->is_object()) {
    return runner_failure(Kind::RuntimeInvariant, "the task scope does not write as an object");
  }
  core::PatchProposal proposal;
  // The id here and the creation time below come from the pending action, not from a generator or
  // the clock, so a repeated finalisation builds a proposal with the same identity.
  proposal.id = action->proposal_id;
  proposal.document_id = document->id;
  proposal.task_scope = scope_value->as_object();
  // The revision is that of the document the draft and the patch were just checked against, so
  // base, diff and operations describe one state.
  proposal.base_revision = document->revision;
  proposal.operations = action->operations;
  proposal.diff = std::move(checked->diff);
  proposal.created_at = action->proposal_created_at;

  // Only the first hit is used, so every citation is tied to one block. For a move of b7 followed
  // by an insert of b9, that block is b7.
  std::size_t cursor = 0;
  auto target_block = next_text_bearing_entry(proposal.operations, cursor);
  if (!target_block) {
    return runner_failure(Kind::RuntimeInvariant, "the proposal has no block operation");
  }
  auto candidates = resolve_citation_candidates(*tool_state, action->citation_ids);
  if (!candidates) {
    return runner_failure(Kind::InvalidToolCall, "the proposal's citations cannot be built: " +
                                                     std::string(candidates.error()));
  }
  std::vector<core::TaskCitation> citations;
  citations.reserve(candidates->size());
  // The loop index goes along as the citation's position, so candidate order matters. The first
  // citation that fails ends the whole finalisation, with no proposal stored.
  for (std::size_t i = 0; i < candidates->size(); ++i) {
    auto citation =
        ORBEL_TRY_AS(verify_citation_candidate(context.repository, tool_state->task_id, proposal.id,
                                               *target_block, (*candidates)[i], i, context.clock),
                     citation_error);
    citations.push_back(std::move(citation));
  }

  auto payload = ORBEL_TRY(write_runtime_checkpoint(checkpoint));
  // Proposal, summary, citations and checkpoint go to storage in a single call; each early return
  // above happens before it.
  auto finalized =
      storage::finalize_agent_proposal(context.repository, stored.run.contract.run_id, proposal,
                                       action->summary, citations, std::move(payload));
  if (!finalized) return runner_storage_failure(std::move(finalized).error());
  return std::move(*finalized);
}

// --- Answer ---------------------------------------------------------------------------------

using FragmentKey = std::tuple<std::string, std::string, std::string>;

// All three ids form the key, so equal fragment ids under different units or resources stay apart.
FragmentKey key_of(const core::DocumentAgentAnswerCitation& c) {
  return {c.resource_id, c.unit_id, c.fragment_id};
}

std::string position(std::size_t index) { return "citation " + std::to_string(index); }

// Every citation's range against the fragment it names, each distinct fragment read once.
RunnerResult<void> check_answer_evidence(
    const DocumentAgentResourceReader& reader,
    std::span<const core::DocumentAgentAnswerCitation> citations) {
  // An answer without citations passes without touching the reader.
  if (citations.empty()) return {};
  std::vector<ResourceFragmentReference> references;
  std::map<FragmentKey, std::size_t> wanted;
  for (const core::DocumentAgentAnswerCitation& c : citations) {
    // A repeated fragment is not requested again, and only its first citation's expected hash goes
    // into the request. Citations of A, A and B give two references; the hash of the second A is
    // compared only in the last loop.
    if (wanted.emplace(key_of(c), references.size()).second) {
      references.push_back({c.resource_id, c.unit_id, c.fragment_id, c.expected_fragment_hash});
    }
  }
  auto fragments = read_resource_fragments_paged(reader, references);
  if (!fragments) {
    return runner_failure(Kind::InvalidToolCall,
                          "the cited fragments do not read: " +
                              std::string(resource_read_error_name(fragments.error().kind)) + ": " +
                              fragments.error().detail);
  }
  // The map holds pointers into the vector of fragments, which must not be changed or destroyed
  // while the map is in use.
  std::map<FragmentKey, const FrozenFragmentText*> read;
  for (const FrozenFragmentText& f : *fragments) {
    if (!read.emplace(FragmentKey{f.resource_id, f.unit_id, f.fragment_id}, &f).second) {
      return runner_failure(Kind::InvalidToolCall, "fragment " + f.fragment_id + " was read twice");
    }
  }
  for (std::size_t i = 0; i < citations.size(); ++i) {
    const core::DocumentAgentAnswerCitation& c = citations[i];
    auto found = read.find(key_of(c));
    if (found == read.end()) {
      return runner_failure(Kind::InvalidToolCall,
                            position(i) + " names a fragment that was not read");
    }
    const FrozenFragmentText& fragment = *found->second;
    const std::string_view text = fragment.text;
    // The order of the range checks matters: start below end, then end within the text, and only
    // then the character boundaries, so neither offset lies past the text when it is looked up.
    if (c.byte_start >= c.byte_end) {
      return runner_failure(Kind::InvalidToolCall, position(i) + " has an empty or reversed range");
    }
    // The end is exclusive, so an end equal to the text size is valid and cites up to the last
    // byte.
    if (c.byte_end > text.size()) {
      return runner_failure(Kind::InvalidToolCall,
                            position(i) + " ends beyond its fragment's text");
    }
    // Offsets count UTF-8 bytes, not characters. In "aé", which is three bytes long, the range 0
    // to 3 passes, while 0 to 2 ends inside the second character and is refused.
    if (!core::is_utf8_char_boundary(text, static_cast<std::size_t>(c.byte_start)) ||
        !core::is_utf8_char_boundary(text, static_cast<std::size_t>(c.byte_end))) {
      return runner_failure(Kind::InvalidToolCall,
                            position(i) + " cuts a character of its fragment");
    }
    // Needed for each citation, since a second citation of the same fragment may carry a different
    // hash from the one requested.
    if (c.expected_fragment_hash != fragment.fragment_hash) {
      return runner_failure(Kind::InvalidToolCall, position(i) + " names another fragment hash");
    }
  }
  return {};
}

// The summary of a complete ledger that belongs to the task's question.
RunnerResult<storage::DocumentAgentCoverageSummary> coverage_summary(
    RunnerContext& context, const storage::StoredAgentRun& stored,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint,
    const DocumentAgentResourceReader& reader,
    std::span<const core::AnswerCitation> answer_citations) {
  // Works on the citations as the action gave them, before expansion, unlike the evidence check,
  // which takes the expanded ones.
  ORBEL_TRY_AS(check_digest_citations(checkpoint, answer_citations), to_runner_error);
  const core::ResourceSelection& selection = reader.selection();
  auto ledger =
      storage::load_run_coverage_ledger(context.repository.connection(), stored.run.contract.run_id,
                                        reader.frozen_resources(), selection);
  if (!ledger) return runner_storage_failure(std::move(ledger).error());
  // The load can succeed and still find nothing, which is a separate failure from a storage error.
  if (!*ledger)
    return runner_failure(Kind::RuntimeInvariant, "the coverage run has no Coverage Ledger");
  auto scope =
      storage::load_stored_task_scope(context.repository.connection(), stored.run.contract.task_id);
  if (!scope) return runner_storage_failure(std::move(scope).error());
  // The ledger is tested against the instruction of the stored task scope. This call can fail by
  // itself, so its error is kept apart from a plain "no"; neither kind of error makes settlement
  // fail the run.
  auto matches = core::coverage_ledger_matches_question(**ledger, scope->instruction);
  if (!matches) {
    return runner_failure(Kind::RuntimeInvariant,
                          "the question cannot be tested: " + matches.error().to_string());
  }
  if (!*matches) {
    return runner_failure(Kind::ContractMismatch,
                          "the Coverage Ledger belongs to another question");
  }
  // Tested before counting, so a summary is only built from a ledger that the core rules call
  // complete.
  if (!core::is_coverage_ledger_complete(**ledger)) {
    return runner_failure(Kind::ContractMismatch, "the Coverage Ledger is not complete");
  }
  const CoverageLedgerCounts counts = summarize_coverage_ledger(**ledger);
  // The fields are filled by position: both hashes, then covered before total for units and for
  // fragments, then failed and skipped. The counts are all of one type, so a swapped pair would
  // compile unnoticed.
  return storage::DocumentAgentCoverageSummary{reader.frozen_resources().manifest.manifest_hash,
                                               selection.selection_hash,
                                               counts.covered_units,
                                               counts.total_units,
                                               counts.covered_fragments,
                                               counts.total_fragments,
                                               counts.failed_entries,
                                               counts.skipped_entries};
}

// Compares with the room left instead of adding first, because an unsigned sum would wrap. With a
// = 4294967290 and b = 10 the room is 5, so the result is 4294967295; 3 and 4 give 7.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  return b > kMax - a ? kMax : a + b;
}

RunnerResult<storage::FinalizedAgentRun> store_answer(RunnerContext& context,
                                                      const LoadedRun& loaded) {
  const storage::StoredAgentRun& stored = loaded.stored;
  const core::DocumentAgentRuntimeCheckpoint& checkpoint = loaded.checkpoint;
  auto prelude = ORBEL_TRY(finalization_prelude<core::SubmitAnswerAction>(
      context, loaded, AgentRunState::CompletedNoChange, "an answer", "submit_answer"));
  const core::SubmitAnswerAction* action = &prelude;
  auto reader = ORBEL_TRY_AS(load_run_resource_reader(context.repository, stored.run, checkpoint),
                             to_runner_error);
  // The load can succeed with an empty reader, so this test must precede every dereference below.
  if (!reader)
    return runner_failure(Kind::RuntimeInvariant, "the answer run has no frozen resources");

  // The expanded list is what gets checked against the fragments and stored with the answer; the
  // action's own list stays unchanged for the coverage check further down.
  auto citations =
      ORBEL_TRY_AS(expand_digest_citations(checkpoint, action->citations), to_runner_error);
  ORBEL_TRY(check_answer_evidence(*reader, citations));

  // The reader was built from the task's stored selection, loaded and held to the checkpoint's
  // hash just now; it is the selection the answer is judged by.
  storage::DocumentAgentAnswerResult result;
  result.citations = std::move(citations);
  // For other retrieval policies the coverage part of the result stays empty, and no ledger is
  // loaded.
  if (reader->selection().retrieval_policy == core::ResourceRetrievalPolicy::CoverageFirst) {
    auto summary =
        ORBEL_TRY(coverage_summary(context, stored, checkpoint, *reader, action->citations));
    result.coverage = std::move(summary);
  }
  const std::uint32_t turns = stored.run.model_turns;
  // This depends on the checkpoint's coverage runtime, not on the policy tested above. With 12
  // calls planned, 9 made earlier and 2 turns in this run, the result says 12 planned and 11
  // actual; without a coverage runtime, 5 turns give 5 for both.
  if (checkpoint.coverage_runtime) {
    result.planned_model_calls = checkpoint.coverage_runtime->planned_model_calls;
    result.actual_model_calls =
        saturating_add(checkpoint.coverage_runtime->prior_model_calls, turns);
  } else {
    result.planned_model_calls = turns;
    result.actual_model_calls = turns;
  }

  auto payload = ORBEL_TRY(write_runtime_checkpoint(checkpoint));
  auto finalized = storage::finalize_agent_answer(context.repository, stored.run.contract.run_id,
                                                  action->answer, result, std::move(payload));
  if (!finalized) return runner_storage_failure(std::move(finalized).error());
  return std::move(*finalized);
}

}  // namespace

// The cursor moves past each operation before its type is tested, so a further call resumes after
// the last hit. For a replace of b1 and an insert of b2, calls from cursor 0 give b1, then b2,
// then none, with the cursor at 1, 2 and 2. Other operation types are skipped, and a cursor at or
// past the end gives none.
std::optional<std::string> next_text_bearing_entry(std::span<const core::PatchOperation> operations,
                                                   std::size_t& cursor) {
  while (cursor < operations.size()) {
    const core::PatchOperation& operation = operations[cursor++];
    if (const auto* replace = std::get_if<core::ReplaceBlock>(&operation)) {
      return replace->block_id;
    }
    if (const auto* insert = std::get_if<core::InsertBlock>(&operation)) {
      // An insert answers with the id of the new block itself, which the document does not hold
      // yet.
      return insert->block.id;
    }
    if (const auto* remove = std::get_if<core::DeleteBlock>(&operation)) return remove->block_id;
    if (const auto* move = std::get_if<core::MoveBlock>(&operation)) return move->block_id;
  }
  return std::nullopt;
}

RunnerResult<storage::FinalizedAgentRun> finalize_document_agent_run(RunnerContext& context,
                                                                     std::string_view run_id) {
  auto loaded = ORBEL_TRY(load_run(context, run_id));
  auto finalized = store_proposal(context, loaded);
  if (!finalized) {
    // The store step takes the loaded run by const reference, so its state and checkpoint are
    // still intact here for settling the failure.
    return std::unexpected(settle_failed_finalization(context, loaded, finalized.error()));
  }
  return finalized;
}

RunnerResult<storage::FinalizedAgentRun> finalize_document_agent_answer(RunnerContext& context,
                                                                        std::string_view run_id) {
  auto loaded = ORBEL_TRY(load_run(context, run_id));
  auto finalized = store_answer(context, loaded);
  if (!finalized) {
    // Settlement may answer with a different error from the one passed in, namely when failing the
    // run goes wrong itself.
    return std::unexpected(settle_failed_finalization(context, loaded, finalized.error()));
  }
  return finalized;
}

}  // namespace orbel::desktop::agent
