/*
 * Starts children with posix_spawn, sends their output to numbered files and learns of their exit
 * by polling waitpid. Outside the destructor, running() alone collects an exit status: wait()
 * repeats it through eventually(), and signal() and the destructor ask it before they send
 * anything. run_to_end() joins the steps into one call: spawn, bounded wait, then read both files.
 */
#include "e2e_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "orbel/testing/files.hpp"
#include "orbel/testing/wait.hpp"

extern char** environ;

namespace orbel::e2e {
namespace {

std::vector<std::string> environment_with(const Environment& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
#ifdef ORBEL_E2E_LSAN_SUPPRESSIONS
  // A device's exit under the leak checker: OpenSSL's own per-thread state is not ours to
  // report (see the list).
  env.try_emplace("LSAN_OPTIONS", "suppressions=" ORBEL_E2E_LSAN_SUPPRESSIONS);
#endif
  // Applied last, so an override also replaces or removes the LSAN_OPTIONS default set above.
  for (const auto& [name, value] : overrides) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The pointers lead into the strings of `texts`, which must outlive the result and stay unchanged.
// The closing nullptr ends the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// An exit with 3 gives 3; a death by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Process::Process(std::vector<std::string> args, const Environment& overrides,
                 const std::string& scratch) {
  // Shared by all Process objects of the test program, so children that use the same scratch
  // directory keep separate output files.
  static std::atomic<int> counter{0};
  const int n = counter++;
  stdout_path_ = scratch + "/process-" + std::to_string(n) + ".out";
  stderr_path_ = scratch + "/process-" + std::to_string(n) + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto env = environment_with(overrides);
  auto argv = pointers(args);
  auto envp = pointers(env);
  // After a failed spawn pid_ is -1, so running() is false and wait() answers nothing at once.
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

bool Process::running() {
  if (status_ || pid_ <= 0) return false;
  int status = 0;
  // Success reaps the child and cannot be repeated, so status_ keeps the result for later calls.
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    status_ = decode_status(status);
    return false;
  }
  // 0 means still running; an error (-1) counts as not running and leaves status_ empty.
  return done == 0;
}

std::optional<int> Process::wait() {
  if (!eventually([this] { return !running(); })) return std::nullopt;
  return status_;
}

void Process::signal(int signo) {
  // Once running() has reaped the child, its pid may pass to another process, so it must not be
  // signalled any more.
  if (pid_ > 0 && running()) ::kill(pid_, signo);
}

std::string Process::stdout_text() const { return orbel::testing::read_file(stdout_path_); }
std::string Process::stderr_text() const { return orbel::testing::read_file(stderr_path_); }

Output run_to_end(std::vector<std::string> args, const Environment& overrides,
                  const std::string& scratch) {
  Process process(std::move(args), overrides, scratch);
  Output out;
  auto code = process.wait();
  // -1 covers both a timeout and a failed spawn. After a timeout the texts hold what was written
  // so far, and the child is killed on return.
  out.code = code.value_or(-1);
  out.out = process.stdout_text();
  out.err = process.stderr_text();
  return out;
}

bool eventually(const std::function<bool()>& done) {
  return orbel::testing::eventually(done, kWait, std::chrono::milliseconds(10));
}

bool file_exists(const std::string& path) {
  // lstat does not follow links, so a dangling symbolic link counts as existing.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace orbel::e2e
