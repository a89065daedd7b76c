// The agent runtime gate under concurrent task runs: the bound of three, waiters woken by
// releases, and holders that end abnormally.

#include "task_runtime/gate/agent_runtime_gate_internal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "orbel/core/base/panic.hpp"
#include "orbel/testing/wait.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using orbel::testing::eventually;

// Counts the holders running at once and remembers the most seen.
struct Occupancy {
  std::atomic<int> now{0};
  std::atomic<int> most{0};

  void enter() {
    const int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  }
  void leave() { --now; }
};

TEST(AgentRuntimeGate, AFourthRunWaitsAndEveryReleaseLetsAWaiterIn) {
  AgentRuntimeGate gate;
  std::vector<AgentRuntimeSlot> held;
  for (int i = 0; i < 3; ++i) {
    auto slot = gate.take();
    ASSERT_TRUE(slot.has_value());
    held.push_back(std::move(*slot));
  }

  // Five more runs queue up behind the three; each holds its slot until told to finish.
  constexpr int kWaiters = 5;
  Occupancy occupancy;
  std::atomic<int> admitted{0};
  std::atomic<bool> finish{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      auto slot = gate.take();
      ASSERT_TRUE(slot.has_value());
      occupancy.enter();
      ++admitted;
      while (!finish.load()) std::this_thread::yield();
      occupancy.leave();
    });
  }
  EXPECT_EQ(admitted.load(), 0);
  EXPECT_EQ(gate.running(), 3u);

  // Each release admits exactly one waiter.
  for (int released = 1; released <= 3; ++released) {
    held.pop_back();
    ASSERT_TRUE(eventually([&] { return admitted.load() == released; }));
    EXPECT_EQ(gate.running(), 3u);
  }
  // The last two get in as the first waiters finish; nobody is left waiting.
  finish = true;
  for (auto& t : waiters) t.join();
  EXPECT_EQ(admitted.load(), kWaiters);
  EXPECT_LE(occupancy.most.load(), 3);
  EXPECT_EQ(gate.running(), 0u);
}

TEST(AgentRuntimeGate, AHolderThatPanicsOrThrowsGivesItsSlotBackAndPoisonsNothing) {
  AgentRuntimeGate gate;
  const auto fail_while_holding = [&](bool panic) {
    std::thread holder([&] {
      try {
        auto slot = gate.take();
        ASSERT_TRUE(slot.has_value());
        if (panic) throw orbel::Panic("task run failed half-way");
        throw std::runtime_error("task run failed half-way");
      } catch (const orbel::Panic&) {
      } catch (const std::runtime_error&) {
      }
    });
    holder.join();
  };
  // More failures than slots: a slot that was not given back would block the next one.
  for (int i = 0; i < 4; ++i) fail_while_holding(i % 2 == 0);
  EXPECT_EQ(gate.running(), 0u);

  std::vector<AgentRuntimeSlot> held;
  for (int i = 0; i < 3; ++i) {
    auto slot = gate.take();
    ASSERT_TRUE(slot.has_value()) << slot.error().message;
    held.push_back(std::move(*slot));
  }
  EXPECT_EQ(gate.running(), 3u);
}

TEST(AgentRuntimeGate, AWaiterWokenByAPanickingHolderGetsItsSlot) {
  AgentRuntimeGate gate(1);
  std::atomic<bool> holding{false};
  std::atomic<bool> fail{false};
  std::thread holder([&] {
    try {
      auto slot = gate.take();
      ASSERT_TRUE(slot.has_value());
      holding = true;
      while (!fail.load()) std::this_thread::yield();
      throw orbel::Panic("task run failed");
    } catch (const orbel::Panic&) {
    }
  });
  ASSERT_TRUE(eventually([&] { return holding.load(); }));

  std::optional<bool> waiter_got_slot;
  std::thread waiter([&] { waiter_got_slot = gate.take().has_value(); });
  fail = true;
  holder.join();
  waiter.join();
  EXPECT_EQ(waiter_got_slot, true);
  EXPECT_EQ(gate.running(), 0u);
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
