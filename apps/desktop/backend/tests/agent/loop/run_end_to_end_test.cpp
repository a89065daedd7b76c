// Whole runs from the run start through the loop to the stored proposal or answer, and the same
// runs cut short by a crash at every point where the store holds a new state, then recovered,
// resumed and finished: the store must end where the uninterrupted run ends.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/loop/end_to_end_support.hpp"

namespace orbel::desktop::agent::testing {
namespace {

using Outcome = DocumentLoopStepOutcome::Kind;
using core::AgentRunInterruptionReason;
using core::AgentRunState;

const RunKind kAllKinds[] = {RunKind::Edit, RunKind::SourceAnswer, RunKind::CoverageAnswer};

Outcome expected_outcome(RunKind kind) {
  return kind == RunKind::Edit ? Outcome::ProposalReady : Outcome::AnswerReady;
}

// The uninterrupted run: its stored outcome, how many passes the loop made (one ask of the sink
// each), how many model calls it sent, the asks after which a model call was the next action,
// and the request hash of each call.
struct Baseline {
  std::string outcome;
  std::size_t asks = 0;
  std::size_t model_calls = 0;
  std::vector<std::size_t> asks_before_model_calls;
  std::vector<std::string> request_hashes;
};

Baseline baseline(RunKind kind) {
  EndToEndWorld world(kind);
  world.begin();
  Baseline b;
  world.sink().on_ask = [&](std::size_t ask) {
    if (world.waits_for_an_unprepared_model_call()) b.asks_before_model_calls.push_back(ask);
  };
  RunnerResult<DocumentLoopStepOutcome> outcome = std::unexpected(DocumentAgentRunnerError{});
  if (world.drive_until_crash(&outcome) || !outcome || outcome->kind != expected_outcome(kind)) {
    throw std::runtime_error("the uninterrupted " + run_kind_name(kind) + " run did not finish");
  }
  b.outcome = world.stored_outcome();
  b.asks = world.sink().asks;
  b.model_calls = world.model().keys.size();
  b.request_hashes = world.prepared_request_hashes();
  return b;
}

// What a run delivers, apart from how many calls it took: the proposal's operations, the
// answer's citations and its coverage.
struct Delivered {
  std::vector<core::PatchOperation> operations;
  std::vector<storage::DocumentAgentAnswerCitation> citations;
  std::optional<storage::DocumentAgentCoverageSummary> coverage;
  friend bool operator==(const Delivered&, const Delivered&) = default;
};
Delivered delivered_by(EndToEndWorld& world) {
  const storage::TaskDetail detail = world.detail();
  Delivered d;
  for (const storage::TaskProposal& p : detail.proposals) {
    d.operations.insert(d.operations.end(), p.proposal.operations.begin(),
                        p.proposal.operations.end());
  }
  if (detail.document_answer) {
    d.citations = detail.document_answer->citations;
    d.coverage = detail.document_answer->coverage;
  }
  return d;
}
Delivered delivered_alone(RunKind kind) {
  EndToEndWorld world(kind);
  world.begin();
  if (world.drive_until_crash()) throw std::runtime_error("crashed");
  return delivered_by(world);
}

// Resumes a recovered run and drives it to its end.
void resume_and_finish(EndToEndWorld& world) {
  auto resumed = world.resume();
  ASSERT_TRUE(resumed) << runner_error_kind_name(resumed.error().kind) << ": "
                       << resumed.error().detail;
  RunnerResult<DocumentLoopStepOutcome> outcome = std::unexpected(DocumentAgentRunnerError{});
  ASSERT_FALSE(world.drive_until_crash(&outcome));
  ASSERT_TRUE(outcome) << runner_error_kind_name(outcome.error().kind) << ": "
                       << outcome.error().detail;
  EXPECT_EQ(outcome->kind, expected_outcome(world.kind()));
}

TEST(RunEndToEnd, EditRunStoresItsProposalAndAwaitsReview) {
  EndToEndWorld world(RunKind::Edit);
  const std::string run_id = world.begin();
  auto outcome = world.drive();
  ASSERT_TRUE(outcome) << outcome.error().detail;
  EXPECT_EQ(outcome->kind, Outcome::ProposalReady);
  EXPECT_EQ(outcome->run_id, run_id);

  EXPECT_EQ(world.stored().run.state, AgentRunState::AwaitingReview);
  const storage::TaskDetail detail = world.detail();
  EXPECT_EQ(detail.task.status, core::TaskState::AwaitingReview);
  ASSERT_EQ(detail.proposals.size(), 1u);
  const core::PatchProposal& proposal = detail.proposals[0].proposal;
  EXPECT_EQ(detail.messages.back().content, "Clarified the plan.");
  ASSERT_EQ(proposal.operations.size(), 1u);
  const auto* replace = std::get_if<core::ReplaceBlock>(&proposal.operations[0]);
  ASSERT_NE(replace, nullptr) << core::to_json_string(proposal.operations[0]);
  EXPECT_EQ(replace->block_id, "d1-b0");
  EXPECT_EQ(replace->replacement.content, "The plan is a draft for review.");
  EXPECT_EQ(world.model().keys.size(), 2u);
  EXPECT_EQ(world.stored().run.tool_calls, 3u);

  // The task runtime may finalise again after a lost answer: the replay changes nothing.
  const std::string before = world.stored_outcome();
  ASSERT_TRUE(finalize_document_agent_run(world.context(), run_id));
  EXPECT_EQ(world.stored_outcome(), before);
}

TEST(RunEndToEnd, SourceAnswerRunStoresTheAnswerWithItsEvidence) {
  EndToEndWorld world(RunKind::SourceAnswer);
  world.begin();
  auto outcome = world.drive();
  ASSERT_TRUE(outcome) << outcome.error().detail;
  EXPECT_EQ(outcome->kind, Outcome::AnswerReady);

  EXPECT_EQ(world.stored().run.state, AgentRunState::CompletedNoChange);
  const storage::TaskDetail detail = world.detail();
  ASSERT_TRUE(detail.document_answer);
  ASSERT_EQ(detail.document_answer->citations.size(), 1u);
  const auto& citation = detail.document_answer->citations[0];
  EXPECT_EQ(citation.byte_end - citation.byte_start, kEvidence.size());
  EXPECT_FALSE(detail.document_answer->coverage);
  EXPECT_EQ(detail.document_answer->actual_model_calls, 3u);
  ASSERT_FALSE(detail.messages.empty());
  EXPECT_EQ(detail.messages.back().content, "The launch is in May.");
  EXPECT_TRUE(detail.proposals.empty());
}

TEST(RunEndToEnd, CoverageRunMapsFinalisesAndAnswers) {
  EndToEndWorld world(RunKind::CoverageAnswer);
  world.begin();
  auto outcome = world.drive();
  ASSERT_TRUE(outcome) << outcome.error().detail;
  EXPECT_EQ(outcome->kind, Outcome::AnswerReady);

  // Every phase in its order: maps first, then the units, the answer last.
  const std::vector<std::string>& phases = world.coverage_phases();
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.front().rfind("map", 0), 0u);
  EXPECT_EQ(phases.back(), "answer");
  EXPECT_EQ(phases[phases.size() - 2].rfind("finalize", 0), 0u);

  EXPECT_EQ(world.stored().run.state, AgentRunState::CompletedNoChange);
  const storage::TaskDetail detail = world.detail();
  ASSERT_TRUE(detail.document_answer);
  ASSERT_TRUE(detail.document_answer->coverage);
  const auto& coverage = *detail.document_answer->coverage;
  EXPECT_GT(coverage.total_fragments, 0u);
  EXPECT_EQ(coverage.covered_fragments, coverage.total_fragments);
  EXPECT_EQ(coverage.covered_units, coverage.total_units);
  // The digest citation comes back as the map's evidence range.
  ASSERT_EQ(detail.document_answer->citations.size(), 1u);
  const auto& citation = detail.document_answer->citations[0];
  EXPECT_EQ(citation.byte_end - citation.byte_start, kEvidence.size());
  EXPECT_EQ(detail.document_answer->actual_model_calls, phases.size());
  // The progress of the ledger reached the driver, the last report complete.
  ASSERT_FALSE(world.sink().reports.empty());
  EXPECT_EQ(world.sink().reports.back().covered_fragments, coverage.total_fragments);
}

// An edit run that reads a source chunk and cites it in its proposal, the chunk cut for the
// excerpt right after a blank: the candidate keeps a trimmed excerpt, so the run's tool state
// stays valid, and the citation is stored with the proposal.
TEST(RunEndToEnd, EditRunCitesASourceChunkWhoseExcerptIsCutAfterABlank) {
  EndToEndWorld world(RunKind::Edit, /*edit_sources=*/true);
  world.begin();
  world.model().reply = [&world](std::size_t delivered) {
    if (delivered == 0) {
      return turn_reply(
          {{"call_chunks", "read_source_chunks", R"({"chunkIds":["s1-c2"]})"}, world.patch_call()});
    }
    auto state = core::read_checkpoint_tool_state(world.runtime());
    if (!state || state->citation_candidates.size() != 1) throw std::runtime_error("no candidate");
    return turn_reply({{"call_submit", "submit_proposal",
                        R"({"summary":"Cited the source.","citationIds":[")" +
                            state->citation_candidates[0].citation_id + R"("]})"}});
  };
  auto outcome = world.drive();
  ASSERT_TRUE(outcome) << runner_error_kind_name(outcome.error().kind) << ": "
                       << outcome.error().detail;
  EXPECT_EQ(outcome->kind, Outcome::ProposalReady);
  const storage::TaskDetail detail = world.detail();
  ASSERT_EQ(detail.citations.size(), 1u);
  EXPECT_EQ(detail.citations[0].chunk_id, "s1-c2");
  EXPECT_EQ(detail.citations[0].excerpt, std::string(239, 'x'));
}

// A model's turns that carry no usage counts, or counts named as a provider names them, are
// replies the run cannot take: the first one interrupts it as uncertain, before any of its calls
// runs, and no proposal is ever stored.
TEST(RunEndToEnd, TurnsWithoutTheReplysUsageCountsNeverReachAProposal) {
  for (std::string_view usage : {"", R"(,"usage":{"prompt_tokens":100,"completion_tokens":10})",
                                 R"(,"usage":{"inputTokens":100})"}) {
    SCOPED_TRACE(usage);
    EndToEndWorld world(RunKind::Edit);
    world.begin();
    auto proper = world.model().reply;
    world.model().reply = [&](std::size_t delivered) {
      std::string body = proper(delivered);
      const std::size_t at = body.rfind(R"(,"usage":)");
      body.replace(at, body.size() - 1 - at, usage);
      return body;
    };
    auto outcome = world.drive();
    ASSERT_TRUE(outcome) << outcome.error().detail;
    EXPECT_EQ(outcome->kind, Outcome::Interrupted);
    EXPECT_EQ(world.stored().run.state, AgentRunState::Interrupted);
    EXPECT_EQ(world.stored().run.tool_calls, 0u);
    EXPECT_EQ(world.model().keys.size(), 1u);
    EXPECT_TRUE(world.detail().proposals.empty());
  }
}

// A refusal from the model's side ends the run failed at once, and a later step answers that
// outcome from the store instead of an internal error.
TEST(RunEndToEnd, RefusedModelCallEndsTheRunFailed) {
  for (RunKind kind : kAllKinds) {
    SCOPED_TRACE(run_kind_name(kind));
    EndToEndWorld world(kind);
    world.begin();
    world.model().fail_call = {2, AccountErrorKind::GatewayRequestRejected};
    auto failed = world.drive();
    ASSERT_TRUE(failed) << failed.error().detail;
    EXPECT_EQ(failed->kind, Outcome::Failed);
    auto again = world.drive();
    ASSERT_TRUE(again) << again.error().detail;
    EXPECT_EQ(again->kind, Outcome::Failed);
    EXPECT_EQ(world.model().keys.size(), 2u);
    EXPECT_EQ(world.detail().task.status, core::TaskState::Failed);
  }
}

// Used-up quota pauses the run with the call given up; the resume sends a new request and the
// run ends with the outcome of an uninterrupted run, one turn more.
TEST(RunEndToEnd, QuotaPauseResumesToTheSameAnswer) {
  for (RunKind kind : kAllKinds) {
    SCOPED_TRACE(run_kind_name(kind));
    const Baseline expected = baseline(kind);
    EndToEndWorld world(kind);
    world.begin();
    world.model().fail_call = {2, AccountErrorKind::AgentQuotaExceeded};
    auto paused = world.drive();
    ASSERT_TRUE(paused) << paused.error().detail;
    ASSERT_EQ(paused->kind, Outcome::Interrupted);
    EXPECT_EQ(paused->interruption, AgentRunInterruptionReason::QuotaInsufficient);
    resume_and_finish(world);
    ASSERT_EQ(world.model().keys.size(), expected.model_calls + 1);
    EXPECT_NE(world.model().keys[2], world.model().keys[1]);
    const Delivered delivered = delivered_by(world);
    EXPECT_EQ(delivered, delivered_alone(kind));
    EXPECT_FALSE(delivered.operations.empty() && delivered.citations.empty());
  }
}

// A coverage run whose turns run out before the coverage closes ends budget exhausted; the
// continuation under a new budget carries the mapped work over and answers as one run would.
TEST(RunEndToEnd, CoverageRunContinuedAfterItsBudgetAnswersTheSame) {
  const Baseline expected = baseline(RunKind::CoverageAnswer);
  EndToEndWorld world(RunKind::CoverageAnswer);
  core::DocumentAgentBudget small = core::kDocumentAgentHardLimits;
  small.max_model_turns = 2;
  const std::string first = world.begin(small);
  auto exhausted = world.drive();
  ASSERT_TRUE(exhausted) << exhausted.error().detail;
  ASSERT_EQ(exhausted->kind, Outcome::BudgetExhausted);
  const std::size_t spent = world.model().keys.size();
  ASSERT_GT(spent, 0u);
  ASSERT_LT(spent, expected.model_calls);

  auto next = continue_document_loop_run(world.context(), first, core::kDocumentAgentHardLimits);
  ASSERT_TRUE(next) << next.error().detail;
  world.follow_run(*next);
  auto answered = world.drive();
  ASSERT_TRUE(answered) << answered.error().detail;
  EXPECT_EQ(answered->kind, Outcome::AnswerReady);
  EXPECT_EQ(world.model().keys.size(), expected.model_calls);
  EXPECT_EQ(delivered_by(world), delivered_alone(RunKind::CoverageAnswer));
  const storage::TaskDetail detail = world.detail();
  ASSERT_TRUE(detail.document_answer);
  EXPECT_EQ(detail.document_answer->actual_model_calls, expected.model_calls);
}

// Each crash test runs for every kind of run.
class RunEndToEndCrash : public ::testing::TestWithParam<RunKind> {};

// A crash right after each stored action (the sink is asked before every action), and one
// between the loop's last step and the finalisation: the start-up recovery interrupts the run,
// the task runtime resumes it, and the run ends stored exactly as without the crash.
TEST_P(RunEndToEndCrash, AfterEveryStoredActionTheResumedRunEndsTheSame) {
  const RunKind kind = GetParam();
  const Baseline expected = baseline(kind);
  ASSERT_GT(expected.asks, 3u);
  for (std::size_t ask = 1; ask <= expected.asks + 1; ++ask) {
    SCOPED_TRACE("crash at ask " + std::to_string(ask));
    EndToEndWorld world(kind);
    world.begin();
    if (ask <= expected.asks) {
      world.sink().crash_at_ask = ask;
    } else {
      world.crash_before_finalization();
    }
    ASSERT_TRUE(world.drive_until_crash());
    world.recover_after_crash();
    ASSERT_EQ(world.stored().run.state, AgentRunState::Interrupted);
    EXPECT_EQ(world.detail().task.status, core::TaskState::Paused);
    resume_and_finish(world);
    EXPECT_EQ(world.stored_outcome(), expected.outcome);
  }
}

// A crash between the two writes of a model call: the call is prepared but was never sent. The
// resumed run sends it as its first sending (no uncertain call, no retry needed) and ends the
// same.
TEST_P(RunEndToEndCrash, BetweenPreparingAndSendingTheCallIsSentOnResume) {
  const RunKind kind = GetParam();
  const Baseline expected = baseline(kind);
  ASSERT_EQ(expected.asks_before_model_calls.size(), expected.model_calls);
  ASSERT_EQ(expected.request_hashes.size(), expected.model_calls);
  for (std::size_t call = 0; call < expected.model_calls; ++call) {
    SCOPED_TRACE("crash after preparing model call " + std::to_string(call + 1));
    EndToEndWorld world(kind);
    world.begin();
    world.sink().crash_at_ask = expected.asks_before_model_calls[call];
    ASSERT_TRUE(world.drive_until_crash());
    ASSERT_TRUE(world.waits_for_an_unprepared_model_call());
    ASSERT_EQ(world.model().keys.size(), call);
    world.prepare_then_crash(expected.request_hashes[call]);
    const std::string key = world.stored().checkpoint.prepared_model_call->idempotency_key;
    world.recover_after_crash();
    ASSERT_EQ(world.stored().run.interruption->reason, AgentRunInterruptionReason::ClientRestarted);
    resume_and_finish(world);
    ASSERT_GT(world.model().keys.size(), call);
    EXPECT_EQ(world.model().keys[call], key);
    EXPECT_EQ(world.stored_outcome(), expected.outcome);
  }
}

// A crash while a model call is out: the store knows the call was sent, not whether the model
// processed it. The run stays interrupted as uncertain until the retry is asked for; the retry
// sends the very same idempotency key, and the run ends as without the crash.
TEST_P(RunEndToEndCrash, BetweenDispatchAndReplyTheRetrySendsTheSameKey) {
  const RunKind kind = GetParam();
  const Baseline expected = baseline(kind);
  for (std::size_t call = 1; call <= expected.model_calls; ++call) {
    SCOPED_TRACE("crash in model call " + std::to_string(call));
    EndToEndWorld world(kind);
    world.begin();
    world.model().crash_at_call = call;
    ASSERT_TRUE(world.drive_until_crash());
    const std::string sent = world.model().keys.back();
    world.recover_after_crash();
    const storage::StoredAgentRun interrupted = world.stored();
    ASSERT_EQ(interrupted.run.state, AgentRunState::Interrupted);
    ASSERT_EQ(interrupted.run.interruption->reason, AgentRunInterruptionReason::ModelCallUncertain);

    // Driving the interrupted run sends nothing.
    auto idle = world.drive();
    ASSERT_TRUE(idle) << idle.error().detail;
    EXPECT_EQ(idle->kind, Outcome::Interrupted);
    EXPECT_EQ(world.model().keys.size(), call);

    resume_and_finish(world);
    ASSERT_GT(world.model().keys.size(), call);
    EXPECT_EQ(world.model().keys[call], sent);
    EXPECT_EQ(world.stored_outcome(), expected.outcome);
  }
}

// Abandoning the uncertain answer instead replaces the call: a new key goes out, and the given
// up call still counts as a turn the model may have spent.
TEST_P(RunEndToEndCrash, BetweenDispatchAndReplyAbandoningSendsANewKey) {
  const RunKind kind = GetParam();
  const Baseline expected = baseline(kind);
  EndToEndWorld world(kind);
  world.begin();
  world.model().crash_at_call = 1;
  ASSERT_TRUE(world.drive_until_crash());
  const std::string sent = world.model().keys.back();
  world.recover_after_crash();

  auto abandoned = abandon_uncertain_model_response(world.context(), world.run_id());
  ASSERT_TRUE(abandoned) << abandoned.error().detail;
  auto outcome = world.drive();
  ASSERT_TRUE(outcome) << outcome.error().detail;
  EXPECT_EQ(outcome->kind, expected_outcome(kind));
  ASSERT_EQ(world.model().keys.size(), expected.model_calls + 1);
  EXPECT_NE(world.model().keys[1], sent);
  EXPECT_EQ(world.stored().run.model_turns, expected.model_calls + 1);
}

std::string kind_param_name(const ::testing::TestParamInfo<RunKind>& param) {
  return run_kind_name(param.param);
}
INSTANTIATE_TEST_SUITE_P(Runs, RunEndToEndCrash, ::testing::ValuesIn(kAllKinds), kind_param_name);

}  // namespace
}  // namespace orbel::desktop::agent::testing
