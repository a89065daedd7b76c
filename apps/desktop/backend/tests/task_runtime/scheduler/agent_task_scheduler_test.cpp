// The scheduler job and the queued-task runner with fake task runs and a fake access helper, on
// a headless application with an in-memory workspace of stored tasks.

#include "task_runtime/scheduler/agent_task_scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/stored_workspace.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "shared/commands_test_support.hpp"
#include "task_runtime/gate/agent_runtime_gate_internal.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using agent::testing::must;
using commands::CommandError;
using commands::Result;
using core::TaskState;
using storage::TaskDetail;
using testing::eventually;
using testing::recorded_diagnostics;

// The text the scheduler stores on a task it has to fail itself. A run that stored its own failure
// keeps its own text instead.
constexpr std::string_view kUnavailable = "Agent 执行线程暂时不可用，请重试。";

// Drives the scheduler over real task storage while the test decides what happens inside a job.
// `refusal_` stops a job in the access helper before its body, and `behaviour_` replaces what a
// run does. Spawned jobs run on other threads, so what they write here is either atomic or guarded
// by `mutex_`.
class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() {
    auto repository = must(storage::open_memory_database(clock_));
    // The repository moves into the application here; from now on it is reached through `state_`
    // and its lock.
    app().manage<commands::AppState>(commands::AppStateParts{std::move(repository), "/sources"});
    state_ = app().try_state<commands::AppState>();
    {
      // The lock lives in its own block, so it is released before the rest of the setup.
      auto repo = state_->document_repository.lock();
      document_ = agent::testing::store_paragraph_document(
          **repo, clock_, "d1", (*repo)->default_workspace_id(), {"alpha", "beta"});
    }
    // The helper lets every job through unless a test refuses it, and hands the body the runs.
    app().manage<AgentTaskSchedulerState>(AgentTaskSchedulerState{
        [this](commands::AppState&, const QueuedTaskBody& body) -> Result<TaskDetail> {
          // Counted before the refusal check, so zero means that the job did not get as far as the
          // helper.
          ++helper_calls_;
          if (refusal_) return std::unexpected(*refusal_);
          return body(runs_);
        }});
    // Filled in after the helper was registered, which works because the helper reads `runs_`
    // through `this` when a job calls it.
    runs_.conversation = recording("conversation");
    runs_.intent = recording("intent");
    runs_.edit = recording("edit");
  }

  shell::App& app() { return running_.app(); }

  // A queued Fast Edit task writing the first block of d1.
  void store_queued_task(const std::string& task_id) {
    // Status and execution mode are not set, so the task depends on the record's defaults for
    // being queued and a fast edit.
    core::TaskRecord task;
    task.task_id = task_id;
    task.primary_document_id = document_.id;
    core::TaskScope& scope = task.scope;
    scope.task_id = task_id;
    scope.instruction = "tidy the notes";
    scope.level = core::ScopeLevel::Blocks;
    scope.read_scope.note_ids = {document_.id};
    // Both blocks are frozen for reading with their version and content hash, while the write
    // scope below names the first one alone.
    for (const core::Block& b : document_.blocks) {
      scope.read_scope.block_ids.push_back(b.id);
      scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    scope.read_scope.frozen_documents = {{document_.id, document_.revision}};
    scope.read_scope.frozen_at = clock_.now();
    scope.write_scope.note_ids = {document_.id};
    scope.write_scope.block_ids = {document_.blocks[0].id};
    // Has to follow the last change to the scope, or the stored hash would describe a different
    // one.
    task.scope_hash = core::task_scope_hash(scope);
    task.created_at = task.updated_at = clock_.now();
    auto repo = state_->document_repository.lock();
    task.workspace_id = (*repo)->default_workspace_id();
    // The first message repeats the instruction at sequence 0. Its ID is derived from the task ID,
    // so several tasks can be stored side by side.
    const core::TaskMessage first{"m-" + task_id,    task_id,        0, core::TaskMessageRole::User,
                                  scope.instruction, task.created_at};
    must(storage::create_task(**repo, task, first));
  }

  // Reads the task from storage again on each call, so a test sees what the job stored and not an
  // earlier copy. It takes the repository lock itself.
  TaskDetail task(const std::string& task_id) {
    auto repo = state_->document_repository.lock();
    return must(storage::get_task_detail(**repo, task_id));
  }

  // Begins the task's attempt the way a task run does.
  void begin_attempt(std::string_view task_id) {
    auto repo = state_->document_repository.lock();
    must(storage::begin_task_attempt(**repo, task_id, std::nullopt));
  }

  // A run that notes its name and the task, then does what the test set in `behaviour_`.
  AgentTaskRun recording(std::string name) {
    // The lambda copies the name, but reaches the fixture through `this` and looks up `behaviour_`
    // only when it runs, so a test can set that after construction.
    return [this, name](std::string_view task_id) -> Result<TaskDetail> {
      {
        // Held for the note alone. A run may then block in `behaviour_` while the test polls
        // `ran()`, which needs the same mutex. Noting first also records runs that go on to throw.
        std::lock_guard lock(mutex_);
        ran_.push_back(name + ":" + std::string(task_id));
      }
      if (behaviour_) return behaviour_(task_id);
      return task(std::string(task_id));
    };
  }

  std::vector<std::string> ran() {
    std::lock_guard lock(mutex_);
    return ran_;
  }

  // Gives the payloads in log order. The log covers the whole test, so counts add up over several
  // jobs.
  std::vector<std::string> updated_events() {
    std::vector<std::string> out;
    for (const auto& e : app().events().log()) {
      if (e.event != kAgentTaskUpdatedEvent) continue;
      EXPECT_FALSE(e.target) << "sent to every window";
      out.push_back(e.payload_json);
    }
    return out;
  }

  // Runs one job on this thread and answers the diagnostics it recorded.
  std::vector<diagnostics::DiagnosticEvent> run_job(const std::string& task_id,
                                                    AgentTaskJobKind kind) {
    return recorded_diagnostics([&] {
      run_agent_task_scheduler(AgentTaskSchedulerJob{&app(), task_id, kind});
    });
  }

  static void expect_scheduler_diagnostic(const std::vector<diagnostics::DiagnosticEvent>& events) {
    // Stops this helper before the indexing below if there is no event; the calling test goes on.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].category, "agent_task_scheduler");
    EXPECT_EQ(events[0].event_code, "background_task_failed");
    EXPECT_EQ(events[0].source, diagnostics::DiagnosticSource::NativeBackground);
    EXPECT_EQ(events[0].severity, diagnostics::DiagnosticSeverity::Error);
    EXPECT_FALSE(events[0].user_facing_code);
    EXPECT_FALSE(events[0].remote_service);
  }

  core::FakeClock clock_{*core::Timestamp::from_unix(1'797'415'200, 0)};
  // Points into the application owned by `running_` and owns nothing.
  commands::AppState* state_ = nullptr;
  core::Document document_;
  AgentTaskRuns runs_;
  std::function<Result<TaskDetail>(std::string_view)> behaviour_;
  std::optional<CommandError> refusal_;
  std::atomic<int> helper_calls_{0};
  std::mutex mutex_;
  std::vector<std::string> ran_;
  // Last, so that the application (and the jobs its runtime still runs) ends first.
  testing::RunningTestApp running_;
};

TEST_F(SchedulerTest, AQueuedTaskRunsWithTheRunOfItsJobKindAndEndsWithOneUpdate) {
  // Kinds 7 and 255 have no run of their own and end in the edit run, just as 2 does.
  const std::vector<std::pair<std::uint8_t, std::string>> kinds = {
      {0, "conversation"}, {1, "intent"}, {2, "edit"}, {7, "edit"}, {255, "edit"}};
  std::vector<std::string> expected_runs;
  std::vector<std::string> expected_events;
  for (const auto& [kind, run] : kinds) {
    const std::string id = "t-" + std::to_string(kind);
    store_queued_task(id);
    const auto diagnostics = run_job(id, static_cast<AgentTaskJobKind>(kind));
    // The fake run leaves its task queued and reports success, and that alone is not treated as a
    // failure.
    EXPECT_TRUE(diagnostics.empty());
    expected_runs.push_back(run + ":" + id);
    expected_events.push_back(R"({"taskId":")" + id + R"("})");
  }
  EXPECT_EQ(ran(), expected_runs);
  EXPECT_EQ(updated_events(), expected_events);
  EXPECT_EQ(state_->agent_slots.running(), 0u);
}

TEST_F(SchedulerTest, ATaskThatLeftTheQueueIsNotRunAndGetsOnlyTheUpdate) {
  store_queued_task("t-1");
  {
    // Cancelled and unlocked before the job starts, so the job meets a task that is no longer
    // queued.
    auto repo = state_->document_repository.lock();
    must(storage::cancel_task_record(**repo, "t-1"));
  }
  EXPECT_TRUE(run_job("t-1", AgentTaskJobKind::Conversation).empty());
  EXPECT_TRUE(ran().empty());
  EXPECT_EQ(task("t-1").task.status, TaskState::Cancelled);
  EXPECT_EQ(updated_events(), std::vector<std::string>{R"({"taskId":"t-1"})"});
}

TEST_F(SchedulerTest, ARefusedJobFailsTheStillQueuedTaskWithADiagnosticAndAnUpdate) {
  store_queued_task("t-1");
  refusal_ = commands::command_error("ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。");
  expect_scheduler_diagnostic(run_job("t-1", AgentTaskJobKind::Intent));
  EXPECT_TRUE(ran().empty());
  const TaskDetail after = task("t-1");
  EXPECT_EQ(after.task.status, TaskState::Failed);
  // The stored text is the scheduler's general one, not the message of the refusal.
  EXPECT_EQ(after.task.last_error, std::string(kUnavailable));
  // The task goes from queued to failed without an attempt having begun.
  EXPECT_EQ(after.task.attempt, 0);
  EXPECT_EQ(updated_events(), std::vector<std::string>{R"({"taskId":"t-1"})"});
  EXPECT_EQ(state_->agent_slots.running(), 0u);
}

TEST_F(SchedulerTest, TheFailurePathDropsItsOwnErrorsAndStillAnnouncesTheTask) {
  refusal_ = commands::command_error("ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。");
  // After a profile switch the task is not in the database now open.
  expect_scheduler_diagnostic(run_job("t-elsewhere", AgentTaskJobKind::Edit));
  EXPECT_EQ(updated_events(), std::vector<std::string>{R"({"taskId":"t-elsewhere"})"});

  // A poisoned "document repository" leaves the task as it is; its own diagnostic is recorded.
  store_queued_task("t-1");
  try {
    // The exception destroys this guard while unwinding, and that is what poisons the lock. An
    // ordinary release at the end of the block would not.
    auto repo = state_->document_repository.lock();
    throw orbel::Panic("holder failed half-way");
  } catch (const orbel::Panic&) {
  }
  // `refusal_` is still set from above, so the job fails first and then meets the poisoned lock
  // when it tries to mark the task as failed. That gives the order of the two events.
  const auto events = run_job("t-1", AgentTaskJobKind::Edit);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_code, "background_task_failed");
  EXPECT_EQ(events[1].event_code, "state_lock_poisoned");
  // One update from each of the two jobs in this test.
  EXPECT_EQ(updated_events().size(), 2u);
}

TEST_F(SchedulerTest, ARunThatStoredItsOwnFailureKeepsIt) {
  store_queued_task("t-1");
  behaviour_ = [this](std::string_view id) -> Result<TaskDetail> {
    // Takes and releases the repository lock itself, so it comes before the lock that this run
    // holds while it stores the failure.
    begin_attempt(id);
    auto repo = state_->document_repository.lock();
    must(storage::fail_task(**repo, id, "模型调用失败"));
    return std::unexpected(commands::command_error("AGENT_RATE_LIMITED", "模型调用失败"));
  };
  expect_scheduler_diagnostic(run_job("t-1", AgentTaskJobKind::Edit));
  const TaskDetail after = task("t-1");
  EXPECT_EQ(after.task.status, TaskState::Failed);
  // The run also returned an error, which takes the scheduler into its failure path. The task has
  // failed already, so the general text must not replace this one.
  EXPECT_EQ(after.task.last_error, "模型调用失败");
  EXPECT_EQ(updated_events().size(), 1u);
}

TEST_F(SchedulerTest, ARunThatPanicsFreesItsSlotFailsItsTaskAndStillAnnouncesIt) {
  struct Case {
    std::string task_id;
    bool begins_attempt;
    bool panics;  // else throws an ordinary exception
  };
  // The rows cover a break while the task is still queued, one after its attempt began, and one
  // with an ordinary exception in place of a panic.
  const std::vector<Case> cases = {
      {"before-begin", false, true},
      {"after-begin", true, true},
      {"throws", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task_id);
    store_queued_task(c.task_id);
    // Captures the row by reference, which holds because the job runs on this thread and ends
    // within the same pass of the loop.
    behaviour_ = [&](std::string_view id) -> Result<TaskDetail> {
      if (c.begins_attempt) begin_attempt(id);
      if (c.panics) throw orbel::Panic("task run broke");
      throw std::runtime_error("task run broke");
    };
    expect_scheduler_diagnostic(run_job(c.task_id, AgentTaskJobKind::Edit));
    EXPECT_EQ(state_->agent_slots.running(), 0u);
    const TaskDetail after = task(c.task_id);
    EXPECT_EQ(after.task.status, TaskState::Failed) << "never left queued or running";
    EXPECT_EQ(after.task.last_error, std::string(kUnavailable));
  }
  EXPECT_EQ(updated_events().size(), cases.size());

  // The gate still admits three.
  std::vector<AgentRuntimeSlot> held;
  // Keeping the slots in `held` makes the three exist at once; dropped one by one, they would pass
  // even with a single free slot. A slot leaked by a run above would leave fewer than three.
  for (int i = 0; i < 3; ++i) {
    auto slot = lock_agent_runtime(*state_);
    ASSERT_TRUE(slot.has_value());
    held.push_back(std::move(*slot));
  }
}

TEST_F(SchedulerTest, APoisonedGateFailsTheTaskWithoutRunningIt) {
  store_queued_task("t-1");
  state_->agent_slots.poison_for_testing();
  expect_scheduler_diagnostic(run_job("t-1", AgentTaskJobKind::Conversation));
  // The gate is entered before the helper, so a poisoned gate stops the job before any access
  // check. The repository still works, which lets the task be marked as failed.
  EXPECT_EQ(helper_calls_.load(), 0);
  EXPECT_EQ(task("t-1").task.status, TaskState::Failed);
  EXPECT_EQ(updated_events().size(), 1u);
}

TEST_F(SchedulerTest, AFourthSpawnedJobWaitsForASlotAndThenRuns) {
  for (int i = 0; i < 4; ++i) store_queued_task("t-" + std::to_string(i));
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> release{0};  // how many runs may finish
  std::atomic<int> finished{0};
  behaviour_ = [&](std::string_view id) -> Result<TaskDetail> {
    const int now = ++running;
    // Raises `most` to `now` without losing a higher value from another thread. If `seen` is 1 and
    // `now` is 2 while another run stores 3, the exchange fails, reloads `seen` as 3, and the loop
    // ends.
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Each run takes one ticket before it finishes.
    for (int ticket = finished.load();;) {
      // A ticket is free while fewer runs have finished than were released. With `release` at 1,
      // one run moves `finished` from 0 to 1, and the others then compare 1 with 1 and keep
      // waiting.
      if (ticket < release.load() && finished.compare_exchange_weak(ticket, ticket + 1)) break;
      ticket = finished.load();
      std::this_thread::yield();
    }
    // Counted down before the run returns and its slot is freed, so a job admitted in its place
    // cannot push the count to four.
    --running;
    return task(std::string(id));
  };
  for (int i = 0; i < 4; ++i) {
    spawn_agent_task_scheduler(app(), "t-" + std::to_string(i), AgentTaskJobKind::Edit);
  }
  ASSERT_TRUE(eventually([&] { return running.load() == 3; }));
  // A run is noted before it counts itself as running, so the three running jobs are in the list
  // already and a fourth entry would mean a fourth slot.
  EXPECT_EQ(ran().size(), 3u) << "the fourth waits for a slot";
  EXPECT_EQ(state_->agent_slots.running(), 3u);

  // One run may finish now. Its freed slot is what lets the fourth start, while the other two
  // still hold theirs.
  release = 1;
  ASSERT_TRUE(eventually([&] { return ran().size() == 4u; }));
  release = 4;
  // The update is a job's last visible step. Four of them mean that the slots are back, which the
  // check for zero running relies on.
  ASSERT_TRUE(eventually([&] { return updated_events().size() == 4u; }));
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(state_->agent_slots.running(), 0u);
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
