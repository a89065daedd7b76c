// The real kez-orbel, started headless with temporary XDG directories and driven through its IPC
// socket with orbel-ipc.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "e2e_process.hpp"

namespace orbel::e2e {
namespace {

class Application : public ::testing::Test {
 protected:
  Application()
      : data_(scratch_.path() + "/data"),
        runtime_(scratch_.path() + "/runtime"),
        env_{{"XDG_DATA_HOME", data_},
             {"XDG_RUNTIME_DIR", runtime_},
             {"KEZ_ORBEL_PERFORMANCE_SESSION", std::nullopt},
             {"KEZ_ORBEL_PERFORMANCE_MODE", std::nullopt},
             {"KEZ_ORBEL_PERFORMANCE_OUTPUT", std::nullopt},
             {"KEZ_ORBEL_PERFORMANCE_APP_DATA", std::nullopt}} {
    std::filesystem::create_directories(data_);
    std::filesystem::create_directories(runtime_);
  }

  std::string app_data() const { return data_ + "/com.kez.orbel"; }
  std::string socket() const { return runtime_ + "/com.kez.orbel/ipc.sock"; }

  // Starts the application and waits until its IPC socket and main-window token are there.
  std::unique_ptr<Process> start() {
    auto process =
        std::make_unique<Process>(std::vector<std::string>{KEZ_ORBEL_EXECUTABLE}, env_,
                                  scratch_.path());
    const bool up = eventually([&] {
      return !process->running() ||
             (file_exists(socket()) && file_exists(runtime_ + "/com.kez.orbel/main.token"));
    });
    EXPECT_TRUE(up && process->running()) << process->stderr_text();
    return process;
  }

  Output ipc(const std::vector<std::string>& args) {
    std::vector<std::string> command;
    command.reserve(args.size() + 1);
    command.emplace_back(ORBEL_IPC_EXECUTABLE);
    for (const auto& arg : args) command.push_back(arg);
    return run_to_end(std::move(command), env_, scratch_.path());
  }

  TempDir scratch_;
  std::string data_;
  std::string runtime_;
  Environment env_;
};

TEST_F(Application, StartsHeadlessAnswersOverItsSocketAndEndsOnSigterm) {
  auto app = start();
  ASSERT_TRUE(app->running());
  EXPECT_TRUE(file_exists(app_data()));
  EXPECT_TRUE(file_exists(app_data() + "/client-diagnostics.sqlite3"));

  const Output settings = ipc({"invoke", "get_client_debug_settings", "{}"});
  EXPECT_EQ(settings.code, 0) << settings.out << settings.err;
  EXPECT_EQ(settings.out.substr(0, settings.out.find_last_not_of('\n') + 1),
            R"({"enabled":false,"logPath":")" + app_data() + R"(/model-debug.jsonl"})");

  // A command without a body in this build is the shell's unknown command.
  const Output unknown = ipc({"invoke", "export_document", "{}"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.out.find("Command export_document not found"), std::string::npos)
      << unknown.out;

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
}

TEST_F(Application, TheClientDebugSwitchIsWrittenAndReadAtTheNextStart) {
  {
    auto app = start();
    const Output set = ipc({"invoke", "set_client_debug_enabled", R"({"enabled":true})"});
    EXPECT_EQ(set.code, 0) << set.out << set.err;
    EXPECT_NE(set.out.find(R"("enabled":true)"), std::string::npos) << set.out;
    app->signal(SIGINT);
    EXPECT_EQ(app->wait(), 0) << app->stderr_text();
  }
  auto app = start();
  const Output settings = ipc({"invoke", "get_client_debug_settings", "{}"});
  EXPECT_NE(settings.out.find(R"("enabled":true)"), std::string::npos) << settings.out;
  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0);
}

TEST_F(Application, ASecondStartHandsOverAndEnds) {
  auto first = start();
  ASSERT_TRUE(first->running());
  const Output second = run_to_end({KEZ_ORBEL_EXECUTABLE, "notes.md"}, env_, scratch_.path());
  EXPECT_EQ(second.code, 0) << second.err;
  EXPECT_TRUE(first->running());
  // The first instance still serves its window.
  const Output settings = ipc({"invoke", "get_client_debug_settings", "{}"});
  EXPECT_EQ(settings.code, 0) << settings.out << settings.err;
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0);
}

TEST_F(Application, APerformanceSamplingVariableStopsStartUp) {
  env_["KEZ_ORBEL_PERFORMANCE_MODE"] = "interactive";
  const Output run = run_to_end({KEZ_ORBEL_EXECUTABLE}, env_, scratch_.path());
  EXPECT_EQ(run.code, 101);
  EXPECT_NE(run.err.find("invalid Kez Orbel performance sampling session: performance sampler "
                         "environment is incomplete"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(file_exists(app_data()));
}

TEST_F(Application, AnAppDataDirectoryThatCannotBeCreatedStopsStartUp) {
  // A file stands where the directory should be.
  { std::ofstream(app_data()) << "x"; }
  const Output run = run_to_end({KEZ_ORBEL_EXECUTABLE}, env_, scratch_.path());
  EXPECT_EQ(run.code, 101);
  // The start-up diagnostic goes to standard error (no store yet), and the stop carries its id.
  EXPECT_NE(run.err.find(R"("category":"startup_filesystem")"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(R"("eventCode":"app_data_directory_create_failed")"), std::string::npos);
  EXPECT_NE(run.err.find("Kez Orbel 启动失败（诊断编号："), std::string::npos) << run.err;
}

}  // namespace
}  // namespace orbel::e2e
