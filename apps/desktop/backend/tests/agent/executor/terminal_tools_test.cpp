// The plan, the terminal tools and the coverage acknowledgements.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "agent/runner/tool_state_checks_internal.hpp"
#include "executor_test_support.hpp"

namespace orbel::desktop::agent::testing {
namespace {

class TerminalToolsTest : public ExecutorFixture {};

TEST_F(TerminalToolsTest, UpdatePlanReplacesTheWholePlan) {
  state_.plan.assign(
      5, core::DocumentAgentPlanStep{"old", core::DocumentAgentPlanStepStatus::Pending});
  const ToolCallAnswer answer = run(
      "update_plan",
      R"({"steps":[{"step":"read","status":"completed"},{"step":"edit","status":"in_progress"},)"
      R"({"step":"submit","status":"pending"}]})");
  EXPECT_EQ(answer.text,
            R"({"ok":true,"result":{"steps":[{"status":"completed","step":"read"},)"
            R"({"status":"in_progress","step":"edit"},{"status":"pending","step":"submit"}]}})");
  ASSERT_EQ(state_.plan.size(), 3u);
  EXPECT_EQ(state_.plan[1].step, "edit");
  EXPECT_FALSE(answer.terminal);
}

TEST_F(TerminalToolsTest, SubmitProposalNeedsAChangedDraftAndKnownCitations) {
  EXPECT_EQ(outcome_of(run("submit_proposal", R"({"summary":"done","citationIds":[]})").text),
            "TOOL_STATE_INVALID");
  ASSERT_EQ(outcome_of(run("apply_draft_patch", replace_patch("d1-b0", "Alpha!"), "c1").text),
            "ok");

  const ToolCallAnswer first = run("submit_proposal", R"({"summary":"done","citationIds":[]})");
  EXPECT_EQ(first.text, R"({"ok":true,"result":{"citationCount":0,"operationCount":1,)"
                        R"("status":"proposal_ready"}})");
  ASSERT_TRUE(first.terminal);
  const auto& action = std::get<core::SubmitProposalAction>(*first.terminal);
  EXPECT_EQ(action.summary, "done");
  EXPECT_EQ(action.proposal_created_at, clock_.now());
  EXPECT_EQ(action.operations.size(), 1u);
  EXPECT_EQ(action.proposal_id.size(), 36u);
  EXPECT_EQ(action.proposal_id[14], '7');

  const ToolCallAnswer second = run("submit_proposal", R"({"summary":"done","citationIds":[]})");
  ASSERT_TRUE(second.terminal);
  EXPECT_NE(std::get<core::SubmitProposalAction>(*second.terminal).proposal_id, action.proposal_id);

  // A citation id the run never handed out is refused, even one shaped like a real one.
  state_.citation_candidates.push_back({"cit-1", "s1", "s1-c0", "s1.md", std::nullopt, std::nullopt,
                                        "chunk 0", std::string(64, 'a')});
  EXPECT_EQ(
      outcome_of(
          run("submit_proposal", R"({"summary":"done","citationIds":["cit-1","cit-2"]})").text),
      "OBJECT_NOT_IN_SCOPE");
  const ToolCallAnswer cited =
      run("submit_proposal", R"({"summary":"done","citationIds":["cit-1"]})");
  EXPECT_EQ(member(result_of(cited.text), "citationCount"), core::JsonValue(1)) << cited.text;
  ASSERT_TRUE(cited.terminal);
  EXPECT_EQ(std::get<core::SubmitProposalAction>(*cited.terminal).citation_ids,
            std::vector<std::string>{"cit-1"});
}

TEST_F(TerminalToolsTest, FinishWithoutChangesLooksAtTheDraftOnlyForNoChanges) {
  struct Case {
    bool changed;
    std::string status;
    std::string outcome;
    std::size_t terminal_index;  // of the action's variant; unused when refused
  };
  const std::vector<Case> cases = {
      {false, "no_changes_needed", "ok", 2},
      {false, "insufficient_context", "ok", 3},
      {true, "no_changes_needed", "TOOL_STATE_INVALID", 0},
      {true, "insufficient_context", "ok", 3},
  };
  const core::DocumentAgentToolState untouched = state_;
  for (const Case& c : cases) {
    state_ = untouched;
    if (c.changed) {
      ASSERT_EQ(outcome_of(run("apply_draft_patch", replace_patch("d1-b0", "x"), "c1").text), "ok");
    }
    const ToolCallAnswer answer =
        run("finish_without_changes", R"({"status":")" + c.status + R"(","reason":" all good "})");
    EXPECT_EQ(outcome_of(answer.text), c.outcome) << c.status << c.changed;
    if (c.outcome != "ok") {
      EXPECT_FALSE(answer.terminal);
      continue;
    }
    EXPECT_EQ(member(result_of(answer.text), "status"), core::JsonValue(c.status));
    ASSERT_TRUE(answer.terminal);
    EXPECT_EQ(answer.terminal->index(), c.terminal_index);
    const std::string reason =
        c.terminal_index == 2
            ? std::get<core::CompleteNoChangesAction>(*answer.terminal).reason
            : std::get<core::PauseInsufficientContextAction>(*answer.terminal).reason;
    EXPECT_EQ(reason, "all good");
  }
}

// What the executor hands the runner must pass the check a resumed run applies to a recorded
// action, and stop passing once the draft moved on.
TEST_F(TerminalToolsTest, ActionsMatchTheirCallsUntilTheDraftMoves) {
  const std::string finish = R"({"status":"no_changes_needed","reason":"fine as it is"})";
  const ToolCallAnswer finished = run("finish_without_changes", finish, "f1");
  ASSERT_TRUE(finished.terminal) << finished.text;
  EXPECT_TRUE(terminal_action_matches_call(
      state_, tool_call("finish_without_changes", finish, "f1"), offered_, *finished.terminal));

  ASSERT_EQ(outcome_of(run("apply_draft_patch", replace_patch("d1-b0", "Alpha!"), "c1").text),
            "ok");
  EXPECT_FALSE(terminal_action_matches_call(
      state_, tool_call("finish_without_changes", finish, "f1"), offered_, *finished.terminal));

  const std::string submit = R"({"summary":"tidied","citationIds":[]})";
  const ToolCallAnswer proposed = run("submit_proposal", submit, "s1");
  ASSERT_TRUE(proposed.terminal) << proposed.text;
  EXPECT_TRUE(terminal_action_matches_call(state_, tool_call("submit_proposal", submit, "s1"),
                                           offered_, *proposed.terminal));
  ASSERT_EQ(outcome_of(run("apply_draft_patch", replace_patch("d1-b1", "More"), "c2").text), "ok");
  EXPECT_FALSE(terminal_action_matches_call(state_, tool_call("submit_proposal", submit, "s1"),
                                            offered_, *proposed.terminal));
}

TEST_F(TerminalToolsTest, CoverageToolsAreAcknowledgedWithTheirCount) {
  const std::string hash = "sha256:" + std::string(64, 'a');
  const std::string map = R"({"resourceId":"r:000","unitId":"u:000:000","fragmentId":)"
                          R"("f:000:000:000","expectedFragmentHash":")" +
                          hash + R"(","relevance":"no_match"})";
  const std::string map2 = R"({"resourceId":"r:000","unitId":"u:000:000","fragmentId":)"
                           R"("f:000:000:001","expectedFragmentHash":")" +
                           hash + R"(","relevance":"no_match"})";
  const core::DocumentAgentToolState before = state_;
  const ToolCallAnswer maps =
      run("submit_fragment_maps", R"({"results":[)" + map + "," + map2 + "]}");
  EXPECT_EQ(maps.text,
            R"({"ok":true,"result":{"resultCount":2,"status":"fragment_maps_received"}})");
  const ToolCallAnswer units =
      run("finalize_coverage_units",
          R"({"results":[{"resourceId":"r:000","unitId":"u:000:000","status":"no_match",)"
          R"("summary":"nothing","fragmentDigestIds":["fd_)" +
              std::string(64, 'b') + R"("]}]})");
  EXPECT_EQ(units.text,
            R"({"ok":true,"result":{"resultCount":1,"status":"coverage_units_finalized"}})");
  EXPECT_FALSE(maps.terminal);
  EXPECT_FALSE(units.terminal);
  EXPECT_EQ(state_, before);
}

}  // namespace
}  // namespace orbel::desktop::agent::testing
