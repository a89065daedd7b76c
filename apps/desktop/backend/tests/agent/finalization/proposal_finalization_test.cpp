// Proposal finalisation of single-document edit runs: the stored proposal and its citations, the
// replay, and which failures end a finalizing run.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "agent/executor/tool_call_internal.hpp"
#include "agent/finalization/finalization_test_support.hpp"
#include "agent/rules/source_reader_internal.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "orbel/core/agent/draft_patch.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"

namespace orbel::desktop::agent::testing {
namespace {

using core::AgentRunState;

// Both limits are far above the few words these tests write, so neither decides an outcome here.
// The same draft limit goes to the tool state, the tool environment and edit_draft.
constexpr std::uint64_t kDraftLimit = 1'048'576;
constexpr std::uint64_t kResultLimit = 1'048'576;

// Document d1 of four paragraphs d1-b0..d1-b3 and source s1 of two chunks; task t1 reads all of
// d1 and s1 and may rewrite d1-b0 and d1-b1.
class ProposalFinalizationTest : public FinalizationFixture {
 protected:
  ProposalFinalizationTest() {
    d1_ = store_paragraph_document(repository_, clock_, "d1", repository_.default_workspace_id(),
                                   {"Alpha one", "Beta two", "Gamma three", "Delta four"});
    const storage::SourceFile s1 = store_chunked_source(repository_, clock_, "s1", 2);
    core::TaskRecord task;
    task.task_id = "t1";
    task.workspace_id = repository_.default_workspace_id();
    task.primary_document_id = "d1";
    task.scope.task_id = "t1";
    task.scope.instruction = "tidy the notes";
    task.scope.level = core::ScopeLevel::Blocks;
    task.scope.read_scope.note_ids = {"d1"};
    // Freezes every block at its present version and hash, which makes the whole document
    // readable.
    for (const core::Block& b : d1_.blocks) {
      task.scope.read_scope.block_ids.push_back(b.id);
      task.scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    // The revision frozen here is what edit_document() later moves the stored row away from.
    task.scope.read_scope.frozen_documents = {{"d1", d1_.revision}};
    task.scope.read_scope.source_file_ids = {"s1"};
    task.scope.read_scope.frozen_source_files = {
        {s1.id, s1.content_hash, s1.chunk_count, s1.chunk_set_hash, s1.parse_status}};
    // ScopeRefusalWithTheClockSetBackKeepsTheRunFinalizing sets the clock to a time before this
    // instant.
    task.scope.read_scope.frozen_at = clock_.now();
    task.scope.write_scope.note_ids = {"d1"};
    // Narrower than the read scope: d1-b2 and d1-b3 can be read but not changed.
    task.scope.write_scope.block_ids = {"d1-b0", "d1-b1"};
    task.scope.document_write_mode = core::DocumentWriteMode::EditBlocks;
    // Must follow the last change to the scope, or the hash would describe a different scope from
    // the one stored with the task.
    task.scope_hash = core::task_scope_hash(task.scope);
    task.entry_point = core::TaskEntryPoint::Document;
    task.execution_mode = core::TaskExecutionMode::DocumentLoopV1;
    task.task_purpose = core::TaskPurpose::Edit;
    task.created_at = task.updated_at = clock_.now();
    scope_ = task.scope;
    must(storage::create_task(repository_, task,
                              core::TaskMessage{"m1", "t1", 0, core::TaskMessageRole::User,
                                                task.scope.instruction, clock_.now()}));
    // Built from the same document and the same instant as the scope, so the draft starts out in
    // step with what was frozen.
    auto state =
        core::build_document_agent_tool_state("t1", scope_, d1_, kDraftLimit, clock_.now());
    if (!state) throw std::runtime_error(std::string(state.error()));
    state_ = std::move(*state);
    // The tool names are derived from the scope and used twice: to run the calls and to begin the
    // run, so both work from the same list.
    auto offered = document_loop_tool_set(scope_);
    if (!offered) throw std::runtime_error("tool set");
    offered_ = std::move(*offered);
  }

  // Runs the real tool code against `state_`, which the call may change: after read_source_chunks
  // the state holds new citation candidates. Callers that need the state in a checkpoint must
  // therefore take it after their last call.
  ToolCallAnswer run_tool(const core::DocumentAgentModelToolCall& call) {
    StoredSourceReader sources(repository_);
    const ToolEnvironment environment{kDraftLimit, sources, nullptr, clock_};
    return execute_tool_call(state_, offered_, call, kResultLimit, environment);
  }

  // The draft replaces `block_id` with `text` as an apply_draft_patch under `scope` would.
  void edit_draft(const std::string& block_id, const std::string& text,
                  const core::TaskScope& scope) {
    // Looked up in the draft and not in `d1_`, so the hash sent with the replacement is that of
    // the block as the draft holds it now, even after an earlier edit.
    const core::DocumentAgentDraftBlock* held = nullptr;
    for (const auto& b : state_.draft.blocks) {
      if (b.block.id == block_id) held = &b;
    }
    // A failed ASSERT returns from this helper only; the calling test goes on with the failure
    // recorded.
    ASSERT_NE(held, nullptr);
    core::BlockContent content;
    content.content = text;
    std::vector<core::DraftPatchOperation> operations{
        core::DraftReplace{block_id, held->block.content_hash, content}};
    ASSERT_TRUE(core::apply_document_agent_draft_patch(state_.draft, scope, "call-edit",
                                                       std::string(64, 'b'), state_.draft.revision,
                                                       operations, kDraftLimit));
  }

  // Reads both chunks of s1, which makes them citation candidates.
  void read_sources() {
    // Chunk 1 is asked for first, and the candidates follow that order: index 0 is s1-c1 and index
    // 1 is s1-c0. A test can thus tell citing order from reading order.
    const ToolCallAnswer read =
        run_tool(tool_call("call-read", "read_source_chunks", R"({"chunkIds":["s1-c1","s1-c0"]})"));
    ASSERT_EQ(state_.citation_candidates.size(), 2u) << read.text;
  }

  // Begins run `run_id` and drives it to finalizing on a submit_proposal of the current draft
  // citing `citation_ids`; answers the action.
  core::SubmitProposalAction propose(const std::vector<std::string>& citation_ids,
                                     const std::string& run_id = "run-1") {
    std::string ids;
    // Builds the inside of a JSON array: ids x and y give "x","y", and an empty list leaves [] in
    // the arguments. Nothing is escaped, so ids must not contain quotes or backslashes.
    for (const std::string& id : citation_ids) ids += (ids.empty() ? "\"" : ",\"") + id + "\"";
    const auto call = tool_call("call-submit", "submit_proposal",
                                R"({"summary":"Tidied the opening","citationIds":[)" + ids + "]}");
    const ToolCallAnswer submitted = run_tool(call);
    // An answer without a terminal action means the tool did not accept the submission. The tool's
    // own text is thrown, so the cause shows in the test output.
    if (!submitted.terminal) throw std::runtime_error("submit_proposal: " + submitted.text);
    // Begun only after the submission has run, so the checkpoint built from `state_` below
    // includes whatever the tools changed.
    const storage::StoredAgentRun begun = must(storage::begin_agent_run_without_resources(
        repository_, "t1", run_id, offered_, core::kDocumentAgentHardLimits,
        core::JsonValue(core::JsonObject{})));
    drive_to_finalizing(begun, opening(state_), call, submitted.text, *submitted.terminal);
    // Throws std::bad_variant_access if the terminal action is of another type.
    return std::get<core::SubmitProposalAction>(*submitted.terminal);
  }

  storage::TaskDetail detail() { return must(storage::get_task_detail(repository_, "t1")); }

  // The stored document changes after the run froze it.
  void edit_document() { execute("UPDATE documents SET revision = revision + 1 WHERE id = 'd1'"); }

  core::Document d1_;
  core::TaskScope scope_;
  core::DocumentAgentToolState state_;
  std::vector<std::string> offered_;
};

TEST_F(ProposalFinalizationTest, StoresTheProposalWithItsCitationsAndReplaysIt) {
  edit_draft("d1-b0", "Alpha, tidied", scope_);
  read_sources();
  // Cites index 1 before index 0, the reverse of the order in which the chunks were read.
  const std::vector<std::string> cited{state_.citation_candidates[1].citation_id,
                                       state_.citation_candidates[0].citation_id};
  const core::SubmitProposalAction action = propose(cited);

  auto first = finalize_document_agent_run(context_, "run-1");
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_EQ(outcome(first), "ok") << first.error().detail;
  EXPECT_EQ(first->run.run.state, AgentRunState::AwaitingReview);
  EXPECT_EQ(task_row().status, core::TaskState::AwaitingReview);
  EXPECT_EQ(task_row().current_proposal_id, std::optional<std::string>(action.proposal_id));

  const storage::TaskDetail stored = detail();
  ASSERT_EQ(stored.proposals.size(), 1u);
  // Id, operations and creation time were fixed when the proposal was submitted, and the stored
  // proposal must carry them unchanged.
  EXPECT_EQ(stored.proposals[0].proposal.id, action.proposal_id);
  EXPECT_EQ(stored.proposals[0].proposal.operations, action.operations);
  EXPECT_EQ(stored.proposals[0].proposal.created_at, action.proposal_created_at);
  // The summary given to submit_proposal ends up as the task's last message.
  EXPECT_EQ(stored.messages.back().content, "Tidied the opening");
  // Filed in the order the proposal cites them, under its id and its first block.
  ASSERT_EQ(stored.citations.size(), 2u);
  std::vector<std::pair<std::int64_t, std::string>> filed;
  for (const core::TaskCitation& c : stored.citations) {
    EXPECT_EQ(c.proposal_id, std::optional<std::string>(action.proposal_id));
    EXPECT_EQ(c.target_block_id, std::optional<std::string>("d1-b0"));
    filed.emplace_back(c.sequence, c.chunk_id);
  }
  // Sorted by sequence, so the check does not rely on the order in which the task detail lists
  // citations.
  std::sort(filed.begin(), filed.end());
  // s1-c0 was candidate 1 but was cited first, so it has sequence 0; s1-c1 follows with 1.
  EXPECT_EQ(filed, (std::vector<std::pair<std::int64_t, std::string>>{{0, "s1-c0"}, {1, "s1-c1"}}));

  // The second call finds the proposal pending and stores nothing more.
  const std::int64_t events = count("SELECT count(*) FROM task_run_events");
  // Time moves on before the replay, so a second write stamped with the new time would not go
  // unnoticed in the comparison of runs.
  clock_.advance(5'000'000'000);
  auto replay = finalize_document_agent_run(context_, "run-1");
  ASSERT_EQ(outcome(replay), "ok") << replay.error().detail;
  EXPECT_EQ(replay->run, first->run);
  EXPECT_EQ(count("SELECT count(*) FROM task_run_events"), events);
  EXPECT_EQ(detail().proposals.size(), 1u);
  EXPECT_EQ(detail().citations.size(), 2u);
}

// Same steps as the next test, except that finalization has already succeeded once when the
// document changes. The stale document is still reported, but a run awaiting review is not failed
// for it.
TEST_F(ProposalFinalizationTest, ReviewedRunStaysWhenItsDocumentChanges) {
  edit_draft("d1-b0", "Alpha, tidied", scope_);
  propose({});
  ASSERT_EQ(outcome(finalize_document_agent_run(context_, "run-1")), "ok");
  edit_document();
  EXPECT_EQ(outcome(finalize_document_agent_run(context_, "run-1")), "ResourceStale");
  EXPECT_EQ(run_row().run.state, AgentRunState::AwaitingReview);
  EXPECT_EQ(task_row().status, core::TaskState::AwaitingReview);
}

TEST_F(ProposalFinalizationTest, StaleDocumentEndsTheFinalizingRunAsResourceStale) {
  edit_draft("d1-b0", "Alpha, tidied", scope_);
  propose({});
  // The stored revision is now one higher than the frozen one, before anything was finalized.
  edit_document();
  EXPECT_EQ(outcome(finalize_document_agent_run(context_, "run-1")), "ResourceStale");
  EXPECT_EQ(run_row().run.state, AgentRunState::Failed);
  // The task records an error code, which is a different string from the runner error's kind name
  // checked above.
  EXPECT_EQ(task_row().last_error, std::optional<std::string>("DOCUMENT_AGENT_RESOURCE_STALE"));
  EXPECT_TRUE(detail().proposals.empty());
}

TEST_F(ProposalFinalizationTest, ScopeRefusalWithTheClockSetBackKeepsTheRunFinalizing) {
  // The run's own tools only draft inside the scope, but the patch is held to the scope once
  // more against the clock. Set back before the freeze, the clock makes the scope refuse the
  // patch, and the run cannot be failed either (it would end before its last update): the
  // store's refusal is returned and nothing is written, so a later call can still store it.
  edit_draft("d1-b0", "Alpha, tidied", scope_);
  propose({});
  const core::Timestamp now = clock_.now();
  // 1,600,000,000 is 100,000,000 seconds before the fixture's start at 1,700,000,000, and so
  // before the scope's `frozen_at`.
  clock_.set(*core::Timestamp::from_unix(1'600'000'000, 0));
  EXPECT_EQ(outcome(finalize_document_agent_run(context_, "run-1")), "Storage");
  EXPECT_EQ(run_row().run.state, AgentRunState::Finalizing);
  EXPECT_TRUE(detail().proposals.empty());

  clock_.set(now);
  // With the time restored the same run finalizes, which shows that the refused attempt used
  // nothing up.
  EXPECT_EQ(outcome(finalize_document_agent_run(context_, "run-1")), "ok");
}

TEST_F(ProposalFinalizationTest, CitationThatNoLongerDescribesItsChunkFailsTheRun) {
  edit_draft("d1-b0", "Alpha, tidied", scope_);
  read_sources();
  // Altered before propose(), so the submission is accepted with the false excerpt and the
  // checkpoint carries it. The mismatch with the stored chunk comes to light only at finalization.
  state_.citation_candidates[1].excerpt = "an excerpt the chunk never had";
  // The first citation is sound and the second is not. Neither is kept, and the proposal is not
  // stored either.
  propose({state_.citation_candidates[0].citation_id, state_.citation_candidates[1].citation_id});
  EXPECT_EQ(outcome(finalize_document_agent_run(context_, "run-1")), "InvalidToolCall");
  EXPECT_EQ(run_row().run.state, AgentRunState::Failed);
  EXPECT_TRUE(detail().citations.empty());
  EXPECT_TRUE(detail().proposals.empty());
  // A failed run is no longer finalised, and stays as it is.
  EXPECT_EQ(outcome(finalize_document_agent_run(context_, "run-1")), "RunTransitionRefused");
  EXPECT_EQ(run_row().run.state, AgentRunState::Failed);
}

TEST_F(ProposalFinalizationTest, UnknownRunIsAStorageFailure) {
  EXPECT_EQ(outcome(finalize_document_agent_run(context_, "no-such-run")), "Storage");
}

// The helper resumes from a cursor the caller owns and answers the block id of the next block
// operation, or nullopt once none is left. Of the seven operations here, indexes 0, 2 and 6
// concern the document and are skipped.
TEST(NextTextBearingEntry, FindsEachBlockOperationPastDocumentOperations) {
  core::Block inserted = *core::new_block_with_id("new-1", core::BlockContent{});
  const std::vector<core::PatchOperation> operations{
      core::RenameDocument{"Old", "New"},
      core::InsertBlock{std::string("b0"), std::string(64, 'a'), inserted},
      core::SetDocumentStatus{},
      core::ReplaceBlock{"b1", std::string(64, 'a'), {}},
      core::DeleteBlock{"b2", std::string(64, 'a')},
      core::MoveBlock{"b3", std::string(64, 'a'), std::nullopt, std::nullopt},
      core::SetDocumentFavorite{false, true},
  };
  std::size_t cursor = 0;
  std::vector<std::string> found;
  while (auto id = next_text_bearing_entry(operations, cursor)) found.push_back(*id);
  // An insertion is reported under the id of the new block, "new-1", and not under "b0". Deletion
  // and move are found too, although they bring no new text.
  EXPECT_EQ(found, (std::vector<std::string>{"new-1", "b1", "b2", "b3"}));
  // The call that found nothing stepped over the last document operation, leaving the cursor at 7.
  EXPECT_EQ(cursor, operations.size());

  const std::vector<core::PatchOperation> document_only{core::RenameDocument{"Old", "New"}};
  // Reset because the cursor still points past the end of the first list, and this list has a
  // single entry.
  cursor = 0;
  EXPECT_EQ(next_text_bearing_entry(document_only, cursor), std::nullopt);
}

}  // namespace
}  // namespace orbel::desktop::agent::testing
