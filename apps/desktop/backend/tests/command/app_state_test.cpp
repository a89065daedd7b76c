// The application state's named locks after a holder ended abnormally, and its agent execution
// slots.

#include "command/app_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "diagnostics/state_locks.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "shared/commands_test_support.hpp"

namespace orbel::desktop::commands {

// The clock the databases of these tests are opened with.
const core::SystemClock kTestClock{};

namespace {

using testing::recorded_diagnostics;

std::unique_ptr<AppState> new_state() {
  auto repository = storage::open_memory_database(kTestClock);
  EXPECT_TRUE(repository.has_value());
  return std::make_unique<AppState>(
      AppStateParts{std::move(*repository), "/profiles/guest/sources"});
}

// A holder that ends with a panic while it holds `mutex`: the unwinding guard poisons it.
template <class T>
void panic_while_holding(core::NamedMutex<T>& mutex) {
  try {
    auto guard = lock_state_mutex(mutex);
    ASSERT_TRUE(guard.has_value());
    throw orbel::Panic("holder failed half-way");
  } catch (const orbel::Panic&) {
  }
}

TEST(AppStateLocks, APoisonedLockAnswersUnavailableWithANewDiagnosticEveryTime) {
  auto state = new_state();
  panic_while_holding(state->document_repository);

  std::vector<CommandError> errors;
  const auto events = recorded_diagnostics([&] {
    for (int i = 0; i < 2; ++i) {
      auto guard = lock_state_mutex(state->document_repository);
      ASSERT_FALSE(guard.has_value());
      errors.push_back(guard.error());
    }
  });
  ASSERT_EQ(errors.size(), 2u);
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const auto& error = errors[i];
    EXPECT_EQ(error.code, "LOCAL_STATE_UNAVAILABLE");
    ASSERT_TRUE(error.diagnostic_id.has_value());
    EXPECT_EQ(*error.diagnostic_id, events[i].diagnostic_id);
    EXPECT_EQ(error.message,
              "document repository is unavailable（诊断编号：" + *error.diagnostic_id + "）");
    EXPECT_EQ(events[i].category, "runtime");
    EXPECT_EQ(events[i].event_code, "state_lock_poisoned");
    EXPECT_EQ(events[i].user_facing_code, "LOCAL_STATE_UNAVAILABLE");
  }
  EXPECT_NE(errors[0].diagnostic_id, errors[1].diagnostic_id);

  // Work that does not need the broken lock goes on.
  auto source_root = lock_state_mutex(state->source_root);
  ASSERT_TRUE(source_root.has_value());
  EXPECT_EQ(**source_root, "/profiles/guest/sources");
  EXPECT_TRUE(read_state_rwlock(state->profile_transition).has_value());
}

TEST(AppStateLocks, OnlyAWriterThatFailsPoisonsTheTransitionLock) {
  auto state = new_state();
  try {
    auto reader = read_state_rwlock(state->profile_transition);
    ASSERT_TRUE(reader.has_value());
    throw orbel::Panic("reader failed");
  } catch (const orbel::Panic&) {
  }
  EXPECT_TRUE(write_profile_transition(*state).has_value());

  try {
    auto writer = write_profile_transition(*state);
    ASSERT_TRUE(writer.has_value());
    throw orbel::Panic("profile switch failed half-way");
  } catch (const orbel::Panic&) {
  }
  CommandError read_error;
  CommandError write_error;
  (void)recorded_diagnostics([&] {
    read_error = read_state_rwlock(state->profile_transition).error();
    write_error = write_profile_transition(*state).error();
  });
  EXPECT_EQ(read_error.code, "LOCAL_STATE_UNAVAILABLE");
  EXPECT_TRUE(read_error.message.starts_with("workspace profile transition is unavailable（"));
  EXPECT_TRUE(write_error.message.starts_with("workspace profile transition is unavailable（"));
}

TEST(AgentExecutionSlots, AFourthWorkWaitsUntilOneOfThreeGivesItsSlotBack) {
  auto state = new_state();
  std::vector<AgentSlot> held;
  for (int i = 0; i < 3; ++i) {
    auto slot = lock_agent_runtime(*state);
    ASSERT_TRUE(slot.has_value());
    held.push_back(std::move(*slot));
  }
  EXPECT_EQ(state->agent_slots.running(), 3u);

  std::atomic<bool> fourth_running{false};
  std::thread fourth([&] {
    auto slot = lock_agent_runtime(*state);
    ASSERT_TRUE(slot.has_value());
    fourth_running = true;
  });
  // It cannot get a slot while three are held.
  EXPECT_FALSE(fourth_running.load());
  EXPECT_EQ(state->agent_slots.running(), 3u);

  held.pop_back();
  fourth.join();
  EXPECT_TRUE(fourth_running.load());
  // The fourth gave its slot back when it ended.
  EXPECT_EQ(state->agent_slots.running(), 2u);
}

TEST(AgentExecutionSlots, APoisonedSlotMutexRefusesWithoutADiagnostic) {
  AgentExecutionSlots slots(1);
  auto first = slots.take();
  ASSERT_TRUE(first.has_value());

  std::optional<CommandError> refused;
  std::thread waiter([&] {
    auto slot = slots.take();
    if (!slot) refused = slot.error();
  });
  // Poisoned while the second taker waits (or before it came): it gives up instead of waiting
  // for ever.
  slots.poison_for_testing();
  first->release();  // on a poisoned mutex the count stays, but waiters are woken
  waiter.join();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->code, "AGENT_RUNTIME_ERROR");
  EXPECT_EQ(refused->message, "Agent 执行线程暂时不可用，请重试。");
  EXPECT_FALSE(refused->diagnostic_id.has_value());

  auto later = slots.take();
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().code, "AGENT_RUNTIME_ERROR");
}

}  // namespace
}  // namespace orbel::desktop::commands
