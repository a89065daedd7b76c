#include "orbel/shell/invoke.hpp"

#include <atomic>
#include <thread>

#include "orbel/core/base/panic.hpp"
#include "orbel/shell/app.hpp"
#include "orbel/shell/process.hpp"
#include "orbel/shell/updater.hpp"
#include "support/test_support.hpp"

namespace orbel::shell {
namespace {

using testing::invoke_wait;
using testing::request;

Context context() {
  Context c;
  c.identifier = "com.example.shelltest";
  WindowConfig main;
  main.label = "main";
  WindowConfig qc;
  qc.label = "quick-capture";
  c.windows = {main, qc};
  c.access.allow("echo", local_window_grant("main"));
  c.access.allow("echo", local_window_grant("quick-capture"));
  c.access.allow("main_only", local_window_grant("main"));
  c.access.allow("unknown_to_dispatcher", local_window_grant("main"));
  c.access.allow("twice", local_window_grant("main"));
  c.access.allow("dropped", local_window_grant("main"));
  c.access.allow("panics", local_window_grant("main"));
  c.access.allow("where", local_window_grant("main"));
  for (const char* key :
       {"plugin:window|destroy", "plugin:event|listen", "plugin:process|exit",
        "plugin:updater|install", "plugin:window|set_theme", "plugin:webview|set_webview_zoom"}) {
    c.access.allow(key, local_window_grant("main"));
  }
  return c;
}

struct Dispatcher {
  std::atomic<int> calls{0};
  std::atomic<bool> second_answer_panicked{false};
  std::atomic<bool> ran_on_loop{false};

  bool operator()(Invocation& call) {
    ++calls;
    const std::string& key = call.request.key;
    if (key == "echo" || key == "main_only") {
      const auto& args = std::get<JsonArgs>(call.request.payload);
      // The shell hands over the text and its tree.
      if (!args.value.is_object()) orbel::panic("arguments without their tree");
      call.resolver.resolve(args.text);
      return true;
    }
    if (key == "twice") {
      call.resolver.resolve("1");
      try {
        call.resolver.resolve("2");
      } catch (const orbel::Panic&) {
        second_answer_panicked = true;
      }
      return true;
    }
    if (key == "dropped") {
      InvokeResolver taken = std::move(call.resolver);
      return true;  // `taken` dies unanswered
    }
    if (key == "panics") orbel::panic("boom");
    if (key == "where") {
      ran_on_loop = call.app->loop().is_loop_thread();
      call.resolver.resolve(json_quote(call.window->label()));
      return true;
    }
    return false;
  }
};

class InvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Builder builder;
    builder.invoke_handler([this](Invocation& call) { return dispatcher_(call); });
    builder.plugin(std::make_unique<ProcessPlugin>(
        [this](const std::vector<std::string>& args) { reexec_args_ = args; }));
    builder.plugin(std::make_unique<UpdaterPlugin>(UpdaterConfig{}, "1.0.0"));
    auto app = builder.build(context());
    ASSERT_TRUE(app) << app.error().message;
    running_ = std::make_unique<testing::RunningApp>(std::move(*app));
    ASSERT_TRUE(running_->ready());
  }

  App& app() { return running_->app(); }

  Dispatcher dispatcher_;
  std::optional<std::vector<std::string>> reexec_args_;
  std::unique_ptr<testing::RunningApp> running_;
};

TEST_F(InvokeTest, TheAccessListIsCheckedBeforeTheDispatcher) {
  struct Case {
    const char* key;
    const char* window;
    Origin origin;
    const char* text;
  };
  const Case refused[] = {
      {"main_only", "quick-capture", Origin::local(), "\"Command main_only not allowed by ACL\""},
      {"no_such_command", "main", Origin::local(),
       "\"Command no_such_command not allowed by ACL\""},
      {"echo", "main", Origin::remote("https://elsewhere.example/"),
       "\"Command echo not allowed by ACL\""},
      {"plugin:window|destroy", "quick-capture", Origin::local(),
       "\"Command plugin:window|destroy not allowed by ACL\""},
  };
  for (const auto& c : refused) {
    auto req = request(c.key, c.window);
    req.origin = c.origin;
    const auto answer = invoke_wait(app(), req);
    EXPECT_FALSE(answer.ok()) << c.key;
    EXPECT_EQ(answer.json, c.text);
    EXPECT_EQ(answer.shell_error, ShellError::Kind::NotAllowedByAcl);
  }
  EXPECT_EQ(dispatcher_.calls, 0) << "a refused call reached the dispatcher";
  EXPECT_TRUE(app().get_window("quick-capture")) << "a refused call changed state";
  const auto granted = invoke_wait(app(), request("echo", "quick-capture", R"({"a":1})"));
  EXPECT_TRUE(granted.ok());
  EXPECT_EQ(granted.json, R"({"a":1})");
  EXPECT_EQ(dispatcher_.calls, 1);
}

TEST_F(InvokeTest, ArgumentsThatAreNotOneObjectAreRefusedBeforeTheDispatcher) {
  for (const char* args : {"[1]", "{\"a\":", "3", "{} {}"}) {
    const auto answer = invoke_wait(app(), request("echo", "main", args));
    EXPECT_EQ(answer.shell_error, ShellError::Kind::InvalidArgument) << args;
    EXPECT_NE(answer.json.find("echo"), std::string::npos) << answer.json;
  }
  EXPECT_EQ(dispatcher_.calls, 0);
}

TEST_F(InvokeTest, AGrantedNameTheDispatcherDoesNotKnowIsNotFound) {
  const auto answer = invoke_wait(app(), request("unknown_to_dispatcher", "main"));
  EXPECT_FALSE(answer.ok());
  EXPECT_EQ(answer.json, "\"Command unknown_to_dispatcher not found\"");
  EXPECT_EQ(answer.shell_error, ShellError::Kind::CommandNotFound);
}

TEST_F(InvokeTest, EveryCallIsAnsweredExactlyOnce) {
  const auto twice = invoke_wait(app(), request("twice", "main"));
  EXPECT_EQ(twice.json, "1");
  EXPECT_TRUE(dispatcher_.second_answer_panicked) << "a second answer went unnoticed";

  const auto dropped = invoke_wait(app(), request("dropped", "main"));
  EXPECT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.json, "\"Command dropped was dropped without an answer\"");

  const auto panicked = invoke_wait(app(), request("panics", "main"));
  EXPECT_FALSE(panicked.ok());
  EXPECT_NE(panicked.json.find("boom"), std::string::npos);
}

TEST_F(InvokeTest, CommandsFromTheLoopThreadRunOffIt) {
  std::promise<InvokeAnswer> answer;
  app().loop().post([&] {
    app().invoke(request("where", "main"), [&](InvokeAnswer a) { answer.set_value(std::move(a)); });
  });
  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(testing::kWait), std::future_status::ready);
  EXPECT_EQ(future.get().json, "\"main\"");
  EXPECT_FALSE(dispatcher_.ran_on_loop);
}

TEST_F(InvokeTest, ShellCommandsActOnTheCallingWindow) {
  EXPECT_TRUE(
      invoke_wait(app(), request("plugin:window|set_theme", "main", R"({"value":"dark"})")).ok());
  EXPECT_EQ(app().get_window("main")->state().theme, "dark");
  EXPECT_FALSE(
      invoke_wait(app(), request("plugin:webview|set_webview_zoom", "main", R"({"value":"x"})"))
          .ok());
  const auto install = invoke_wait(app(), request("plugin:updater|install", "main"));
  EXPECT_EQ(install.shell_error, ShellError::Kind::Unavailable);
  const auto listen =
      invoke_wait(app(), request("plugin:event|listen", "main", R"({"event":"x","handler":3})"));
  EXPECT_TRUE(listen.ok());
  EXPECT_TRUE(invoke_wait(app(), request("plugin:window|destroy", "main")).ok());
  EXPECT_EQ(app().get_window("main"), nullptr);
  // The calling window is gone: its next call is refused without reaching anyone.
  EXPECT_EQ(invoke_wait(app(), request("echo", "main")).shell_error,
            ShellError::Kind::WindowNotFound);
}

TEST_F(InvokeTest, ProcessExitEndsTheLoopWithTheCode) {
  EXPECT_TRUE(invoke_wait(app(), request("plugin:process|exit", "main", R"({"code":3})")).ok());
  auto code = running_->finish(0);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
}

TEST_F(InvokeTest, RestartEndsTheLoopThenReexecutesWithTheSameArguments) {
  app().restart();
  auto code = running_->finish(5);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << "restart exits with 0, not the later code";
  ASSERT_TRUE(reexec_args_.has_value());
  EXPECT_FALSE(reexec_args_->empty());
}

TEST(InvokeResolverTest, AnswersOnceAndRejectsWhenDropped) {
  std::vector<InvokeAnswer> answers;
  {
    InvokeResolver r("cmd", [&](InvokeAnswer a) { answers.push_back(std::move(a)); });
    r.reject(R"({"code":"X","message":"no"})");
    EXPECT_TRUE(r.answered());
    EXPECT_THROW(r.resolve("null"), orbel::Panic);
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].ok());
  EXPECT_EQ(answers[0].shell_error, std::nullopt);
  {
    InvokeResolver r("cmd", [&](InvokeAnswer a) { answers.push_back(std::move(a)); });
    InvokeResolver moved = std::move(r);
    EXPECT_FALSE(static_cast<bool>(r));
  }
  ASSERT_EQ(answers.size(), 2u) << "the moved-from resolver answered too";
  EXPECT_EQ(answers[1].shell_error, ShellError::Kind::Protocol);
}

TEST(JsonQuoteTest, EscapesWhatJsonRequires) {
  EXPECT_EQ(json_quote("a\"b\\c\n\x01 é"), "\"a\\\"b\\\\c\\n\\u0001 é\"");
}

}  // namespace
}  // namespace orbel::shell
