#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/loop/batch_test_support.hpp"
#include "agent/runner/coverage_works.hpp"

namespace orbel::desktop::agent {
namespace {

using core::AgentRunState;
using core::JsonObject;
using core::JsonValue;
using storage::AgentRunEventType;
using storage::StoredAgentRun;
using OutcomeKind = DocumentLoopStepOutcome::Kind;
using testing::CoverageRun;
using testing::EditRun;
using testing::last_event;
using testing::RecordingBatchSink;
using testing::runtime_of;
using testing::tool_call;

const auto kReadB1 = tool_call("c1", "read_blocks", R"({"blockIds":["b1"]})");
const auto kReadB2 = tool_call("c2", "read_blocks", R"({"blockIds":["b2"]})");
const auto kReadHidden = tool_call("c1", "read_blocks", R"({"blockIds":["bx"]})");
const auto kFinish = tool_call("c1", "finish_without_changes",
                               R"({"reason":"already tidy","status":"no_changes_needed"})");

std::string describe(const RunnerResult<LoopAction>& action) {
  if (!action) return std::string(runner_error_kind_name(action.error().kind));
  if (const auto* outcome = std::get_if<DocumentLoopStepOutcome>(&*action)) {
    return std::string(loop_outcome_kind_name(outcome->kind));
  }
  return "continue";
}

JsonValue completed(std::string_view id, std::string_view name, std::string_view code) {
  return JsonValue(JsonObject{{"resultCode", JsonValue(code)},
                              {"toolCallId", JsonValue(id)},
                              {"toolName", JsonValue(name)}});
}

TEST(ToolBatch, RecordsOneCallWithItsResultCodeAndFailureCount) {
  struct Case {
    const char* what;
    core::DocumentAgentModelToolCall call;
    std::uint8_t failures_before;
    const char* code;
    std::uint8_t failures_after;
  };
  const std::vector<Case> cases{
      {"a success resets the count", kReadB1, 2, "ok", 0},
      {"a block outside the read scope", kReadHidden, 0, "OBJECT_NOT_IN_SCOPE", 1},
      // Stored arguments that do not decode are the call's failed result, so the run moves on.
      {"arguments that do not decode", tool_call("c1", "read_blocks", R"({"blockIds":"b1"})"), 1,
       "TOOL_ARGUMENTS_INVALID", 2},
      {"a member the tool does not know",
       tool_call("c1", "read_blocks", R"({"blockIds":["b1"],"limit":3})"), 0,
       "TOOL_ARGUMENTS_INVALID", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EditRun world;
    const StoredAgentRun before = world.executing({c.call}, c.failures_before);
    RecordingBatchSink sink;
    auto action = run_tool_batch(world.context(), before, world.runtime(), sink);
    ASSERT_EQ(describe(action), "continue");

    const StoredAgentRun stored = world.stored();
    EXPECT_EQ(std::get<StoredAgentRun>(*action), stored);
    EXPECT_EQ(stored.run.state, AgentRunState::ToolExecuting);
    EXPECT_EQ(stored.run.tool_calls, before.run.tool_calls + 1);
    EXPECT_EQ(stored.checkpoint.next_tool_call_index, 1u);
    EXPECT_EQ(last_event(stored).event_type, AgentRunEventType::ToolCallCompleted);
    EXPECT_EQ(last_event(stored).payload, completed("c1", "read_blocks", c.code));
    const core::DocumentAgentRuntimeCheckpoint runtime = runtime_of(stored);
    EXPECT_EQ(runtime, world.runtime());
    ASSERT_TRUE(runtime.pending_exchange->results[0]);
    EXPECT_EQ(tool_result_code(*runtime.pending_exchange->results[0]), c.code);
    EXPECT_EQ(runtime.consecutive_tool_failures, c.failures_after);
    EXPECT_TRUE(sink.reports.empty());
  }
}

TEST(ToolBatch, RunsTheFirstCallWithoutAResultAndStopsBeforeTheNext) {
  EditRun world;
  StoredAgentRun stored = world.executing({kReadB1, kReadB2});
  RecordingBatchSink sink;
  ASSERT_EQ(describe(run_tool_batch(world.context(), stored, world.runtime(), sink)), "continue");
  stored = world.stored();
  EXPECT_EQ(stored.checkpoint.next_tool_call_index, 1u);

  sink.stop = true;
  core::DocumentAgentRuntimeCheckpoint runtime = runtime_of(stored);
  auto action = run_tool_batch(world.context(), stored, runtime, sink);
  ASSERT_EQ(describe(action), "Cancelled");
  EXPECT_EQ(std::get<DocumentLoopStepOutcome>(*action).run_id, "run-1");

  const StoredAgentRun cancelled = world.stored();
  EXPECT_EQ(cancelled.run.state, AgentRunState::Cancelled);
  EXPECT_EQ(cancelled.run.tool_calls, 1u);
  EXPECT_EQ(last_event(cancelled).event_type, AgentRunEventType::StateChanged);
  EXPECT_TRUE(last_event(cancelled).payload.is_null());
  const std::vector<std::optional<std::string>> results =
      runtime_of(cancelled).pending_exchange->results;
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
}

TEST(ToolBatch, ATerminalCallIsStoredAndOnlyTheNextActionSettlesIt) {
  EditRun world;
  StoredAgentRun stored = world.executing({kFinish});
  RecordingBatchSink sink;
  ASSERT_EQ(describe(run_tool_batch(world.context(), stored, world.runtime(), sink)), "continue");
  stored = world.stored();
  EXPECT_EQ(stored.run.state, AgentRunState::ToolExecuting);
  core::DocumentAgentRuntimeCheckpoint runtime = runtime_of(stored);
  ASSERT_TRUE(runtime.pending_exchange->terminal);

  auto action = run_tool_batch(world.context(), stored, runtime, sink);
  ASSERT_EQ(describe(action), "NoChangesNeeded");
  EXPECT_EQ(std::get<DocumentLoopStepOutcome>(*action).reason, "already tidy");
  const StoredAgentRun settled = world.stored();
  EXPECT_EQ(settled.run.state, AgentRunState::CompletedNoChange);
  EXPECT_EQ(settled.run.tool_calls, 1u);
  EXPECT_EQ(last_event(settled).payload,
            JsonValue(JsonObject{{"terminalKind", JsonValue("no_changes_needed")}}));
  // The exchange stays with its terminal action, which the settled run still reports.
  EXPECT_EQ(runtime_of(settled).pending_exchange, runtime.pending_exchange);
}

TEST(ToolBatch, RefusesACursorThatDoesNotFitTheExchange) {
  EditRun world;
  StoredAgentRun stored = world.executing({kReadB1});
  RecordingBatchSink sink;
  struct Case {
    const char* what;
    std::optional<std::uint64_t> cursor;
    bool exchange;
  };
  for (const Case& c : std::vector<Case>{{"no cursor", std::nullopt, true},
                                         {"a cursor past the calls", 2, true},
                                         {"no pending exchange", 0, false}}) {
    StoredAgentRun changed = stored;
    changed.checkpoint.next_tool_call_index = c.cursor;
    core::DocumentAgentRuntimeCheckpoint runtime = runtime_of(stored);
    if (!c.exchange) runtime.pending_exchange.reset();
    EXPECT_EQ(describe(run_tool_batch(world.context(), changed, runtime, sink)),
              "RuntimeInvariant")
        << c.what;
  }
  EXPECT_EQ(world.stored(), stored);
}

// ---------------------------------------------------------------------------------------------

class CoverageBatchTest : public ::testing::Test, protected CoverageRun {
 protected:
  // The first fragment of unit 0 holds the task's name at its start ("张三", 6 bytes).
  std::vector<core::CoverageFragmentWork> first_fragment() const { return {works_of(0)[0]}; }

  // A relevant map of the first work whose evidence covers the name.
  core::DocumentAgentModelToolCall name_map(const std::vector<core::CoverageFragmentWork>& works) {
    const std::size_t at = workspace().contents[0].units[0].fragments[0].text.find("张三");
    return map_call(works, R"(,"relevance":"relevant","claims":["张三同意"],"evidence":[)"
                           R"({"byteStart":)" +
                               std::to_string(at) + R"(,"byteEnd":)" + std::to_string(at + 6) +
                               "}]");
  }
};

TEST_F(CoverageBatchTest, AnAcceptedMapIsStoredWithItsLedgerAndReportedOnce) {
  const auto works = first_fragment();
  const StoredAgentRun stored = executing(core::CoverageMapBatch{works}, {name_map(works)});
  const std::string ledger_before = stored_ledger().ledger_hash;
  RecordingBatchSink sink;
  ASSERT_EQ(describe(run_tool_batch(context(), stored, runtime(), sink)), "continue");

  const StoredAgentRun recorded = this->stored();
  const core::DocumentAgentRuntimeCheckpoint checkpoint = runtime_of(recorded);
  EXPECT_EQ(last_event(recorded).payload, completed("call-map", "submit_fragment_maps", "ok"));
  ASSERT_EQ(checkpoint.coverage_runtime->fragment_digests.size(), 1u);
  const core::CoverageLedger ledger = stored_ledger();
  EXPECT_NE(ledger.ledger_hash, ledger_before);
  EXPECT_EQ(checkpoint.coverage_ledger_hash, ledger.ledger_hash);
  ASSERT_EQ(sink.reports.size(), 1u);
  EXPECT_EQ(sink.reports[0].total_units, 2u);
  EXPECT_EQ(sink.reports[0].covered_units, 0u);
  EXPECT_EQ(sink.reports[0], summarize_coverage_ledger(ledger));
}

TEST_F(CoverageBatchTest, AFailedMapChangesNeitherLedgerNorDigests) {
  const auto works = first_fragment();
  const StoredAgentRun stored =
      executing(core::CoverageMapBatch{works}, {map_call(works, R"(,"relevance":"perhaps")")});
  const std::string ledger_before = stored_ledger().ledger_hash;
  RecordingBatchSink sink;
  ASSERT_EQ(describe(run_tool_batch(context(), stored, runtime(), sink)), "continue");

  const StoredAgentRun recorded = this->stored();
  const core::DocumentAgentRuntimeCheckpoint checkpoint = runtime_of(recorded);
  EXPECT_EQ(last_event(recorded).payload,
            completed("call-map", "submit_fragment_maps", "TOOL_ARGUMENTS_INVALID"));
  EXPECT_EQ(checkpoint.consecutive_tool_failures, 1);
  EXPECT_TRUE(checkpoint.coverage_runtime->fragment_digests.empty());
  EXPECT_EQ(stored_ledger().ledger_hash, ledger_before);
  EXPECT_EQ(checkpoint.coverage_ledger_hash, ledger_before);
  EXPECT_TRUE(sink.reports.empty());
}

}  // namespace
}  // namespace orbel::desktop::agent
