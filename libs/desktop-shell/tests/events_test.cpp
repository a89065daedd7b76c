#include "orbel/shell/events.hpp"

#include "support/test_support.hpp"

namespace orbel::shell {
namespace {

TEST(EventBusTest, EmitsReachEveryWindowOrOneLabelAndAreLogged) {
  EventBus bus;
  std::vector<std::string> seen;
  bus.listen("main", "", [&](const std::string& e, const std::string& p) {
    seen.push_back("main:" + e + ":" + p);
  });
  bus.listen("quick-capture", "quick-capture-saved",
             [&](const std::string& e, const std::string&) { seen.push_back("qc:" + e); });
  ASSERT_TRUE(bus.emit("workspace-sync-updated", "null"));
  ASSERT_TRUE(bus.emit_to("quick-capture", "quick-capture-saved", "{}"));
  ASSERT_TRUE(bus.emit_to("main", "quick-capture-saved", "1"));
  EXPECT_EQ(seen,
            (std::vector<std::string>{"main:workspace-sync-updated:null", "qc:quick-capture-saved",
                                      "main:quick-capture-saved:1"}));
  const auto log = bus.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_FALSE(log[0].target.has_value());
  EXPECT_EQ(log[1].target, "quick-capture");
  EXPECT_EQ(log[2].payload_json, "1");
}

TEST(EventBusTest, InjectedFailuresDeliverNothing) {
  EventBus bus;
  int delivered = 0;
  bus.listen("main", "", [&](const std::string&, const std::string&) { ++delivered; });
  bus.fail_emits(1);
  auto failed = bus.emit("agent-task-updated", "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ShellError::Kind::EmitFailed);
  EXPECT_TRUE(bus.emit("agent-task-updated", "{}"));
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(bus.log().size(), 1u);
  EXPECT_FALSE(bus.emit("bad name", "{}"));
}

TEST(EventBusTest, ListenersCanBeRemovedAlsoFromInsideAListener) {
  EventBus bus;
  int calls = 0;
  ListenerId id = 0;
  id = bus.listen("main", "", [&](const std::string&, const std::string&) {
    ++calls;
    bus.unlisten(id);
  });
  ASSERT_TRUE(bus.emit("a", "1"));
  ASSERT_TRUE(bus.emit("a", "2"));
  EXPECT_EQ(calls, 1);
  bus.listen("main", "", [&](const std::string&, const std::string&) { ++calls; });
  bus.unlisten_window("main");
  ASSERT_TRUE(bus.emit("a", "3"));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orbel::shell
