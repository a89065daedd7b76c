#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/loop/loop_test_support.hpp"
#include "orbel/storage/tasks/task_detail.hpp"

namespace orbel::desktop::agent::testing {
namespace {

using core::AgentRunState;
using core::JsonObject;
using core::JsonValue;
using storage::AgentRunEventType;
using Outcome = DocumentLoopStepOutcome::Kind;

const std::string kHashA(64, 'a');
constexpr std::int64_t kMinute = 60'000;

std::string task_last_error(LoopFixture& f) {
  auto detail = storage::get_task_detail(f.repository(), "t1");
  if (!detail) return "unreadable";
  return detail->task.last_error.value_or("");
}

// --- Active time -----------------------------------------------------------------------------

core::Timestamp minute(double m) {
  return *core::Timestamp::from_unix_millis(1'700'000'000'000 +
                                            static_cast<std::int64_t>(m * kMinute));
}

struct TimedEvent {
  AgentRunEventType type;
  JsonValue payload;
  double at;  // minutes after the start
};

// The active milliseconds the rule counts for these events at `now`: the largest budget that
// is already exhausted (a budget of 0 always is).
std::uint64_t active_ms(const std::vector<TimedEvent>& events, AgentRunState state, double now) {
  storage::StoredAgentRun stored;
  stored.run.started_at = minute(0);
  stored.run.state = state;
  for (const TimedEvent& e : events) {
    storage::AgentRunEvent event;
    event.event_type = e.type;
    event.payload = e.payload;
    event.created_at = minute(e.at);
    stored.events.push_back(event);
  }
  std::uint64_t low = 0;
  std::uint64_t high = 24 * 60 * kMinute;
  while (low < high) {
    const std::uint64_t mid = low + (high - low) / 2;
    stored.run.contract.budget.max_active_ms = mid;
    if (run_active_time_exhausted(stored, minute(now))) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low - 1;
}

TEST(ActiveTimeTest, OnlyTheRunsActiveStretchesCount) {
  const JsonValue pause(JsonObject{{"interruptionReason", "manual_pause"}});
  const JsonValue resumed(JsonObject{{"resumed", true}});
  const JsonValue identity(JsonObject{{"modelCallId", "k"}});
  struct Case {
    const char* name;
    std::vector<TimedEvent> events;
    AgentRunState state;
    double now;
    double active_minutes;
  };
  const std::vector<Case> cases = {
      {"no interruption: the whole life since the start",
       {{AgentRunEventType::RunCreated, nullptr, 0}, {AgentRunEventType::StateChanged, nullptr, 1}},
       AgentRunState::ModelWaiting,
       30,
       30},
      {"paused at 5, resumed at 60, now at 61",
       {{AgentRunEventType::StateChanged, pause, 5},
        {AgentRunEventType::StateChanged, resumed, 60}},
       AgentRunState::ModelWaiting,
       61,
       6},
      {"an uncertain call closes, its abandonment reopens",
       {{AgentRunEventType::ModelCallUncertain, identity, 2},
        {AgentRunEventType::UncertainResponseAbandoned, nullptr, 10}},
       AgentRunState::ModelWaiting,
       13,
       5},
      {"a resume while a segment is open does not restart it",
       {{AgentRunEventType::StateChanged, resumed, 4}},
       AgentRunState::ToolExecuting,
       9,
       9},
      {"an ended run does not count the time since its last event",
       {{AgentRunEventType::StateChanged, pause, 3}, {AgentRunEventType::StateChanged, resumed, 7}},
       AgentRunState::Failed,
       100,
       3},
      {"a reason that is not a string closes nothing",
       {{AgentRunEventType::StateChanged, JsonValue(JsonObject{{"interruptionReason", 1}}), 3}},
       AgentRunState::ModelWaiting,
       8,
       8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(active_ms(c.events, c.state, c.now),
              static_cast<std::uint64_t>(c.active_minutes * kMinute));
  }
}

TEST(ActiveTimeTest, ABudgetEqualToTheActiveTimeIsExhausted) {
  storage::StoredAgentRun stored;
  stored.run.started_at = minute(0);
  stored.run.state = AgentRunState::ModelWaiting;
  stored.run.contract.budget.max_active_ms = 10 * kMinute;
  EXPECT_TRUE(run_active_time_exhausted(stored, minute(10)));
  EXPECT_FALSE(run_active_time_exhausted(stored, *minute(10).add_nanos(-1'000'000)));
  // A clock behind the start counts nothing.
  EXPECT_FALSE(run_active_time_exhausted(stored, minute(-5)));
}

// --- Budget exhaustion and failure -----------------------------------------------------------

TEST(LoopSettlementTest, BudgetExhaustionGivesUpAPreparedCallButNotADispatchedOne) {
  {
    SCOPED_TRACE("no prepared call");
    LoopFixture f;
    const storage::StoredAgentRun stored = f.enter_model_waiting();
    auto outcome = exhaust_document_loop_budget(f.context(), stored, f.first_checkpoint());
    ASSERT_TRUE(outcome) << outcome.error().detail;
    EXPECT_EQ(outcome->kind, Outcome::BudgetExhausted);
    EXPECT_EQ(outcome->run_id, "run-1");
    const storage::StoredAgentRun after = f.stored();
    EXPECT_EQ(after.run.state, AgentRunState::BudgetExhausted);
    EXPECT_EQ(after.events.back().event_type, AgentRunEventType::StateChanged);
    EXPECT_TRUE(after.events.back().payload.is_null());
  }
  {
    SCOPED_TRACE("prepared, not dispatched");
    LoopFixture f;
    const storage::StoredAgentRun stored = f.prepared_call(kHashA, false);
    auto outcome = exhaust_document_loop_budget(f.context(), stored, f.first_checkpoint());
    ASSERT_TRUE(outcome) << outcome.error().detail;
    JsonValue expected = model_call_event_payload(*stored.checkpoint.prepared_model_call);
    expected.as_object().insert_or_assign("preparedCallAbandoned", true);
    EXPECT_EQ(f.stored().events.back().payload, expected);
    EXPECT_EQ(f.stored().run.state, AgentRunState::BudgetExhausted);
  }
  {
    SCOPED_TRACE("dispatched");
    LoopFixture f;
    const storage::StoredAgentRun stored = f.prepared_call(kHashA, true);
    EXPECT_EQ(kind_of(exhaust_document_loop_budget(f.context(), stored, f.first_checkpoint())),
              "RunTransitionRefused");
    EXPECT_EQ(f.stored(), stored);
  }
}

TEST(LoopSettlementTest, FailingARunLeavesTheGivenReasonOnTheTask) {
  {
    SCOPED_TRACE("without a reason");
    LoopFixture f;
    const storage::StoredAgentRun stored = f.enter_model_waiting();
    auto failed = fail_document_loop_run(f.context(), stored, f.first_checkpoint(), std::nullopt);
    ASSERT_TRUE(failed) << failed.error().detail;
    EXPECT_EQ(failed->run.state, AgentRunState::Failed);
    EXPECT_TRUE(failed->events.back().payload.is_null());
  }
  {
    SCOPED_TRACE("a prepared call and a BYOK reason");
    LoopFixture f;
    const storage::StoredAgentRun stored = f.prepared_call(kHashA, false);
    auto failed = fail_document_loop_run(f.context(), stored, f.first_checkpoint(),
                                         storage::TaskFailureReason::ByokRateLimited);
    ASSERT_TRUE(failed) << detail_of(failed);
    EXPECT_EQ(failed->run.state, AgentRunState::Failed);
    EXPECT_EQ(task_last_error(f), "BYOK_RATE_LIMITED");
    const JsonObject* payload = failed->events.back().payload.if_object();
    ASSERT_NE(payload, nullptr);
    EXPECT_TRUE(payload->contains("preparedCallAbandoned"));
  }
  {
    SCOPED_TRACE("an ended run");
    LoopFixture f;
    const storage::StoredAgentRun stored = f.enter_model_waiting();
    ASSERT_TRUE(fail_document_loop_run(f.context(), stored, f.first_checkpoint(), std::nullopt));
    const storage::StoredAgentRun ended = f.stored();
    EXPECT_EQ(
        kind_of(fail_document_loop_run(f.context(), ended, f.first_checkpoint(), std::nullopt)),
        "RunTransitionRefused");
  }
}

}  // namespace
}  // namespace orbel::desktop::agent::testing
