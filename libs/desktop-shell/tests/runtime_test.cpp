/*
 * Exercises the async runtime through the jobs it hands back: results, panics, the commit call a
 * job inherits, growth and shrinking of the blocking pool, and shutdown. A job started by `spawn`
 * runs on a fixed set of workers, one by `spawn_blocking` on threads that come and go. Waiting on
 * a job gives a value or a `JobError`, and the timed wait adds an outer layer that is empty when
 * the time runs out. Latches and a barrier force the orderings the tests depend on, so those cases
 * don't rely on sleeps.
 */
#include "orbel/shell/runtime.hpp"

#include <atomic>
#include <barrier>
#include <latch>
#include <memory>
#include <optional>
#include <thread>

#include "orbel/core/base/commit_gate.hpp"
#include "orbel/core/base/panic.hpp"
#include "support/test_support.hpp"

namespace orbel::shell {
namespace {

using std::chrono::milliseconds;

TEST(RuntimeTest, JobsAnswerTheirValues) {
  AsyncRuntime rt({.workers = 2});
  auto a = rt.spawn([] { return 40; });
  auto b = rt.spawn_blocking([] { return std::string("blocking"); });
  auto c = rt.spawn([] {});
  auto ra = a.wait_for(testing::kWait);
  auto rb = b.wait_for(testing::kWait);
  auto rc = c.wait_for(testing::kWait);
  // These check only that the jobs ended in time; whether each one succeeded is the inner layer,
  // hence the double dereference below.
  ASSERT_TRUE(ra && rb && rc);
  EXPECT_EQ(**ra, 40);
  EXPECT_EQ(**rb, "blocking");
  EXPECT_TRUE(*rc);
}

TEST(RuntimeTest, AJobStartedForAClientCallWorksForItAndNothingElseDoes) {
  AsyncRuntime rt({.workers = 1});
  auto call = std::make_shared<core::GatedCall>("store");
  using Seen = std::shared_ptr<core::GatedCall>;
  // Optionals let the jobs be started inside the scope yet awaited after it has closed, so a job
  // must carry the call itself.
  std::optional<Job<Seen>> direct;
  std::optional<Job<std::pair<Seen, Seen>>> nested;
  {
    core::CallScope scope(call);
    direct.emplace(rt.spawn([] { return core::current_gated_call(); }));
    // A job of a job still works for the call, on the blocking pool too.
    nested.emplace(rt.spawn([&rt] {
      // The only worker is busy running this job, so the inner one has to go to the blocking pool
      // for `wait` to return.
      auto inner = rt.spawn_blocking([] { return core::current_gated_call(); });
      auto seen = inner.wait();
      return std::pair{core::current_gated_call(), seen ? *seen : nullptr};
    }));
  }
  auto unrelated = rt.spawn([] { return core::current_gated_call(); });
  EXPECT_EQ(*direct->wait(), call);
  auto both = nested->wait();
  ASSERT_TRUE(both);
  EXPECT_EQ(both->first, call);
  EXPECT_EQ(both->second, call);
  EXPECT_EQ(*unrelated.wait(), nullptr) << "the worker kept no call from the jobs before";
}

TEST(RuntimeTest, APanickingBlockingJobIsReportedAndThePoolGoesOn) {
  // With one blocking thread allowed, a panic that took the thread's slot with it would leave the
  // last job below without an answer.
  AsyncRuntime rt({.workers = 1, .max_blocking = 1});
  auto bad = rt.spawn_blocking([]() -> int { orbel::panic("disk on fire"); });
  auto result = bad.wait_for(testing::kWait);
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, JobError::Kind::Panicked);
  EXPECT_EQ(result->error().message, "disk on fire");
  // An ordinary exception is reported under the same kind as a panic.
  auto thrown = rt.spawn([]() -> int { throw std::logic_error("bug"); }).wait_for(testing::kWait);
  ASSERT_TRUE(thrown && !*thrown);
  EXPECT_EQ(thrown->error().kind, JobError::Kind::Panicked);
  // The same single thread serves the next job.
  auto next = rt.spawn_blocking([] { return 1; }).wait_for(testing::kWait);
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, 1);
}

TEST(RuntimeTest, TheBlockingPoolGrowsSoJobsThatWaitForEachOtherFinish) {
  // Eight jobs that all wait at one barrier: a fixed pool smaller than eight would deadlock.
  AsyncRuntime rt({.workers = 2});
  constexpr int kJobs = 8;
  std::barrier meeting(kJobs);
  std::vector<Job<void>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.push_back(rt.spawn_blocking([&] { meeting.arrive_and_wait(); }));
  }
  for (auto& j : jobs) {
    auto r = j.wait_for(testing::kWait);
    ASSERT_TRUE(r) << "the blocking pool did not grow";
    EXPECT_TRUE(*r);
  }
  EXPECT_GE(rt.blocking_thread_count(), static_cast<std::size_t>(kJobs));
}

TEST(RuntimeTest, IdleBlockingThreadsEnd) {
  AsyncRuntime rt({.workers = 1, .blocking_keep_alive = milliseconds(20)});
  ASSERT_TRUE(rt.spawn_blocking([] {}).wait_for(testing::kWait));
  EXPECT_TRUE(testing::eventually([&] { return rt.blocking_thread_count() == 0; }));
}

TEST(RuntimeTest, JobsQueuedAtShutdownNeverRun) {
  AsyncRuntime rt({.workers = 1});
  std::latch started(1);
  std::latch release(1);
  std::atomic<bool> second_ran{false};
  auto first = rt.spawn([&] {
    started.count_down();
    release.wait();
  });
  // Once this returns the single worker is stuck in the first job, so the second can only be
  // queued.
  started.wait();
  auto second = rt.spawn([&] { second_ran = true; });
  // Shutdown waits for the running job, which waits for `release`; called on this thread it would
  // deadlock.
  std::thread stopper([&] { rt.shutdown(); });
  // Shutdown drops the queued job at once, then waits for the running one.
  auto dropped = second.wait_for(testing::kWait);
  // Release and join come before the assertions, because a failed ASSERT returns at once and would
  // destroy a joinable thread.
  release.count_down();
  stopper.join();
  ASSERT_TRUE(dropped);
  ASSERT_FALSE(*dropped);
  EXPECT_EQ(dropped->error().kind, JobError::Kind::NeverRan);
  EXPECT_FALSE(second_ran);
  EXPECT_TRUE(first.wait());
  // A job spawned after shutdown is still answered, with the same error as a dropped one.
  auto late = rt.spawn([] { return 1; }).wait();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, JobError::Kind::NeverRan);
}

}  // namespace
}  // namespace orbel::shell
