// Name matching over a table and the hand-over of asynchronous commands.

#include "command/dispatcher.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "shared/commands_test_support.hpp"
#include "orbel/core/json/json_codec.hpp"

namespace orbel::desktop::commands {
namespace {

using testing::RunningTestApp;

// Fills the handler place of table entries that are only looked up; it is not run here.
void ignore(CommandCall&) {}

TEST(Dispatcher, FindsNamesExactlyInASortedTable) {
  // The entries are in ascending order of their names, as the lookup expects. The third has no
  // handler, which shows that finding a name does not depend on one.
  static constexpr std::array<CommandEntry, 3> table = {{
      {"get_task", CommandKind::Sync, ignore},
      {"get_tasks", CommandKind::Async, ignore},
      {"list_tasks", CommandKind::Sync, nullptr},
  }};
  // Addresses are compared, so the lookup must return the entry inside the table and not a copy of
  // it.
  EXPECT_EQ(find_command(table, "get_task"), &table[0]);
  EXPECT_EQ(find_command(table, "get_tasks"), &table[1]);
  EXPECT_EQ(find_command(table, "list_tasks"), &table[2]);
  // Near misses on each side: another case, a cut-off name, a trailing blank, the empty name, and
  // names that sort before the first and after the last entry. A lookup that compared only
  // prefixes would accept some of them.
  for (std::string_view name : {"Get_task", "get_tas", "get_task ", "", "a", "z", "list_task"}) {
    EXPECT_EQ(find_command(table, name), nullptr) << '"' << name << '"';
  }
  // An empty table is a valid input and finds nothing.
  EXPECT_EQ(find_command({}, "get_task"), nullptr);
}

TEST(Dispatcher, AsynchronousCommandsAreAnsweredByTheirJob) {
  RunningTestApp running;
  // Both flags are static so that the handler can use them without capturing anything; a lambda
  // with captures would not convert to a plain function pointer.
  static std::atomic<int> waits{0};
  static std::atomic<bool> release{false};
  static const std::array<CommandEntry, 1> table = {{
      {"slow_echo", CommandKind::Async,
       [](CommandCall& call) {
         auto text = call.text("text");
         if (call.failed()) return;
         // Counted after the argument check, so the number tells how many calls got as far as the
         // body.
         ++waits;
         while (!release) std::this_thread::yield();
         call.answer_json(core::to_json_string(*text));
       }},
  }};
  auto answer = std::make_shared<testing::Answer>();
  auto invocation = testing::make_invocation("slow_echo", R"({"text":"hi"})", answer,
                                             running.app().get_window("main"), &running.app());
  // Handled at once, answered later by the job on the runtime.
  EXPECT_TRUE(dispatch_invoke_in(table, invocation));
  // This can't race with the job: the handler spins until the flag is set on the next line, so no
  // answer is possible yet.
  EXPECT_FALSE(answer->value.has_value());
  // Has to come before the wait below, which could otherwise not succeed. The flag stays set for
  // the second call.
  release = true;
  ASSERT_TRUE(testing::eventually([&] { return answer->value.has_value(); }));
  EXPECT_EQ(answer->json(), R"("hi")");

  // A refused argument is answered by the job too, after the call was reported as handled.
  auto refused = std::make_shared<testing::Answer>();
  auto bad = testing::make_invocation("slow_echo", R"({"text":1})", refused,
                                      running.app().get_window("main"), &running.app());
  // True means only that the name was found and the call taken on; the bad argument shows up
  // later, in the answer.
  EXPECT_TRUE(dispatch_invoke_in(table, bad));
  ASSERT_TRUE(testing::eventually([&] { return refused->value.has_value(); }));
  EXPECT_EQ(refused->value->shell_error, shell::ShellError::Kind::InvalidArgument);
  // Still one, from the first call: the refused one returned before the counter.
  EXPECT_EQ(waits.load(), 1);
}

}  // namespace
}  // namespace orbel::desktop::commands
