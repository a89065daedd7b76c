// The "agent-task-progress" payload bytes and what each emitter sends.

#include "task_runtime/gate/progress_events_internal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/shell/events.hpp"
#include "task_runtime/gate/progress_sink_internal.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using core::TaskEntryPoint;

// The largest attempt number shows two things: that the payload writes all its digits, and that
// announcing the next attempt stops at this value instead of overflowing.
constexpr std::int64_t kMaxAttempt = std::numeric_limits<std::int64_t>::max();

// Unwraps the result without checking it, so callers must pass a valid time, with the fraction in
// nanoseconds.
core::Timestamp at(std::int64_t seconds, std::uint32_t nanos) {
  return *core::Timestamp::from_unix(seconds, nanos);
}

// 2026-12-16T10:00:00Z
constexpr std::int64_t kNoon = 1797415200;

// Whole strings are compared, so the order of members counts as well as their values. The cases
// cover fractions of zero, three, six and nine digits: 120'000'000 ns becomes .120, 5'000 becomes
// .000005 and 1 becomes .000000001. A count of 0 is still written; only an absent one is left out.
TEST(AgentTaskProgressPayload, MembersInOrderWithAbsentCountsLeftOut) {
  struct Case {
    AgentTaskProgressEvent event;
    std::string json;
  };
  const std::vector<Case> cases = {
      {{"t-1", TaskEntryPoint::Document, 3, AgentTaskStage::Analyzing, 2u, 7u, at(kNoon, 0)},
       R"({"taskId":"t-1","entryPoint":"document","attempt":3,"stage":"analyzing",)"
       R"("completedUnits":2,"totalUnits":7,"occurredAt":"2026-12-16T10:00:00Z"})"},
      {{"t-2", TaskEntryPoint::Inline, 1, AgentTaskStage::AwaitingReview, std::nullopt,
        std::nullopt, at(kNoon, 120'000'000)},
       R"({"taskId":"t-2","entryPoint":"inline","attempt":1,"stage":"awaitingReview",)"
       R"("occurredAt":"2026-12-16T10:00:00.120Z"})"},
      {{"t-3", TaskEntryPoint::Workspace, kMaxAttempt, AgentTaskStage::AnswerReady, std::nullopt,
        std::nullopt, at(kNoon, 1)},
       R"({"taskId":"t-3","entryPoint":"workspace","attempt":9223372036854775807,)"
       R"("stage":"answerReady","occurredAt":"2026-12-16T10:00:00.000000001Z"})"},
      {{"t-\"4\"", TaskEntryPoint::Inline, 0, AgentTaskStage::Queued, 0u, 4'294'967'295u,
        at(kNoon, 5'000)},
       R"({"taskId":"t-\"4\"","entryPoint":"inline","attempt":0,"stage":"queued",)"
       R"("completedUnits":0,"totalUnits":4294967295,"occurredAt":"2026-12-16T10:00:00.000005Z"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serialize_agent_task_progress_event(c.event), c.json);
  }
}

TEST(AgentTaskProgressPayload, StageTexts) {
  const std::vector<std::string_view> expected = {"queued",         "preparing",   "analyzing",
                                                  "generating",     "streaming",   "validating",
                                                  "awaitingReview", "answerReady", "failed"};
  // The index is cast to the enum, so the list must follow the order of the enum's values. A stage
  // inserted in the middle shifts the later texts and fails here, while one appended at the end is
  // not covered until the list grows.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(agent_task_stage_text(static_cast<AgentTaskStage>(i)), expected[i]);
  }
}

class ProgressEmitters : public ::testing::Test {
 protected:
  ProgressEmitters() : clock_(at(kNoon, 0)), events_{bus_, clock_} {}

  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& e : bus_.log()) {
      // EXPECT is used because a fatal ASSERT needs a function that returns void, and this one
      // returns the payloads.
      EXPECT_EQ(e.event, kAgentTaskProgressEvent);
      EXPECT_FALSE(e.target) << "sent to every window";
      out.push_back(e.payload_json);
    }
    return out;
  }

  static core::TaskRecord record(std::int64_t attempt) {
    core::TaskRecord task;
    task.task_id = "t-1";
    task.entry_point = TaskEntryPoint::Document;
    task.attempt = attempt;
    return task;
  }

  shell::EventBus bus_;
  core::FakeClock clock_;
  // Declared after the bus and the clock, since members are built in order of declaration and this
  // one is made from both.
  AgentTaskEvents events_;
};

TEST_F(ProgressEmitters, TheQueuedEventAnnouncesTheNextAttemptWithoutWrapping) {
  emit_agent_task_progress(events_, record(0));
  clock_.advance(1'000'000);
  // The first event turns stored attempt 0 into 1, but the maximum has no successor and is sent
  // unchanged. Advancing the clock by 1'000'000 ns moves the second time to .001.
  emit_agent_task_progress(events_, record(kMaxAttempt));
  EXPECT_EQ(payloads(),
            (std::vector<std::string>{
                R"({"taskId":"t-1","entryPoint":"document","attempt":1,"stage":"queued",)"
                R"("occurredAt":"2026-12-16T10:00:00Z"})",
                R"({"taskId":"t-1","entryPoint":"document","attempt":9223372036854775807,)"
                R"("stage":"queued","occurredAt":"2026-12-16T10:00:00.001Z"})"}));
}

TEST_F(ProgressEmitters, UnitCountsAreClampedAndStagesCarryNone) {
  // The total comes before the completed count in the arguments, the reverse of the payload. Both
  // values here exceed 32 bits and become 4294967295; a plain narrowing of 2^40 or 2^32 would give
  // 0.
  emit_resource_task_progress(events_, "t-1", TaskEntryPoint::Document, 2, std::uint64_t{1} << 40,
                              4'294'967'296);
  // 4294967295 is the largest value that fits and passes unchanged, and the differing 12 shows
  // which argument is which.
  emit_resource_task_progress(events_, "t-1", TaskEntryPoint::Document, 2, 4'294'967'295, 12);
  emit_agent_task_stage(events_, "t-1", TaskEntryPoint::Inline, 2, AgentTaskStage::Validating);
  EXPECT_EQ(payloads(),
            (std::vector<std::string>{
                R"({"taskId":"t-1","entryPoint":"document","attempt":2,"stage":"analyzing",)"
                R"("completedUnits":4294967295,"totalUnits":4294967295,)"
                R"("occurredAt":"2026-12-16T10:00:00Z"})",
                R"({"taskId":"t-1","entryPoint":"document","attempt":2,"stage":"analyzing",)"
                R"("completedUnits":12,"totalUnits":4294967295,)"
                R"("occurredAt":"2026-12-16T10:00:00Z"})",
                R"({"taskId":"t-1","entryPoint":"inline","attempt":2,"stage":"validating",)"
                R"("occurredAt":"2026-12-16T10:00:00Z"})"}));
}

TEST_F(ProgressEmitters, AFailedEmissionIsDroppedAndTheNextOneGoesOut) {
  // Makes the next emission fail. The emitter returns nothing and must not throw, so the
  // "preparing" event is simply lost.
  bus_.fail_emits(1);
  emit_agent_task_stage(events_, "t-1", TaskEntryPoint::Inline, 1, AgentTaskStage::Preparing);
  emit_agent_task_stage(events_, "t-1", TaskEntryPoint::Inline, 1, AgentTaskStage::Generating);
  const auto sent = payloads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("stage":"generating")"), std::string::npos);
}

TEST_F(ProgressEmitters, TheStreamingNotifierEmitsOncePerAttemptWithTheAttemptBegunLater) {
  TaskEntryPoint entry = TaskEntryPoint::Inline;
  std::int64_t attempt = 0;
  // The notifier reads attempt when it fires, not when it is built, so the event carries 4 and not
  // 0. The variable must therefore outlive the notifier and its copies.
  auto notify = notify_streaming_once(events_, "t-1", entry, attempt);
  // The run begins its attempt after handing the callback to the model call.
  attempt = 4;
  // Copies share the fired-once state. Four threads make 25 calls each, half through the copy, and
  // the 100 calls together send one event.
  auto copy = notify;
  std::vector<std::thread> chunks;
  for (int i = 0; i < 4; ++i) {
    chunks.emplace_back([&, i] {
      for (int j = 0; j < 25; ++j) (i % 2 == 0 ? notify : copy)();
    });
  }
  // All threads must have ended before the log is read, or a late event could be missed.
  for (auto& t : chunks) t.join();
  EXPECT_EQ(payloads(),
            (std::vector<std::string>{
                R"({"taskId":"t-1","entryPoint":"inline","attempt":4,"stage":"streaming",)"
                R"("occurredAt":"2026-12-16T10:00:00Z"})"}));

  // The next attempt builds its own notifier, which streams once again.
  auto next = notify_streaming_once(events_, "t-1", entry, attempt);
  next();
  next();
  EXPECT_EQ(payloads().size(), 2u);
}

TEST_F(ProgressEmitters, TheLoopSinkReportsCoveredUnitsOfTheLedgerAndNeverStopsTheLoop) {
  AgentTaskProgressSink sink(events_, "t-1", 3, TaskEntryPoint::Document);
  agent::CoverageLedgerCounts counts;
  // All five counts differ, so the expected 2 and 9 can only come from the unit counts and not
  // from the fragments or failed entries.
  counts.covered_units = 2;
  counts.total_units = 9;
  counts.covered_fragments = 40;
  counts.total_fragments = 90;
  counts.failed_entries = 1;
  sink.report_progress(counts);
  EXPECT_FALSE(sink.stop_requested());
  EXPECT_EQ(payloads(),
            (std::vector<std::string>{
                R"({"taskId":"t-1","entryPoint":"document","attempt":3,"stage":"analyzing",)"
                R"("completedUnits":2,"totalUnits":9,"occurredAt":"2026-12-16T10:00:00Z"})"}));
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
