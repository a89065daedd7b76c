#include "workspace_sync/sync_worker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "command/command_error.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using std::chrono::seconds;

// A world of fake clocks: the loop's sleeps move both clocks; a test may step the wall clock
// on its own at a given second, and script what each round answers.
class FakeWorld {
 public:
  std::int64_t end_at = 1000;  // seconds of monotonic time after which the loop stops
  bool focused = false;
  std::function<bool(std::int64_t)> dirty_at = [](std::int64_t) { return false; };
  // The outcome of the n-th round (0-based); rounds past the script succeed unchanged.
  std::vector<SyncRoundOutcome> script;
  std::map<std::int64_t, std::int64_t> wall_steps;  // at this monotonic second, add to the wall

  std::vector<std::int64_t> rounds;  // monotonic seconds at which rounds ran
  int emitted = 0;

  void run() {
    SyncWorkerHooks hooks;
    hooks.monotonic_now = [this] { return std::chrono::steady_clock::time_point(seconds(mono_)); };
    hooks.wall_now = [this] {
      return std::chrono::system_clock::time_point(seconds(1'800'000'000 + mono_ + wall_offset_));
    };
    hooks.sleep = [this](seconds tick) {
      mono_ += tick.count();
      if (auto step = wall_steps.find(mono_); step != wall_steps.end()) {
        wall_offset_ += step->second;
      }
      return mono_ <= end_at;
    };
    hooks.main_window_focused = [this] { return focused; };
    hooks.dirty = [this] { return dirty_at(mono_); };
    hooks.round = [this] {
      const std::size_t n = rounds.size();
      rounds.push_back(mono_);
      return n < script.size() ? script[n] : SyncRoundOutcome::success(false);
    };
    hooks.emit_updated = [this] { ++emitted; };
    background_sync_loop(hooks);
  }

 private:
  std::int64_t mono_ = 0;
  std::int64_t wall_offset_ = 0;
};

SyncRoundOutcome failed(bool changed = false) {
  return SyncRoundOutcome::failure(commands::CommandError{"SYNC_FAILED", "x", {}}, changed);
}

TEST(SyncFailureBackoff, DoublesFromFiveSecondsUpToFiveMinutes) {
  const std::int64_t expected[] = {5, 10, 20, 40, 80, 160, 300, 300, 300};
  for (std::uint32_t n = 0; n < std::size(expected); ++n) {
    EXPECT_EQ(sync_failure_backoff(n).count(), expected[n]) << n;
  }
  EXPECT_EQ(sync_failure_backoff(UINT32_MAX).count(), 300);
}

TEST(BackgroundSyncLoop, RoundsByIntervalAndAtOnceForPendingWork) {
  struct Case {
    const char* name;
    bool focused;
    std::function<bool(std::int64_t)> dirty;
    std::int64_t end_at;
    std::vector<std::int64_t> rounds;
  };
  const Case cases[] = {
      {"focused: every 60 s from the last attempt", true, [](std::int64_t) { return false; }, 250,
       {60, 120, 180, 240}},
      {"not focused: every 300 s", false, [](std::int64_t) { return false; }, 700, {300, 600}},
      {"pending work: at the first tick", false, [](std::int64_t t) { return t == 2 || t == 30; },
       100, {2, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    world.focused = c.focused;
    world.dirty_at = c.dirty;
    world.end_at = c.end_at;
    world.run();
    EXPECT_EQ(world.rounds, c.rounds);
    EXPECT_EQ(world.emitted, 0);
  }
}

TEST(BackgroundSyncLoop, WallClockJumpsHoldRoundsForFifteenSeconds) {
  struct Case {
    const char* name;
    std::int64_t step;  // wall-clock step at second 10, beyond the tick itself
    std::vector<std::int64_t> rounds;
  };
  // Work is pending from second 10 on, so only the pause holds a round back.
  const Case cases[] = {
      {"no step", 0, {10, 12, 14, 16, 18, 20, 22, 24, 26, 28}},
      {"a tick of exactly 9 s is no jump", 7, {10, 12, 14, 16, 18, 20, 22, 24, 26, 28}},
      {"a tick of 10 s is a jump", 8, {26, 28}},
      {"resume after an hour", 3600, {26, 28}},
      {"clock set back an hour", -3600, {26, 28}},
      {"clock set back a second", -3, {26, 28}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld world;
    world.end_at = 28;
    world.dirty_at = [](std::int64_t t) { return t >= 10; };
    if (c.step != 0) world.wall_steps[10] = c.step;
    world.run();
    EXPECT_EQ(world.rounds, c.rounds);
  }
}

TEST(BackgroundSyncLoop, FailuresBackOffEvenWithWorkPendingAndOneSuccessResets) {
  FakeWorld world;
  world.end_at = 1300;
  world.dirty_at = [](std::int64_t) { return true; };
  world.script.assign(8, failed());
  world.run();
  // Waits of 5, 10, 20, 40, 80, 160, 300, 300 s after each failure, rounded up to the next tick;
  // after the eighth failure a success, and work pending again at the very next tick.
  const std::vector<std::int64_t> expected_start = {2, 8, 18, 38, 78, 158, 318, 618, 918, 920};
  ASSERT_GE(world.rounds.size(), expected_start.size());
  EXPECT_EQ(std::vector<std::int64_t>(world.rounds.begin(), world.rounds.begin() + 10),
            expected_start);
}

TEST(BackgroundSyncLoop, ChangedRoundsEmitAlsoWhenTheyFail) {
  FakeWorld world;
  world.end_at = 100;
  world.dirty_at = [](std::int64_t t) { return t <= 20; };
  world.script = {SyncRoundOutcome::success(true), SyncRoundOutcome::success(false), failed(true),
                  failed(false)};
  world.run();
  ASSERT_GE(world.rounds.size(), 4u);
  EXPECT_EQ(world.emitted, 2);
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
