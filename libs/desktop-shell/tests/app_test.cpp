#include "orbel/shell/app.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include "orbel/core/base/panic.hpp"
#include "orbel/shell/process.hpp"
#include "orbel/shell/updater.hpp"
#include "support/test_support.hpp"

namespace orbel::shell {
namespace {

using testing::invoke_wait;
using testing::request;
using testing::RunningApp;

WindowConfig hidden_window(std::string label, bool create = true) {
  WindowConfig w;
  w.label = std::move(label);
  w.visible = false;
  w.create = create;
  return w;
}

Context two_window_context() {
  Context c;
  c.identifier = "com.example.shelltest";
  c.windows = {hidden_window("main"), hidden_window("quick-capture", false)};
  c.access.allow("echo", local_window_grant("main"));
  c.access.allow("echo", local_window_grant("quick-capture"));
  c.access.allow("main_only", local_window_grant("main"));
  c.access.allow("unknown_to_dispatcher", local_window_grant("main"));
  for (const char* key : {"plugin:window|destroy", "plugin:event|listen", "plugin:process|exit",
                          "plugin:updater|install", "plugin:window|set_theme"}) {
    c.access.allow(key, local_window_grant("main"));
  }
  return c;
}

// Records what happened, in order, from any thread.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> entries;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

TEST(AppRunTest, SetupRunsOnceWithConfiguredWindowsBeforeAnyOtherEvent) {
  Journal journal;
  Builder builder;
  int setups = 0;
  builder.setup([&](App& app) -> std::expected<void, std::string> {
    ++setups;
    auto main = app.get_window("main");
    journal.add(main && !main->state().visible ? "setup:main-hidden" : "setup:no-main");
    journal.add(app.get_window("quick-capture") ? "setup:qc" : "setup:no-qc");
    return {};
  });
  builder.on_page_load([&](Window& w, const PageLoadEvent& e) {
    journal.add("page-load:" + w.label() + (e.kind == PageLoadKind::Finished ? ":done" : ""));
  });
  auto app = builder.build(two_window_context());
  ASSERT_TRUE(app) << app.error().message;
  // Work that arrives before the loop runs waits for the set-up hook.
  (*app)->loop().post([&] { journal.add("posted"); });
  RunningApp running(std::move(*app), [&](App&, const RunEvent& e) {
    journal.add(e.kind == RunEventKind::Ready           ? "ready"
                : e.kind == RunEventKind::ExitRequested ? "exit-requested"
                                                        : "exit");
  });
  ASSERT_TRUE(running.ready());
  running.app().report_page_load("main", {PageLoadKind::Finished, "index.html"});
  running.app().report_page_load("nowhere", {PageLoadKind::Finished, "index.html"});
  auto code = running.finish(7);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(journal.get(),
            (std::vector<std::string>{"setup:main-hidden", "setup:no-qc", "ready", "posted",
                                      "page-load:main:done", "exit-requested", "exit"}));
}

TEST(AppRunTest, StartupStopsOnSetupErrorOrUnbuildableWindow) {
  {
    Builder builder;
    bool ready_seen = false;
    builder.setup([](App&) -> std::expected<void, std::string> {
      return std::unexpected("start-up failed (id 42)");
    });
    auto app = builder.build(two_window_context());
    ASSERT_TRUE(app);
    auto result = (*app)->run([&](App&, const RunEvent&) { ready_seen = true; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ShellError::Kind::SetupFailed);
    EXPECT_EQ(result.error().message, "start-up failed (id 42)");
    EXPECT_FALSE(ready_seen);
    EXPECT_FALSE((*app)->wait_until_ready());
  }
  {
    Builder builder;
    bool setup_called = false;
    builder.setup([&](App&) -> std::expected<void, std::string> {
      setup_called = true;
      return {};
    });
    auto app = builder.build(two_window_context());
    ASSERT_TRUE(app);
    (*app)->fail_window_op(WindowOp::Build, "main");
    auto result = (*app)->run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ShellError::Kind::WindowOperation);
    EXPECT_FALSE(setup_called);
  }
}

TEST(AppBuildTest, RefusesRepeatedOrMalformedWindowLabels) {
  for (const char* label : {"", "main window", "a/b", "main"}) {
    Context c = two_window_context();
    c.windows.push_back(hidden_window(label));
    auto app = Builder().build(std::move(c));
    ASSERT_FALSE(app) << label;
    EXPECT_EQ(app.error().kind, ShellError::Kind::InvalidConfig);
  }
}

struct Counter {
  std::mutex mutex;  // not movable: built in place
  int value = 0;
};

TEST(AppStateTest, StatesAreManagedOnceAndMissingOnesAreTheShellError) {
  Builder builder;
  EXPECT_TRUE(builder.manage<int>(5));
  EXPECT_FALSE(builder.manage<int>(6));
  auto app = builder.build(two_window_context());
  ASSERT_TRUE(app);
  App& a = **app;
  ASSERT_NE(a.try_state<int>(), nullptr);
  EXPECT_EQ(*a.try_state<int>(), 5);
  EXPECT_EQ(a.try_state<Counter>(), nullptr);
  auto missing = a.state_for<Counter>("bump", "counter");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ShellError::Kind::StateNotManaged);
  EXPECT_NE(missing.error().message.find("counter"), std::string::npos);
  EXPECT_NE(missing.error().message.find("bump"), std::string::npos);
  // Managed later (as a set-up hook does): found from then on.
  EXPECT_TRUE(a.manage<Counter>());
  auto found = a.state_for<Counter>("bump", "counter");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->value, 0);
}

class RecordingPlugin : public Plugin {
 public:
  RecordingPlugin(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}
  std::string_view name() const override { return name_; }
  std::expected<void, ShellError> initialize(App&) override {
    journal_.add("init:" + name_);
    return {};
  }
  void on_ready(App&) override { journal_.add("ready:" + name_); }
  void on_exit(App&) override { journal_.add("exit:" + name_); }

 private:
  std::string name_;
  Journal& journal_;
};

TEST(AppPluginTest, PluginsAreCalledInTheOrderTheyWereAdded) {
  Journal journal;
  Builder builder;
  for (const char* name : {"single-instance", "dialog", "process"}) {
    builder.plugin(std::make_unique<RecordingPlugin>(name, journal));
  }
  auto app = builder.build(two_window_context());
  ASSERT_TRUE(app);
  ASSERT_EQ((*app)->plugins().size(), 3u);
  EXPECT_EQ((*app)->plugins()[1]->name(), "dialog");
  {
    RunningApp running(std::move(*app));
    ASSERT_TRUE(running.ready());
  }
  EXPECT_EQ(journal.get(),
            (std::vector<std::string>{"init:single-instance", "init:dialog", "init:process",
                                      "ready:single-instance", "ready:dialog", "ready:process",
                                      "exit:single-instance", "exit:dialog", "exit:process"}));
}

TEST(AppLoopTest, LoopWorkPostedFromTheLoopThreadToItselfRunsInline) {
  auto app = Builder().build(two_window_context());
  ASSERT_TRUE(app);
  RunningApp running(std::move(*app));
  ASSERT_TRUE(running.ready());
  App& a = running.app();
  std::promise<std::vector<std::string>> done;
  a.loop().post([&] {
    std::vector<std::string> steps;
    a.loop().run_sync([&] { steps.push_back(a.loop().is_loop_thread() ? "nested" : "off"); });
    // Window operations are loop work too; from the loop they must not wait for themselves.
    steps.push_back(a.get_window("main")->show() ? "shown" : "refused");
    done.set_value(steps);
  });
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(testing::kWait), std::future_status::ready) << "deadlock";
  EXPECT_EQ(future.get(), (std::vector<std::string>{"nested", "shown"}));
  EXPECT_FALSE(a.loop().is_loop_thread());
}

TEST(AppLoopTest, WorkFromOtherThreadsRunsOnTheLoopThread) {
  auto app = Builder().build(two_window_context());
  ASSERT_TRUE(app);
  RunningApp running(std::move(*app));
  ASSERT_TRUE(running.ready());
  bool on_loop = false;
  running.app().loop().run_sync([&] { on_loop = running.app().loop().is_loop_thread(); });
  EXPECT_TRUE(on_loop);
}

}  // namespace
}  // namespace orbel::shell
