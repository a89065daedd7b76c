// One program per data directory: real kez-orbel processes on one XDG_DATA_HOME, with the same
// or with different runtime directories.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "e2e_process.hpp"

namespace orbel::e2e {
namespace {

// The names of the files (not directories) opened or created in the watched directories, by
// anyone, from construction to `seen`.
class FileWatch {
 public:
  FileWatch(const std::vector<std::string>& directories, std::uint32_t events)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const auto& directory : directories) {
      EXPECT_GE(::inotify_add_watch(fd_, directory.c_str(), events), 0) << directory;
    }
  }
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  ~FileWatch() { ::close(fd_); }

  std::set<std::string> seen() {
    std::set<std::string> names;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_ISDIR) == 0 && event->len > 0) names.insert(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  int fd_;
};

// Whether the process is stopped by a signal, by its state in /proc.
bool stopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const std::size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] == 'T';
}

class DataDirectory : public ::testing::Test {
 protected:
  DataDirectory() : data_(scratch_.path() + "/data") {
    std::filesystem::create_directories(data_);
    for (const char* runtime : {"/run-a", "/run-b"}) {
      std::filesystem::create_directories(scratch_.path() + runtime);
    }
  }

  std::string app_data() const { return data_ + "/com.kez.orbel"; }
  std::string runtime(const std::string& name) const {
    return scratch_.path() + "/" + name + "/com.kez.orbel";
  }

  // The environment of a start whose runtime directory is `name` (under the scratch directory).
  Environment env(const std::string& name) const {
    return {{"XDG_DATA_HOME", data_},
            {"XDG_RUNTIME_DIR", scratch_.path() + "/" + name},
            {"KEZ_ORBEL_PERFORMANCE_SESSION", std::nullopt},
            {"KEZ_ORBEL_PERFORMANCE_MODE", std::nullopt},
            {"KEZ_ORBEL_PERFORMANCE_OUTPUT", std::nullopt},
            {"KEZ_ORBEL_PERFORMANCE_APP_DATA", std::nullopt}};
  }

  // Starts the application on runtime directory `name` and waits until it answers there.
  std::unique_ptr<Process> start(const std::string& name) {
    auto process = std::make_unique<Process>(std::vector<std::string>{KEZ_ORBEL_EXECUTABLE},
                                             env(name), scratch_.path());
    const bool up = eventually([&] { return !process->running() || answers(name); });
    EXPECT_TRUE(up && process->running()) << process->stderr_text();
    return process;
  }

  Output ipc(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> command{ORBEL_IPC_EXECUTABLE};
    command.insert(command.end(), args.begin(), args.end());
    return run_to_end(std::move(command), env(name), scratch_.path());
  }

  bool answers(const std::string& name) {
    return file_exists(runtime(name) + "/main.token") &&
           ipc(name, {"invoke", "bootstrap_workspace", "{}"}).code == 0;
  }

  // The one line a start on a held data directory ends with.
  std::string in_use_line() const {
    return "kez-orbel: the data directory " + app_data() +
           " is in use by another running Kez Orbel, which listens for later starts in another "
           "runtime directory (XDG_RUNTIME_DIR); this start opened nothing but its lock files\n";
  }

  TempDir scratch_;
  std::string data_;
};

TEST_F(DataDirectory, AStartThatCannotReachTheRunningProgramEndsWithOneLineAndOpensNothing) {
  auto first = start("run-a");
  ASSERT_TRUE(first->running());

  // The first one is stopped, so every open seen in the data directory is the second start's.
  first->signal(SIGSTOP);
  ASSERT_TRUE(eventually([&] { return stopped(first->pid()); }));
  std::filesystem::create_directories(runtime("run-b"));
  std::filesystem::permissions(runtime("run-b"), std::filesystem::perms::owner_all);
  Output second;
  std::set<std::string> opened;
  std::set<std::string> created;
  {
    FileWatch opens({app_data(), app_data() + "/profiles/guest"}, IN_OPEN);
    FileWatch creations({runtime("run-b")}, IN_CREATE);
    second = run_to_end({KEZ_ORBEL_EXECUTABLE, "notes.md"}, env("run-b"), scratch_.path());
    opened = opens.seen();
    created = creations.seen();
  }
  first->signal(SIGCONT);
  EXPECT_EQ(second.code, 101);
  EXPECT_EQ(second.err, in_use_line());
  EXPECT_EQ(opened, (std::set<std::string>{"data-directory.lock"}))
      << "nothing but the lock file is opened (no database, no bookkeeping file)";
  // It never listened where later starts of its own runtime directory look.
  EXPECT_EQ(created, (std::set<std::string>{"single-instance.lock"}));

  // The command-line roles run beside it on any runtime directory: neither takes the lock.
  const Output version =
      run_to_end({KEZ_ORBEL_EXECUTABLE, "mcp", "--version"}, env("run-b"), scratch_.path());
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.err, "kez-orbel-mcp 0.1.64 protocol 1\n");
  const Output worker = run_to_end({KEZ_ORBEL_EXECUTABLE, "--kez-orbel-internal-pdf-worker-v1"},
                                   env("run-b"), scratch_.path());
  EXPECT_EQ(worker.code, 0) << worker.err;
  EXPECT_EQ(worker.out.substr(0, 8), "KEZPDF01");

  // A start on the first one's runtime directory still hands over, and its file arrives.
  const std::string notes = scratch_.path() + "/notes.md";
  std::ofstream(notes) << "# Handed over\n";
  const Output handed = run_to_end({KEZ_ORBEL_EXECUTABLE, notes}, env("run-a"), scratch_.path());
  EXPECT_EQ(handed.code, 0) << handed.err;
  EXPECT_EQ(handed.err, "");
  const Output bootstrap = ipc("run-a", {"invoke", "bootstrap_workspace", "{}"});
  const std::string marker = R"("workspace":{"id":")";
  const std::size_t at = bootstrap.out.find(marker);
  ASSERT_NE(at, std::string::npos) << bootstrap.out;
  const std::string workspace =
      bootstrap.out.substr(at + marker.size(),
                           bootstrap.out.find('"', at + marker.size()) - at - marker.size());
  const Output imported = ipc("run-a", {"invoke", "import_pending_markdown_files",
                                        R"({"expectedWorkspaceId":")" + workspace + R"("})"});
  EXPECT_NE(imported.out.find(R"("fileName":"notes.md","document":)"), std::string::npos)
      << imported.out << imported.err;

  EXPECT_TRUE(first->running());
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(), 0) << first->stderr_text();
}

TEST_F(DataDirectory, AKilledProgramsLockGoesWithIt) {
  auto first = start("run-a");
  ASSERT_TRUE(first->running());
  first->signal(SIGKILL);
  EXPECT_EQ(first->wait(), 128 + SIGKILL);

  // Its sockets are left in its runtime directory; the next start there replaces them.
  ASSERT_TRUE(file_exists(runtime("run-a") + "/single-instance.sock"));
  auto next = start("run-a");
  ASSERT_TRUE(next->running());
  // And it holds the directory in turn.
  const Output beside = run_to_end({KEZ_ORBEL_EXECUTABLE}, env("run-b"), scratch_.path());
  EXPECT_EQ(beside.code, 101);
  EXPECT_EQ(beside.err, in_use_line());
  next->signal(SIGTERM);
  EXPECT_EQ(next->wait(), 0) << next->stderr_text();

  // Ended in order, it lets go as well.
  auto after = start("run-b");
  EXPECT_TRUE(after->running());
  after->signal(SIGTERM);
  EXPECT_EQ(after->wait(), 0) << after->stderr_text();
}

TEST_F(DataDirectory, ALockFileThatCannotBeMadeStopsTheStartBeforeAnyDatabase) {
  // Stands for a read-only or full disk: the lock file cannot be created where it belongs.
  std::filesystem::create_directories(app_data() + "/data-directory.lock");
  const Output run = run_to_end({KEZ_ORBEL_EXECUTABLE}, env("run-a"), scratch_.path());
  EXPECT_EQ(run.code, 101);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_EQ(run.err.rfind("kez-orbel: cannot lock the data directory " + app_data() + ": ", 0), 0u)
      << run.err;
  EXPECT_NE(run.err.find("data-directory.lock is a directory"), std::string::npos) << run.err;
  EXPECT_FALSE(file_exists(app_data() + "/client-diagnostics.sqlite3"));
  EXPECT_FALSE(file_exists(app_data() + "/profiles"));
  EXPECT_FALSE(file_exists(runtime("run-a") + "/single-instance.sock"));
}

}  // namespace
}  // namespace orbel::e2e
